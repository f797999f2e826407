/*
 * Turns the session options into one plan per arriving device: its ids, its image directory and
 * the image slots found there. The planning settles each device's directory first, building one in
 * the scratch directory when built-in images or a separate package call for it, then checks its
 * name and reads the slots from it. Input that makes the run pointless is thrown as SessionError,
 * while image files the driver would merely pass over are noted in the plan and planning goes on.
 * The scratch directory belongs to the caller and is shared by all devices of the run, so it must
 * outlive the plans that point into it.
 */
#include "sim/session/run_plan.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#include "cfu/package.h"
#include "driver/device_context.h"
#include "platform/host/input_file.h"
#include "platform/host/temporary_paths.h"
#include "platform/win32/text.h"
#include "sim/builtin_images.h"
#include "sim/cfu_protocol.h"

namespace hidcfu::sim {

namespace fs = std::filesystem;

namespace {

// Image sizes are 32 bits to the driver, which refuses a larger file by its size.
constexpr std::uint64_t kMaxImageFileSize = 0xFFFFFFFFu;

// What the driver's open and read of one image file come to.
struct ImageFile {
    // No value both for a name that is not there and for a file that could not be loaded; `opened`
    // tells the two apart.
    std::optional<std::vector<std::uint8_t>> bytes;
    // The driver opened the file, so it does not look in the package, even
    // when the file then cannot be loaded.
    bool opened = false;
};

// The driver passes over a name it cannot open, or a file it cannot load,
// without a word to the user; the run says so, or a slot would vanish from
// the summary with the update called complete.
ImageFile find_image_file(const fs::path& file, std::vector<std::string>& problems) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present and goes on
    // to the next check. Only a name that is absent altogether returns without a problem being
    // noted.
    if (fs::symlink_status(file, error).type() == fs::file_type::not_found) {
        return {};
    }
    if (const auto problem = platform::host::not_a_regular_file(file)) {
        problems.push_back(file.string() + ": " + *problem + ": the driver cannot open it");
        return {};
    }
    try {
        return {platform::host::read_input_file(file, kMaxImageFileSize, "an image file"), true};
    } catch (const platform::host::InputFileError& failure) {
        problems.push_back(std::string(failure.what()) + ": the driver does not load it");
        // No bytes but opened: the caller must not fall back to the package for this name.
        return {std::nullopt, true};
    }
}

std::string instance_id_for(const DeviceConfig& config, std::size_t index) {
    char text[96];
    // The index keeps devices with equal ids apart. For ids 1234 and ABCD, index 2 gives
    // HID\VID_1234&PID_ABCD\7&1d0c02&0&0000.
    std::snprintf(text, sizeof text, "HID\\VID_%04X&PID_%04X\\7&%06zx&0&0000", config.vendor_id,
                  config.product_id, 0x1D0C00 + index);
    return text;
}

std::string hardware_id_for(const DeviceConfig& config) {
    char text[64];
    std::snprintf(text, sizeof text, "HID\\VID_%04X&PID_%04X", config.vendor_id, config.product_id);
    return text;
}

const fs::path& scratch_path(RunScratch& scratch) {
    if (!scratch) {
        try {
            scratch.emplace("hidcfu-run");
            platform::host::remember_temporary(scratch->path());
        } catch (const std::system_error&) {
            throw SessionError("cannot create a scratch directory under " +
                               fs::temp_directory_path().string());
        }
    }
    return scratch->path();
}

} // namespace

