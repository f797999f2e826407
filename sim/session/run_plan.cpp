#include "sim/session/run_plan.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#include "cfu/package.h"
#include "cfu/payload.h"
#include "driver/device_context.h"
#include "platform/win32/text.h"
#include "sim/builtin_images.h"
#include "sim/cfu_protocol.h"

namespace hidcfu::sim {

namespace fs = std::filesystem;

namespace {

std::optional<std::vector<std::uint8_t>> file_if_present(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return read_whole_file(file);
}

std::string instance_id_for(const DeviceConfig& config, std::size_t index) {
    char text[96];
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
        } catch (const std::system_error&) {
            throw SessionError("cannot create a scratch directory under " +
                               fs::temp_directory_path().string());
        }
    }
    return scratch->path();
}

} // namespace

std::vector<std::uint8_t> read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw SessionError(file.string() + ": cannot be read");
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<SlotImages> find_slot_images(const fs::path& directory, std::uint16_t vendor_id,
                                         std::uint16_t product_id) {
    std::vector<std::uint8_t> package_file;
    PUCHAR items = nullptr;
    if (auto bytes = file_if_present(directory / "ZKCFUDAT.DAT")) {
        package_file = std::move(*bytes);
        PACKAGE_LOAD_REPORT report{};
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
        return std::vector<std::uint8_t>(data, data + length);
    };

    std::vector<SlotImages> slots;
    for (std::size_t i = 0; i < IMAGE_SLOT_COUNT; ++i) {
        const std::string offer_name = "offer" + std::to_string(i) + ".dat";
        const std::string payload_name = "payload" + std::to_string(i) + ".dat";
        SlotImages slot;
        slot.slot = static_cast<int>(i);
        auto offer = file_if_present(directory / offer_name);
        slot.source = "directory";
        if (!offer) {
            offer = from_package(offer_name);
            slot.source = "package";
        }
        if (!offer) {
            continue;
        }
        if (offer->size() < kOfferBodySize) {
            // The driver would pass over such a slot without a word; a run
            // that silently updates less than it was given helps nobody.
            const std::string where =
                slot.source == "directory"
                    ? (directory / offer_name).string()
                    : (directory / "ZKCFUDAT.DAT").string() + ": item " + offer_name;
            if (items != nullptr) {
                FreePackageItems(items);
            }
            throw SessionError(where + ": " + std::to_string(offer->size()) +
                               " bytes, an offer image holds at least 16; slot " +
                               std::to_string(i) + " would never be offered");
        }
        slot.offer = std::move(*offer);
        auto payload = file_if_present(directory / payload_name);
        if (!payload) {
            payload = from_package(payload_name);
        }
        slot.payload = payload.value_or(std::vector<std::uint8_t>{});
        slots.push_back(std::move(slot));
    }
    if (items != nullptr) {
        FreePackageItems(items);
    }
    return slots;
}

FlashRun expected_flash(const std::vector<std::uint8_t>& payload, std::uint32_t& records) {
    FlashRun run;
    PAYLOAD_SUMMARY summary{};
    const auto size = static_cast<ULONG>(payload.size());
    MeasurePayload(payload.data(), size, &summary);
    records = summary.RecordCount;
    run.start_address = summary.FirstAddress;
    ULONG offset = 0;
    for (ULONG i = 0; i < summary.RecordCount; ++i) {
        PAYLOAD_RECORD_VIEW record{};
        GetPayloadRecord(payload.data(), &offset, &record);
        run.bytes.insert(run.bytes.end(), record.Data, record.Data + record.DataLength);
    }
    return run;
}

std::vector<DevicePlan> plan_devices(const SessionOptions& options, RunScratch& scratch) {
    const auto& scenario = options.scenario;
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
        if (options.images) {
            directory = *options.images;
        } else if (source.builtin_images || builtin_by_default) {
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
            const bool in_place = !directory.empty() && fs::equivalent(directory / "ZKCFUDAT.DAT",
                                                                       *source.package, error);
            if (!in_place) {
                // The driver finds its package in the image directory: give it
                // one that holds the package beside the directory's images.
                const fs::path staged = scratch_path(scratch) / ("device" + std::to_string(i));
                fs::create_directories(staged);
                if (!directory.empty()) {
                    for (const auto& file : fs::directory_iterator(directory)) {
                        if (file.is_regular_file() && file.path().filename() != "ZKCFUDAT.DAT") {
                            fs::copy_file(file.path(), staged / file.path().filename());
                        }
                    }
                }
                fs::copy_file(*source.package, staged / "ZKCFUDAT.DAT");
                directory = staged;
            }
        }
        if (!directory.empty()) {
            plan.directory = fs::absolute(directory).lexically_normal().string();
            if (plan.directory.size() > 1 && plan.directory.back() == '/') {
                plan.directory.pop_back();
            }
            if (plan.directory.size() > IMAGE_DIRECTORY_READ_CCH) {
                throw SessionError("image directory " + plan.directory + ": " +
                                   std::to_string(plan.directory.size()) +
                                   " characters, the driver reads at most " +
                                   std::to_string(IMAGE_DIRECTORY_READ_CCH));
            }
            plan.slots =
                find_slot_images(plan.directory, plan.config.vendor_id, plan.config.product_id);
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

} // namespace hidcfu::sim
