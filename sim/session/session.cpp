#include "sim/session/session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "cfu/package.h"
#include "cfu/payload.h"
#include "driver/firmware_versions.h"
#include "platform/hid/class_driver.h"
#include "platform/wdf/host.h"
#include "platform/win32/text.h"
#include "sim/builtin_images.h"
#include "sim/cfu_protocol.h"

namespace hidcfu::sim {

namespace fs = std::filesystem;
using platform::kNanosPerMilli;

namespace {

// The driver's trace events the session watches.
constexpr std::uint16_t kEventWorkerStart = 18;
constexpr std::uint16_t kEventDiscoveryFailed = 21;
constexpr std::uint16_t kEventNoSlotLoaded = 22;
constexpr std::uint16_t kEventDirectoryReadFailed = 30;

constexpr std::size_t kSlotCount = 3;
constexpr std::size_t kOfferSize = 16;
// The driver keeps at most this many characters of "Path".
constexpr std::size_t kMaxPathCharacters = 128;
constexpr ULONG kAllTraceFlags = 0xFFFFFFFF;

// How often the session looks at its devices, in platform time.
constexpr Nanos kPollInterval = 10 * kNanosPerMilli;
// How long a device add may take to show its worker's start.
constexpr Nanos kWorkerStartPatience = 2000 * kNanosPerMilli;
// Past the reset delay a device asked for, how long to wait for the reset.
constexpr Nanos kResetPatience = 1000 * kNanosPerMilli;
// How long an arrival may go without any report before it counts as over.
constexpr Nanos kQuietLimit = 60LL * 1000 * kNanosPerMilli;
// Arrivals of one device, resets included, before the session stops
// bringing it back.
constexpr std::uint32_t kMaxArrivals = 4;
// A run whose devices are still busy after this long is stopped and reported.
constexpr Nanos kRunLimit = 30LL * 60 * 1000 * kNanosPerMilli;

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string status_text(NTSTATUS status) {
    return hex32(static_cast<std::uint32_t>(status));
}

std::vector<std::uint8_t> read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw SessionError(file.string() + ": cannot be read");
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory of the session's own, removed with everything in it at the end.
class ScratchDirectory {
public:
    ScratchDirectory() = default;
    ~ScratchDirectory() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const fs::path& path() {
        if (path_.empty()) {
            std::string pattern = (fs::temp_directory_path() / "hidcfu-run-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw SessionError("cannot create a scratch directory under " +
                                   fs::temp_directory_path().string());
            }
            path_ = pattern;
        }
        return path_;
    }

private:
    fs::path path_;
};

// One image slot as the driver will find it: the file in the directory, or
// failing that the package item.
struct SlotImages {
    int slot = 0;
    std::string source;
    std::vector<std::uint8_t> offer;
    std::vector<std::uint8_t> payload;
};

struct DevicePlan {
    DeviceConfig config;
    std::string instance_id;
    std::string hardware_id;
    std::string directory; // "Path"; empty when the user's registry supplies it
    std::vector<SlotImages> slots;
};

std::optional<std::vector<std::uint8_t>> file_if_present(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return read_whole_file(file);
}

// The slots the driver will load for a device with these ids from this
// directory, read with the driver's own package reader.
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
    for (std::size_t i = 0; i < kSlotCount; ++i) {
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
        if (offer->size() < kOfferSize) {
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

// What the payload's stream puts into flash, by the driver's own counting.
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

// ---------------------------------------------------------------------------
// The devices while the run lasts

// What a device model tells the session from its own thread.
struct Notices {
    bool surprise_removal = false;
    bool reset = false;
};

struct Arrival {
    wdf::DeviceId id = 0;
    std::shared_ptr<hid::ClassDriver> class_driver;
    Nanos started = 0;
    std::size_t trace_from = 0;
    std::size_t traffic_from = 0;
    // How far the session has read the device's log, and what it saw there.
    std::size_t traffic_seen = 0;
    std::optional<Nanos> last_traffic;
    bool end_of_list = false;
    std::optional<std::uint32_t> worker_thread;
    std::size_t worker_event = 0;
    bool ended = false;
    Nanos ended_at = 0;
    std::string problem; // why this arrival ended without an update
};

// What the progress display has read of a device's log so far.
struct ProgressScan {
    std::size_t seen = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
    Nanos first_packet = 0;
    Nanos last_packet = 0;
    std::optional<std::size_t> last_offer;
    std::size_t last_packet_at = 0;
    bool last_was_packet = false;
    std::uint8_t last_offer_byte2 = 0;
};

struct LiveDevice {
    DevicePlan plan;
    Notices notices; // guarded by the world lock
    std::shared_ptr<CfuDevice> model;
    std::vector<Arrival> arrivals;
    bool present = false;
    bool done = false; // no further arrival will come
    ProgressScan progress;
    DeviceResult result;
};

class Run {
public:
    Run(const SessionOptions& options, std::vector<DevicePlan> plans) : options_(options) {
        for (auto& plan : plans) {
            auto device = std::make_unique<LiveDevice>();
            device->plan = std::move(plan);
            devices_.push_back(std::move(device));
        }
    }

    SessionResult execute();

private:
    void arrive(LiveDevice& device);
    void leave(LiveDevice& device);
    void on_reset(LiveDevice& device);
    void on_surprise_removal(LiveDevice& device);
    void watch(LiveDevice& device, const std::vector<etw::TraceEvent>& events);
    bool reset_due(LiveDevice& device) const;
    wdf::Host::OpenResult open_own_interface(const Arrival& arrival);
    FirmwareVersionsRead read_versions(const LiveDevice& device);
    void report_progress();
    void finish(LiveDevice& device);

    const SessionOptions& options_;
    std::vector<std::unique_ptr<LiveDevice>> devices_;
    std::optional<etw::Session> trace_;
    std::optional<wdf::Host> host_;
    platform::WaitList wake_;
};

void Run::arrive(LiveDevice& device) {
    auto& plan = device.plan;
    auto class_driver = std::make_shared<hid::ClassDriver>(device.model);
    Arrival arrival;
    arrival.started = platform::now();
    arrival.trace_from = trace_->event_count();
    arrival.traffic_from = device.model->traffic_size();
    arrival.traffic_seen = arrival.traffic_from;
    ++device.result.arrivals;

    const NTSTATUS started = class_driver->start();
    if (!NT_SUCCESS(started)) {
        arrival.ended = true;
        arrival.ended_at = platform::now();
        arrival.problem = "the HID class driver did not start (" + status_text(started) +
                          "): " + class_driver->start_error();
        device.result.add_status = started;
        device.arrivals.push_back(std::move(arrival));
        device.done = true;
        return;
    }

    wdf::DeviceSetup setup;
    setup.instance_id = plan.instance_id;
    setup.hardware_id = plan.hardware_id;
    setup.lower = class_driver;
    if (!plan.directory.empty()) {
        setup.registry.push_back(
            {"CFU", "Path", platform::text::to_utf16(plan.directory).value_or(u"")});
    }
    const wdf::AddResult added = host_->add_device(setup);
    device.result.add_status = added.status;
    if (!NT_SUCCESS(added.status)) {
        class_driver->stop();
        arrival.ended = true;
        arrival.ended_at = platform::now();
        arrival.problem = "device add failed with " + status_text(added.status);
        const auto events = trace_->events();
        for (std::size_t i = arrival.trace_from; i < events.size(); ++i) {
            if (events[i].number == kEventDirectoryReadFailed) {
                arrival.problem += " (no image directory: value \"Path\" under " +
                                   device.result.hardware_key + "\\CFU)";
            }
        }
        device.arrivals.push_back(std::move(arrival));
        device.done = true;
        return;
    }
    arrival.id = added.device;
    arrival.class_driver = std::move(class_driver);
    device.present = true;

    // The worker names its thread in its first event; wait for it, so each
    // later event can be told apart from other devices' workers.
    const Nanos patience = platform::now() + kWorkerStartPatience;
    while (platform::now() < patience) {
        // Whether the worker got to its first event before we look must not
        // depend on the scheduler, or the run's later polls shift by a sleep.
        platform::settle();
        const auto events = trace_->events();
        for (std::size_t i = arrival.trace_from; i < events.size(); ++i) {
            if (events[i].number == kEventWorkerStart && events[i].system) {
                arrival.worker_thread = events[i].system->thread_id;
                arrival.worker_event = i;
                break;
            }
        }
        if (arrival.worker_thread) {
            break;
        }
        platform::sleep_for(kNanosPerMilli);
    }
    device.arrivals.push_back(std::move(arrival));
}

// Opens this arrival's own firmware-update interface. Interfaces are
// numbered over the devices that registered one, so a device without its
// interface (the driver goes on filtering without it) shifts every later
// number; an open is this device's when it reaches this device's own stack.
// The number arrival order gives is tried first, then every other one.
wdf::Host::OpenResult Run::open_own_interface(const Arrival& arrival) {
    auto present = host_->devices();
    std::sort(present.begin(), present.end());
    const auto at = std::find(present.begin(), present.end(), arrival.id);
    if (at == present.end() || arrival.class_driver == nullptr) {
        return {STATUS_NO_SUCH_DEVICE, 0};
    }
    const auto guess = static_cast<std::size_t>(at - present.begin());
    std::vector<std::size_t> order{guess};
    for (std::size_t index = 0; index < present.size(); ++index) {
        if (index != guess) {
            order.push_back(index);
        }
    }
    // When no open reaches this device, the refusal at its own number says
    // most about why.
    NTSTATUS refused = STATUS_OBJECT_NAME_NOT_FOUND;
    for (const std::size_t index : order) {
        auto before = arrival.class_driver->open_files();
        std::sort(before.begin(), before.end());
        const auto opened = host_->open_interface(FIRMWARE_UPDATE_INTERFACE_GUID, index);
        if (!NT_SUCCESS(opened.status)) {
            if (index == guess) {
                refused = opened.status;
            }
            continue;
        }
        const auto after = arrival.class_driver->open_files();
        const bool ours = std::any_of(after.begin(), after.end(), [&](wdf::FileId file) {
            return !std::binary_search(before.begin(), before.end(), file);
        });
        if (ours) {
            return opened;
        }
        host_->close_interface(opened.handle);
    }
    return {refused, 0};
}

FirmwareVersionsRead Run::read_versions(const LiveDevice& device) {
    FirmwareVersionsRead read;
    const auto opened = open_own_interface(device.arrivals.back());
    if (!NT_SUCCESS(opened.status)) {
        read.status = opened.status;
        return read;
    }
    // The code takes a buffer as long as the record in both directions.
    const std::vector<std::uint8_t> request(FIRMWARE_VERSIONS_SIZE, 0);
    const auto answer = host_->device_control(opened.handle, IOCTL_GET_FIRMWARE_VERSIONS, request,
                                              FIRMWARE_VERSIONS_SIZE);
    host_->close_interface(opened.handle);
    read.status = answer.status;
    if (!NT_SUCCESS(answer.status) || answer.bytes.size() < FIRMWARE_VERSIONS_SIZE) {
        if (NT_SUCCESS(read.status)) {
            read.status = STATUS_UNSUCCESSFUL;
        }
        return read;
    }
    const auto& bytes = answer.bytes;
    const std::size_t count = std::min<std::size_t>(bytes[0], FIRMWARE_COMPONENT_MAX);
    for (std::size_t i = 0; i < count; ++i) {
        read.components.push_back({bytes[1 + i], read_le32(bytes, 8 + 4 * i)});
    }
    read.protocol_revision = bytes[36];
    return read;
}

void Run::leave(LiveDevice& device) {
    if (!device.present) {
        return;
    }
    auto& arrival = device.arrivals.back();
    // Before: what the first arrival found; after: what the last one did.
    const auto versions = read_versions(device);
    if (!device.result.versions_before) {
        device.result.versions_before = versions;
    }
    device.result.versions_after = versions;
    host_->remove_device(arrival.id);
    arrival.class_driver->stop();
    arrival.class_driver.reset();
    if (!arrival.ended) {
        arrival.ended = true;
        arrival.ended_at = platform::now();
    }
    device.present = false;
}

void Run::on_reset(LiveDevice& device) {
    device.result.reset = true;
    leave(device);
    device.model->reboot();
    if (device.result.arrivals >= kMaxArrivals) {
        // Firmware that takes the same image at every arrival (an offer that
        // ignores the version) would reset for ever; a person would unplug it.
        device.result.problems.push_back(
            "the device reset after each of its " + std::to_string(device.result.arrivals) +
            " arrivals, taking an image every time; it was not brought back again");
        device.done = true;
        return;
    }
    arrive(device);
}

void Run::on_surprise_removal(LiveDevice& device) {
    device.result.surprise_removed = true;
    if (device.present && !device.arrivals.back().ended) {
        device.arrivals.back().problem = "the device was removed in the middle of the update";
    }
    leave(device);
    device.done = true;
}

void Run::watch(LiveDevice& device, const std::vector<etw::TraceEvent>& events) {
    if (!device.present) {
        return;
    }
    auto& arrival = device.arrivals.back();
    if (arrival.ended) {
        return;
    }
    if (arrival.worker_thread) {
        for (std::size_t i = arrival.worker_event + 1; i < events.size(); ++i) {
            const auto& event = events[i];
            if (!event.system || event.system->thread_id != *arrival.worker_thread) {
                continue;
            }
            const auto data = event.data();
            const std::uint32_t status = data.size() >= 4 ? read_le32(data, 0) : 0;
            if (event.number == kEventDiscoveryFailed) {
                arrival.problem =
                    "the driver did not find the CFU reports of the HID collection (" +
                    hex32(status) + ")";
            } else if (event.number == kEventNoSlotLoaded) {
                // The registry file's "Path" is named as written there.
                const std::string& directory = device.result.image_directory;
                arrival.problem = "the driver loaded no image slot from " +
                                  (directory.empty() ? std::string("its directory") : directory);
            } else {
                continue;
            }
            arrival.ended = true;
            arrival.ended_at = platform::now();
            return;
        }
    }

    // The transaction is over once the end of the offer list was answered.
    // Only what the device logged since the last look is read: copying the
    // whole log every poll grew with the update and held the device's lock,
    // which its answers and the host's sends wait for, for a millisecond
    // and more late in a long stream.
    const auto fresh = device.model->traffic_since(arrival.traffic_seen);
    arrival.traffic_seen += fresh.size();
    const auto& layout = device.plan.config.reports.layout;
    for (const auto& entry : fresh) {
        arrival.last_traffic = entry.time;
        if (entry.kind == TrafficKind::output_received) {
            arrival.end_of_list =
                entry.report.size() >= 1 + kOfferSize && entry.report[0] == layout.offer_id &&
                entry.report[1 + 2] == kOfferInformationId &&
                entry.report[1 + 0] == static_cast<std::uint8_t>(OfferInformation::end_offer_list);
        } else if (arrival.end_of_list && entry.kind != TrafficKind::feature_sent) {
            arrival.ended = true;
            arrival.ended_at = entry.time;
            return;
        }
    }

    // The driver's longest silence towards a device it still works with is
    // one exchange, a send and a read of 5 s each. Far longer means the
    // worker is done without a word the session could see (or stuck).
    const Nanos last = arrival.last_traffic.value_or(arrival.started);
    if (platform::now() - last > kQuietLimit) {
        arrival.ended = true;
        arrival.ended_at = platform::now();
        arrival.problem = "the driver sent nothing to the device for " +
                          std::to_string(kQuietLimit / kNanosPerMilli / 1000) +
                          " s and never ended the offer list";
    }
}

bool Run::reset_due(LiveDevice& device) const {
    if (!device.present || device.arrivals.empty() || !device.arrivals.back().ended) {
        return false;
    }
    const auto& config = device.plan.config;
    const auto summary = device.model->summary();
    const bool pending = std::any_of(summary.components.begin(), summary.components.end(),
                                     [](const auto& c) { return c.pending_version.has_value(); });
    // Firmware resets after an offer list that completed an image, or right
    // after an image offered with force-immediate-reset.
    const bool immediate =
        std::any_of(device.plan.slots.begin(), device.plan.slots.end(), [](const SlotImages& slot) {
            return (slot.offer[1] & kOfferForceImmediateReset) != 0;
        });
    if (!pending || !(config.reset.after_update || immediate)) {
        return false;
    }
    return platform::now() < device.arrivals.back().ended_at + config.reset.delay + kResetPatience;
}

void Run::report_progress() {
    if (!options_.progress) {
        return;
    }
    std::vector<DeviceProgress> list;
    const Nanos now = platform::now();
    for (const auto& device : devices_) {
        DeviceProgress progress;
        progress.name = device->plan.config.name;
        const auto& layout = device->plan.config.reports.layout;
        // Bytes count over every arrival, so a device that resets keeps its
        // bar; the phase comes from the arrival under way. Only the log the
        // last look did not read is read, as in `watch`.
        const std::size_t current =
            device->arrivals.empty() ? 0 : device->arrivals.back().traffic_from;
        ProgressScan& scan = device->progress;
        const auto fresh = device->model->traffic_since(scan.seen);
        std::size_t consumed = 0;
        for (; consumed < fresh.size(); ++consumed) {
            const std::size_t i = scan.seen + consumed;
            const auto& entry = fresh[consumed];
            if (entry.kind != TrafficKind::output_received || entry.report.empty()) {
                continue;
            }
            if (entry.report[0] == layout.offer_id && entry.report.size() > 3) {
                const bool offer = entry.report[3] != kOfferInformationId;
                if (offer && consumed + 1 == fresh.size()) {
                    break; // its answer is not in yet: the next look takes it
                }
                scan.last_offer = i;
                scan.last_was_packet = false;
                scan.last_offer_byte2 = entry.report[3];
                if (offer) {
                    // An offer: its payload counts once the device accepts it.
                    const auto& answer = fresh[consumed + 1];
                    for (const auto& slot : device->plan.slots) {
                        if (slot.offer.size() >= kOfferSize && slot.offer[2] == entry.report[3] &&
                            answer.report.size() > 13 && answer.kind == TrafficKind::input_sent &&
                            answer.report[13] == static_cast<std::uint8_t>(OfferStatus::accept)) {
                            std::uint32_t records = 0;
                            scan.total_bytes += expected_flash(slot.payload, records).bytes.size();
                            break;
                        }
                    }
                }
            } else if (entry.report[0] == layout.content_id && entry.report.size() > 2) {
                if (scan.first_packet == 0) {
                    scan.first_packet = entry.time;
                }
                scan.last_packet = entry.time;
                scan.last_packet_at = i;
                scan.last_was_packet = true;
                scan.bytes += entry.report[2];
            }
        }
        scan.seen += consumed;
        progress.bytes = scan.bytes;
        progress.total_bytes = scan.total_bytes;
        const Nanos first_packet = scan.first_packet;
        const Nanos last_packet = scan.last_packet;
        const bool in_transaction = scan.last_offer && *scan.last_offer >= current;
        const bool streaming = scan.last_was_packet && scan.last_packet_at >= current;
        const std::uint8_t last_offer_byte2 = scan.last_offer_byte2;
        const bool ended = device->arrivals.empty() || device->arrivals.back().ended;
        if (device->done && !device->present) {
            progress.phase = device->arrivals.empty() || device->arrivals.back().problem.empty()
                                 ? "done"
                                 : "failed";
        } else if (!device->present) {
            progress.phase = "resetting";
        } else if (ended) {
            progress.phase = device->arrivals.back().problem.empty() ? "done" : "failed";
        } else if (streaming && last_offer_byte2 != kOfferInformationId) {
            progress.phase = "streaming";
        } else if (in_transaction) {
            progress.phase = "offering";
        } else {
            progress.phase = "arriving";
        }
        progress.total_bytes = std::max(progress.total_bytes, progress.bytes);
        const Nanos until = streaming ? now : last_packet;
        if (first_packet != 0 && until > first_packet) {
            progress.bytes_per_second = static_cast<double>(progress.bytes) * 1e9 /
                                        static_cast<double>(until - first_packet);
        }
        list.push_back(std::move(progress));
    }
    options_.progress(list);
}

// What one arrival's transaction did with each slot, from the device's
// traffic: every offer is matched to the slot whose image it was made from.
std::vector<SlotResult> read_transaction(const DevicePlan& plan, const DeviceSummary& summary,
                                         const std::vector<TrafficEntry>& traffic, std::size_t from,
                                         std::size_t to) {
    const auto& layout = plan.config.reports.layout;
    std::vector<SlotResult> slots;
    std::vector<FlashRun> expected;
    for (const auto& images : plan.slots) {
        SlotResult slot;
        slot.slot = images.slot;
        slot.source = images.source;
        slot.offer_flags = images.offer[1];
        slot.component = images.offer[2];
        slot.version = read_le32(images.offer, 4);
        expected.push_back(expected_flash(images.payload, slot.records));
        slot.payload_bytes = expected.back().bytes.size();
        slots.push_back(slot);
    }

    // The answer to the output report at `i`: the next input report, if it
    // comes before the host's next output report.
    auto answer_to = [&](std::size_t i) -> const TrafficEntry* {
        for (std::size_t j = i + 1; j < to; ++j) {
            if (traffic[j].kind == TrafficKind::output_received) {
                return nullptr;
            }
            if (traffic[j].kind == TrafficKind::input_sent) {
                return &traffic[j];
            }
            if (traffic[j].kind == TrafficKind::input_dropped) {
                return nullptr;
            }
        }
        return nullptr;
    };

    std::size_t next_slot = 0;
    SlotResult* streaming = nullptr;
    std::vector<Nanos> first_sent(slots.size(), 0);
    for (std::size_t i = from; i < to; ++i) {
        const auto& entry = traffic[i];
        if (entry.kind != TrafficKind::output_received || entry.report.empty()) {
            continue;
        }
        const auto& report = entry.report;
        if (report[0] == layout.offer_id && report.size() >= 1 + kOfferSize) {
            streaming = nullptr;
            if (report[1 + 2] == kOfferInformationId) {
                continue;
            }
            for (std::size_t k = next_slot; k < slots.size(); ++k) {
                const auto& offer = plan.slots[k].offer;
                bool same = true;
                for (std::size_t b = 0; b < kOfferSize && same; ++b) {
                    same = b == 3 || offer[b] == report[1 + b];
                }
                if (!same) {
                    continue;
                }
                next_slot = k + 1;
                SlotResult& slot = slots[k];
                slot.offered = true;
                if (const TrafficEntry* answer = answer_to(i);
                    answer && answer->report.size() > 13) {
                    slot.offer_status = answer->report[13];
                    slot.accepted =
                        *slot.offer_status == static_cast<std::uint8_t>(OfferStatus::accept);
                    if (*slot.offer_status == static_cast<std::uint8_t>(OfferStatus::reject)) {
                        slot.reject_reason = answer->report[9];
                    }
                }
                if (slot.accepted) {
                    streaming = &slot;
                }
                break;
            }
        } else if (report[0] == layout.content_id && streaming && report.size() > 2) {
            const std::size_t k = static_cast<std::size_t>(streaming - slots.data());
            if (streaming->packets == 0) {
                first_sent[k] = entry.time;
            }
            ++streaming->packets;
            streaming->bytes += report[2];
            const TrafficEntry* answer = answer_to(i);
            streaming->content_status = answer && answer->report.size() > 5
                                            ? std::optional<std::uint8_t>(answer->report[5])
                                            : std::nullopt;
            streaming->stream_time = (answer ? answer->time : entry.time) - first_sent[k];
        }
    }

    for (std::size_t k = 0; k < slots.size(); ++k) {
        SlotResult& slot = slots[k];
        if (!slot.accepted) {
            continue;
        }
        slot.flash_verified = false;
        for (const auto& component : summary.components) {
            if (component.id == slot.component && component.committed) {
                slot.flash_verified = *component.committed == expected[k];
            }
        }
    }
    return slots;
}

// The time of one arrival's transaction from the device's traffic, and over a
// link what the same reports could take at the least.
std::optional<TransactionTime> time_transaction(const DeviceConfig& config,
                                                const std::vector<TrafficEntry>& traffic,
                                                std::size_t from, std::size_t to) {
    const auto& layout = config.reports.layout;
    std::optional<TransactionTime> timed;
    std::vector<LinkExchange> exchanges;
    Nanos end = 0;
    for (std::size_t i = from; i < to; ++i) {
        const auto& entry = traffic[i];
        if (entry.kind == TrafficKind::output_received && !entry.report.empty() &&
            (entry.report[0] == layout.offer_id || entry.report[0] == layout.content_id)) {
            if (!timed) {
                timed = TransactionTime{};
                timed->start = entry.time;
            }
            exchanges.push_back(
                {LinkExchange::Kind::output_report, static_cast<std::uint32_t>(entry.report.size()),
                 entry.report[0] == layout.offer_id ? config.timing.offer : config.timing.content});
            end = std::max(end, entry.time);
        } else if (timed && entry.kind == TrafficKind::input_sent) {
            end = std::max(end, entry.time);
        }
    }
    if (timed) {
        timed->duration = end - timed->start;
        timed->exchanges = static_cast<std::uint32_t>(exchanges.size());
        if (config.link) {
            timed->link_minimum =
                link_minimum_end(*config.link, exchanges, timed->start) - timed->start;
        }
    }
    return timed;
}

void Run::finish(LiveDevice& device) {
    DeviceResult& result = device.result;
    const auto traffic = device.model->traffic();
    const auto summary = device.model->summary();
    result.traffic = traffic;
    result.protocol_errors = summary.protocol_errors;
    result.link = device.plan.config.link;

    // Every arrival runs its own transaction. A slot is reported from the
    // last arrival that streamed it, or else the first that offered it, so a
    // payload that failed once and went through on a later arrival shows as
    // committed, with the failed attempt kept as a note.
    std::vector<std::vector<SlotResult>> per_arrival;
    for (std::size_t a = 0; a < device.arrivals.size(); ++a) {
        const std::size_t from = device.arrivals[a].traffic_from;
        const std::size_t to =
            a + 1 < device.arrivals.size() ? device.arrivals[a + 1].traffic_from : traffic.size();
        per_arrival.push_back(read_transaction(device.plan, summary, traffic, from, to));
        if (auto timed = time_transaction(device.plan.config, traffic, from, to)) {
            timed->arrival = static_cast<std::uint32_t>(a + 1);
            result.transactions.push_back(*timed);
        }
        if (!device.arrivals[a].problem.empty()) {
            result.problems.push_back(device.arrivals[a].problem);
        }
    }
    const auto succeeded = [](const SlotResult& slot) {
        return slot.accepted && slot.content_status &&
               *slot.content_status == static_cast<std::uint8_t>(ContentStatus::success);
    };
    for (std::size_t k = 0; !per_arrival.empty() && k < per_arrival.front().size(); ++k) {
        std::optional<std::size_t> chosen;
        for (std::size_t a = 0; a < per_arrival.size(); ++a) {
            const SlotResult& slot = per_arrival[a][k];
            if (slot.accepted &&
                (!chosen || !succeeded(per_arrival[*chosen][k]) || succeeded(slot))) {
                chosen = a;
            }
        }
        if (!chosen) {
            for (std::size_t a = 0; a < per_arrival.size() && !chosen; ++a) {
                if (per_arrival[a][k].offered) {
                    chosen = a;
                }
            }
        }
        const std::size_t pick = chosen.value_or(0);
        for (std::size_t a = 0; a < per_arrival.size(); ++a) {
            const SlotResult& slot = per_arrival[a][k];
            if (a != pick && slot.accepted && !succeeded(slot)) {
                result.notes.push_back(
                    "slot " + std::to_string(slot.slot) + ", arrival " + std::to_string(a + 1) +
                    ": the stream stopped at content packet " + std::to_string(slot.packets) +
                    (slot.content_status
                         ? " (" + std::string(content_status_name(*slot.content_status)) + ")"
                         : std::string(" (no answer)")) +
                    "; arrival " + std::to_string(pick + 1) + " streamed it again");
            }
        }
        SlotResult slot = per_arrival[pick][k];
        slot.arrival = static_cast<std::uint32_t>(pick + 1);
        result.slots.push_back(slot);
    }

    for (const auto& slot : result.slots) {
        const std::string name = "slot " + std::to_string(slot.slot);
        if (!slot.accepted) {
            continue;
        }
        if (slot.payload_bytes == 0) {
            result.problems.push_back(name + ": accepted, but its payload has no data to stream");
        } else if (!slot.content_status) {
            result.problems.push_back(name + ": the device did not answer content packet " +
                                      std::to_string(slot.packets));
        } else if (*slot.content_status != static_cast<std::uint8_t>(ContentStatus::success)) {
            result.problems.push_back(name + ": the device refused content packet " +
                                      std::to_string(slot.packets) + " with " +
                                      std::string(content_status_name(*slot.content_status)));
        } else if (!slot.flash_verified.value_or(false)) {
            result.problems.push_back(name + ": the device's flash does not hold the payload");
        }
        if (slot.flash_verified.value_or(false) && result.reset && result.versions_after &&
            NT_SUCCESS(result.versions_after->status)) {
            const auto& after = result.versions_after->components;
            const bool runs = std::any_of(after.begin(), after.end(), [&](const auto& c) {
                return c.component == slot.component && c.version == slot.version;
            });
            if (!runs) {
                result.problems.push_back(name + ": after the reset component " +
                                          hex_byte(slot.component) + " does not report version " +
                                          hex32(slot.version));
            }
        }
    }

    // Registry values the driver wrote for this device.
    const std::string key = wdf::Host::writable_key_path(result.instance_id);
    for (const auto& write : host_->registry().writes()) {
        if (write.key.size() != key.size() ||
            !std::equal(key.begin(), key.end(), write.key.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            continue;
        }
        auto at = std::find_if(result.registry.begin(), result.registry.end(),
                               [&](const auto& value) { return value.first == write.name; });
        if (at == result.registry.end()) {
            result.registry.emplace_back(write.name, write.value);
        } else {
            at->second = write.value;
        }
    }
}

SessionResult Run::execute() {
    const auto wall_start = std::chrono::steady_clock::now();
    platform::reset_clock(options_.clock);
    wdf::verifier::clear();
    etw::forget_registrations();
    platform::ThreadRegistration registration;

    SessionResult result;
    result.clock = options_.clock;
    trace_.emplace();
    trace_->enable(kDriverTraceProvider, TRACE_LEVEL_INFORMATION, kAllTraceFlags);
    host_.emplace();

    if (options_.registry_file) {
        try {
            host_->registry().load_file(*options_.registry_file);
        } catch (const wdf::RegistryError& error) {
            throw SessionError(error.what());
        }
    }

    for (std::size_t index = 0; index < devices_.size(); ++index) {
        LiveDevice& device = *devices_[index];
        DevicePlan& plan = device.plan;
        DeviceResult& r = device.result;
        r.name = plan.config.name;
        r.instance_id = plan.instance_id;
        r.hardware_key = wdf::Host::hardware_key_path(plan.instance_id);
        r.attributes = {plan.config.vendor_id, plan.config.product_id, plan.config.version_number};
        r.reports = plan.config.reports;
        if (options_.registry_file) {
            if (auto path = host_->registry().get(r.hardware_key + "\\CFU", "Path")) {
                plan.directory.clear();
                if (auto* text = std::get_if<std::u16string>(&*path)) {
                    r.image_directory = platform::text::to_utf8(*text).value_or("");
                    plan.slots = find_slot_images(r.image_directory, plan.config.vendor_id,
                                                  plan.config.product_id);
                }
            }
        }
        if (!plan.directory.empty()) {
            r.image_directory = plan.directory;
        }
        DeviceEvents events;
        Notices* notices = &device.notices;
        platform::WaitList* wake = &wake_;
        events.surprise_removal = [notices, wake] {
            auto world = platform::lock_world();
            notices->surprise_removal = true;
            wake->wake_all();
        };
        events.reset_requested = [notices, wake] {
            auto world = platform::lock_world();
            notices->reset = true;
            wake->wake_all();
        };
        device.model = std::make_shared<CfuDevice>(plan.config, std::move(events));
        r.report_descriptor = device.model->report_descriptor();
    }

    const NTSTATUS loaded = host_->load(options_.module);
    if (!NT_SUCCESS(loaded)) {
        const std::string why = host_->load_error();
        throw SessionError(
            (why.empty() ? options_.module.string() + ": the driver module did not load" : why) +
            " (" + status_text(loaded) +
            "; set HIDCFU_MODULE_DIR to the directory "
            "that holds hidcfu_driver.so)");
    }

    const Nanos start = platform::now();
    for (auto& device : devices_) {
        arrive(*device);
    }

    bool timed_out = false;
    while (true) {
        // What the devices and the driver do at this instant is done before
        // the run looks at them, so a virtual-time run ends the same way,
        // at the same moment, every time.
        platform::settle();
        for (auto& device : devices_) {
            Notices notices;
            {
                auto world = platform::lock_world();
                notices = device->notices;
                device->notices = {};
            }
            if (notices.surprise_removal) {
                on_surprise_removal(*device);
            } else if (notices.reset && device->present) {
                on_reset(*device);
            }
        }
        const auto events = trace_->events();
        bool busy = false;
        for (auto& device : devices_) {
            watch(*device, events);
            if (device->present && !device->arrivals.back().ended) {
                busy = true;
            }
            if (reset_due(*device)) {
                busy = true;
            }
        }
        report_progress();
        if (!busy) {
            break;
        }
        if (platform::now() - start > kRunLimit) {
            timed_out = true;
            break;
        }
        auto world = platform::lock_world();
        platform::block(world, wake_, platform::now() + kPollInterval);
    }
    result.elapsed = platform::now() - start;

    for (auto& device : devices_) {
        if (timed_out && device->present && !device->arrivals.back().ended) {
            device->arrivals.back().problem = "the update did not end within " +
                                              std::to_string(kRunLimit / kNanosPerMilli / 1000) +
                                              " s";
        }
        leave(*device);
        device->done = true;
    }
    // The logger lets go while the module, whose control callback it calls,
    // is still loaded; the registration the module leaves behind at unload
    // is dropped after.
    result.trace = trace_->events();
    trace_.reset();
    host_->unload();
    etw::forget_registrations();
    for (auto& device : devices_) {
        finish(*device);
    }
    report_progress();
    result.registry_text = host_->registry().save();
    host_.reset();
    result.verifier = wdf::verifier::findings();
    for (auto& device : devices_) {
        result.devices.push_back(std::move(device->result));
    }
    result.wall_elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - wall_start)
                              .count();
    return result;
}

// Where a device's images come from, with the directory its "Path" names.
std::vector<DevicePlan> plan_devices(const SessionOptions& options, ScratchDirectory& scratch) {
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
                builtin = scratch.path() / "builtin";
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
                const fs::path staged = scratch.path() / ("device" + std::to_string(i));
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
            if (plan.directory.size() > kMaxPathCharacters) {
                throw SessionError("image directory " + plan.directory + ": " +
                                   std::to_string(plan.directory.size()) +
                                   " characters, the driver reads at most " +
                                   std::to_string(kMaxPathCharacters));
            }
            plan.slots =
                find_slot_images(plan.directory, plan.config.vendor_id, plan.config.product_id);
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

} // namespace

bool SessionResult::complete() const {
    if (!verifier.empty()) {
        return false;
    }
    return std::all_of(devices.begin(), devices.end(),
                       [](const DeviceResult& device) { return device.problems.empty(); });
}

SessionResult run_session(const SessionOptions& options) {
    ScratchDirectory scratch;
    auto plans = plan_devices(options, scratch);
    Run run(options, std::move(plans));
    return run.execute();
}

fs::path default_module_path() {
    if (const char* directory = std::getenv("HIDCFU_MODULE_DIR"); directory && *directory) {
        return fs::path(directory) / "hidcfu_driver.so";
    }
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return "hidcfu_driver.so";
    }
    return (self.parent_path() / ".." / "lib" / "hidcfu_driver.so").lexically_normal();
}

} // namespace hidcfu::sim