// Slots without a usable offer are left out, so the result can be shorter than IMAGE_SLOT_COUNT
// and a position in it is not the slot number; `slot` holds that.
std::vector<SlotImages> find_slot_images(const fs::path& directory, std::uint16_t vendor_id,
                                         std::uint16_t product_id,
                                         std::vector<std::string>& problems) {
    std::vector<std::uint8_t> package_file;
    // Stays null when there is no package or the check refuses it, and the lookups and releases
    // below test for that.
    PUCHAR items = nullptr;
    if (auto package = find_image_file(directory / "ZKCFUDAT.DAT", problems); package.bytes) {
        package_file = std::move(*package.bytes);
        PACKAGE_LOAD_REPORT report{};
        // The vendor id fills the upper half: 0x1234 and 0xABCD give 0x1234ABCD. It is widened
        // before the shift, since a 16-bit value would be promoted to int and a large id would
        // overflow it.
        const ULONG device_id = (ULONG{vendor_id} << 16) | product_id;
        if (!NT_SUCCESS(CheckImagePackage(package_file.data(),
                                          static_cast<ULONG>(package_file.size()), device_id,
                                          &items, &report))) {
            items = nullptr;
        }
    }
    auto from_package = [&](const std::string& name) -> std::optional<std::vector<std::uint8_t>> {
        if (items == nullptr) {
            return std::nullopt;
        }
        const auto wide = platform::text::to_utf16(name).value_or(u"");
        const UCHAR* data = nullptr;
        ULONG length = 0;
        if (!FindPackageItem(items, reinterpret_cast<PCWSTR>(wide.c_str()), &data, &length)) {
            return std::nullopt;
        }
        // A copy, so that a slot's images stay valid after the package items are freed.
        return std::vector<std::uint8_t>(data, data + length);
    };

    std::vector<SlotImages> slots;
    for (std::size_t i = 0; i < IMAGE_SLOT_COUNT; ++i) {
        const std::string offer_name = "offer" + std::to_string(i) + ".dat";
        const std::string payload_name = "payload" + std::to_string(i) + ".dat";
        SlotImages slot;
        slot.slot = static_cast<int>(i);
        // Marks where this slot's problems begin. With 2 noted before, a third from offer1.dat
        // gets ", so slot 1 is never offered" added, while a slot that is simply absent leaves the
        // earlier messages untouched.
        const std::size_t known_problems = problems.size();
        const auto never_offered = [&] {
            if (problems.size() > known_problems) {
                problems.back() += ", so slot " + std::to_string(i) + " is never offered";
            }
        };
        ImageFile offer_file = find_image_file(directory / offer_name, problems);
        auto offer = std::move(offer_file.bytes);
        slot.source = "directory";
        // The package is asked only when the directory's file was not opened. A file that opened
        // but failed to load ends the slot here, even if the package holds the same name.
        if (!offer && !offer_file.opened) {
            offer = from_package(offer_name);
            slot.source = "package";
        }
        if (!offer) {
            never_offered();
            continue;
        }
        if (offer->size() < kOfferBodySize) {
            // The driver would pass over such a slot without a word; a run
            // that silently updates less than it was given helps nobody.
            const std::string where =
                slot.source == "directory"
                    ? (directory / offer_name).string()
                    : (directory / "ZKCFUDAT.DAT").string() + ": item " + offer_name;
            // The throw below bypasses the release at the end of the function.
            if (items != nullptr) {
                FreePackageItems(items);
            }
            throw SessionError(where + ": " + std::to_string(offer->size()) +
                               " bytes, an offer image holds at least 16; slot " +
                               std::to_string(i) + " would never be offered");
        }
        slot.offer = std::move(*offer);
        ImageFile payload_file = find_image_file(directory / payload_name, problems);
        auto payload = std::move(payload_file.bytes);
        if (!payload && !payload_file.opened) {
            payload = from_package(payload_name);
        }
        // A payload missing without any problem noted for this slot does not drop it: the slot is
        // kept with an empty payload.
        if (!payload && problems.size() > known_problems) {
            // Never half a slot: the driver drops the offer with its payload.
            never_offered();
            continue;
        }
        slot.payload = payload.value_or(std::vector<std::uint8_t>{});
        slots.push_back(std::move(slot));
    }
    if (items != nullptr) {
        FreePackageItems(items);
    }
    return slots;
}

void check_image_directory(const std::string& directory) {
    const auto utf16 = platform::text::to_utf16(directory);
    if (!utf16) {
        throw SessionError("image directory " + directory +
                           ": its name is not UTF-8, which the "
                           "registry's \"Path\" value needs");
    }
    // Counts UTF-16 units, not bytes or code points: a character outside the basic plane takes
    // two. A name of exactly the limit passes.
    if (utf16->size() > IMAGE_DIRECTORY_READ_CCH) {
        throw SessionError("image directory " + directory + ": " + std::to_string(utf16->size()) +
                           " characters, the driver reads at most " +
                           std::to_string(IMAGE_DIRECTORY_READ_CCH));
    }
    if (directory.find_first_of("\r\n") != std::string::npos) {
        throw SessionError("image directory " + directory +
                           ": its name holds a line break, which the registry's "
                           "\"Path\" value cannot carry into .reg text");
    }
}

std::vector<DevicePlan> plan_devices(const SessionOptions& options, RunScratch& scratch) {
    const auto& scenario = options.scenario;
    // An empty list would also make the modulo in the loop below divide by zero.
    if (scenario.devices.empty()) {
        throw SessionError(scenario.source + ": no devices");
    }
    const std::size_t count =
        options.device_count == 0 ? scenario.devices.size() : options.device_count;

    if (options.images) {
        std::error_code error;
        if (!fs::is_directory(*options.images, error)) {
            throw SessionError("--images " + options.images->string() + ": not a directory");
        }
    }

    std::vector<DevicePlan> plans;
    std::optional<fs::path> builtin;
    for (std::size_t i = 0; i < count; ++i) {
        const DeviceScenario& source = scenario.devices[i % scenario.devices.size()];
        DevicePlan plan;
        plan.config = source.device;
        // The suffix is the position in the run, not a count per name: devices A and B with a
        // count of 5 become A-1, B-2, A-3, B-4, A-5.
        if (count > scenario.devices.size()) {
            plan.config.name += "-" + std::to_string(i + 1);
        }
        plan.instance_id = instance_id_for(plan.config, i);
        plan.hardware_id = hardware_id_for(plan.config);

        // A device whose scenario names no images of its own gets the
        // built-in ones, unless the user's registry file is to say where
        // they are.
        const bool builtin_by_default =
            !source.image_directory && !source.package && !options.registry_file;
        fs::path directory;
        // The user's directory outranks everything the scenario says, its package included. If no
        // branch applies, the directory stays empty until a package is staged or the registry file
        // names one.
        if (options.images) {
            directory = *options.images;
        } else if (source.builtin_images || builtin_by_default) {
            // Written once, for the first device that needs them; later devices share the same
            // directory.
            if (!builtin) {
                builtin = scratch_path(scratch) / "builtin";
                try {
                    write_builtin_images(*builtin);
                } catch (const std::exception& error) {
                    throw SessionError(error.what());
                }
            }
            directory = *builtin;
        } else if (source.image_directory) {
            directory = *source.image_directory;
            std::error_code error;
            if (!fs::is_directory(directory, error)) {
                throw SessionError(scenario.source + ": device \"" + plan.config.name +
                                   "\": image directory " + directory.string() + " does not exist");
            }
        }
        if (source.package && !options.images) {
            std::error_code error;
            if (!fs::is_regular_file(*source.package, error)) {
                throw SessionError(scenario.source + ": device \"" + plan.config.name +
                                   "\": package " + source.package->string() + " does not exist");
            }
            // True when the directory's own package is the very same file, so it can be used as it
            // stands. A failed comparison, as when the directory has no package, yields false and
            // leads to staging.
            const bool in_place = !directory.empty() && fs::equivalent(directory / "ZKCFUDAT.DAT",
                                                                       *source.package, error);
            if (!in_place) {
                // The driver finds its package in the image directory: give it
                // one that holds the package beside the directory's images.
                const fs::path staged = scratch_path(scratch) / ("device" + std::to_string(i));
                fs::create_directories(staged);
                if (!directory.empty()) {
                    for (const auto& file : fs::directory_iterator(directory)) {
                        // The directory's own package is left out, or the copy of the scenario's
                        // package below would find its name taken.
                        if (file.is_regular_file() && file.path().filename() != "ZKCFUDAT.DAT") {
                            fs::copy_file(file.path(), staged / file.path().filename());
                        }
                    }
                }
                fs::copy_file(*source.package, staged / "ZKCFUDAT.DAT");
                directory = staged;
            }
        }
        // Empty only when the scenario names no images and a registry file was given; the slots
        // are then looked up once that file is loaded.
        if (!directory.empty()) {
            // The path is made absolute and tidied as text: /data/x/../img/ becomes /data/img/,
            // then loses its last slash. The size test keeps a bare root intact.
            plan.directory = fs::absolute(directory).lexically_normal().string();
            if (plan.directory.size() > 1 && plan.directory.back() == '/') {
                plan.directory.pop_back();
            }
            // Checked in its final form, since staging and making it absolute can change its
            // length.
            check_image_directory(plan.directory);
            plan.slots = find_slot_images(plan.directory, plan.config.vendor_id,
                                          plan.config.product_id, plan.image_problems);
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

} // namespace hidcfu::sim
