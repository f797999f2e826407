// The host session over one real device: finding it, bringing it up over the
// hidraw edge, following each arrival, the reset and the new arrival, and
// reading the result back from what crossed the edge.
#include "sim/session/hidraw_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <system_error>
#include <thread>

#include "driver/device_context.h"
#include "driver/firmware_versions.h"
#include "platform/etw/session.h"
#include "platform/hid/class_driver.h"
#include "platform/hid/hidraw_device.h"
#include "platform/wdf/host.h"
#include "platform/win32/text.h"
#include "sim/cfu_protocol.h"
#include "sim/payload_flash.h"
#include "sim/session/arrival_watch.h"
#include "sim/session/cfu_collection.h"
#include "sim/session/firmware_query.h"
#include "sim/session/run.h"
#include "sim/session/run_plan.h"
#include "sim/session/transaction_readback.h"
#include "trace/trace.h"

namespace hidcfu::sim {

namespace fs = std::filesystem;
using platform::kNanosPerMilli;

namespace {

// How often the list of nodes is looked at while waiting for a device to
// come back, when udev says nothing meanwhile.
constexpr std::chrono::milliseconds kRescanInterval{250};
// How often a trace kept up with the update is handed on.
constexpr Nanos kTraceInterval = 1000 * kNanosPerMilli;

const char* const kPermissionHint =
    "run as root, or install the udev rule contrib/udev/70-hidcfu.rules (see the README, "
    "\"Updating a real device\")";

class KernelSystem final : public HidrawSystem {
public:
    std::vector<hid::HidrawDeviceInfo> list() override { return hid::list_hidraw_devices(); }
    hid::HidrawNode open(const hid::HidrawDeviceInfo& device) override {
        return hid::HidrawNode::open(device.node);
    }
    void wait_for_change(std::chrono::milliseconds timeout) override {
        if (!monitor_) {
            try {
                monitor_.emplace();
            } catch (const std::runtime_error&) {
                // Without a monitor the caller's rescans still find the node.
                std::this_thread::sleep_for(timeout);
                return;
            }
        }
        monitor_->wait(timeout);
    }

private:
    std::optional<hid::HidrawMonitor> monitor_;
};

std::string hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// A device instance id that stays the same across the device's resets, so
// its registry keys do too: the serial number, else the bus path.
std::string instance_id_for(const hid::HidrawDeviceInfo& info) {
    std::string unique = !info.serial.empty() ? info.serial : info.bus_path;
    if (unique.empty()) {
        unique = "0";
    }
    for (char& c : unique) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                           (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '_';
        if (!plain) {
            c = '_';
        }
    }
    return "HID\\VID_" + hex16(info.vendor_id) + "&PID_" + hex16(info.product_id) + "\\" + unique;
}

std::string node_list(const std::vector<CfuNode>& nodes) {
    std::string text;
    for (const auto& node : nodes) {
        text += (text.empty() ? "" : ", ") + node.info.node;
    }
    return text;
}

// The one CFU device `name` names, or a SessionError that says why none.
CfuNode resolve_device(HidrawSystem& system, const std::string& name) {
    static const std::regex kVidPid("^([0-9A-Fa-f]{1,4}):([0-9A-Fa-f]{1,4})$");
    std::smatch ids;
    if (std::regex_match(name, ids, kVidPid)) {
        const auto vendor = static_cast<std::uint16_t>(std::stoul(ids[1], nullptr, 16));
        const auto product = static_cast<std::uint16_t>(std::stoul(ids[2], nullptr, 16));
        std::vector<CfuNode> matches;
        for (auto& node : list_cfu_nodes(system)) {
            if (node.info.vendor_id == vendor && node.info.product_id == product) {
                matches.push_back(std::move(node));
            }
        }
        if (matches.size() > 1) {
            throw SessionError(name + ": " + std::to_string(matches.size()) + " CFU devices (" +
                               node_list(matches) + "); name one node instead");
        }
        if (matches.size() == 1) {
            return matches.front();
        }
        for (const auto& info : system.list()) {
            if (info.vendor_id == vendor && info.product_id == product) {
                throw SessionError(name + ": " + info.node + " is not a CFU device: " +
                                   find_cfu_collection(info.report_descriptor).problem);
            }
        }
        throw SessionError(name + ": no hidraw device with this vendor and product");
    }

    std::error_code error;
    const fs::path canonical = fs::canonical(name, error);
    for (auto& info : system.list()) {
        if (info.node != name && (error || fs::path(info.node) != canonical)) {
            continue;
        }
        const auto search = find_cfu_collection(info.report_descriptor);
        if (!search.collection) {
            throw SessionError(name + ": not a CFU device: " + search.problem);
        }
        return {std::move(info), *search.collection};
    }
    if (!fs::exists(name, error)) {
        throw SessionError(name + ": no such device node");
    }
    throw SessionError(name + ": not a hidraw device node");
}

// What crossed the edge, as the simulated device's log says it: an output
// report the device received, an input report it sent, a feature answer.
// A write the node refused never reached the device and is left out.
void append_traffic(TrafficLog& traffic, const std::vector<hid::HidrawTrafficEntry>& entries) {
    for (const auto& entry : entries) {
        switch (entry.kind) {
        case hid::HidrawTrafficKind::output_sent:
            traffic.append({entry.time, TrafficKind::output_received, entry.report});
            break;
        case hid::HidrawTrafficKind::output_failed:
            traffic.withdraw_last(TrafficKind::output_received, entry.report);
            break;
        case hid::HidrawTrafficKind::input_received:
            traffic.append({entry.time, TrafficKind::input_sent, entry.report});
            break;
        case hid::HidrawTrafficKind::feature_read:
            traffic.append({entry.time, TrafficKind::feature_sent, entry.report});
            break;
        }
    }
}

struct RealArrival {
    std::string node;
    std::string sys_path; // a new arrival gets a new one, whatever its node
    wdf::DeviceId id = 0;
    std::shared_ptr<hid::HidrawDevice> edge;
    std::shared_ptr<hid::ClassDriver> class_driver;
    Nanos started = 0;
    std::size_t trace_from = 0;
    std::size_t traffic_from = 0;
    std::size_t traffic_seen = 0; // of the session's log
    std::size_t edge_seen = 0;    // of the edge's log
    std::optional<Nanos> last_traffic;
    bool end_of_list = false;
    std::optional<std::uint32_t> worker_thread;
    std::size_t worker_event = 0;
    bool ended = false;
    bool left_midway = false; // the node hung up before the arrival ended
    std::string problem;
};

class HidrawRun {
public:
    HidrawRun(const HidrawSessionOptions& options, HidrawSystem& system, CfuNode target)
        : options_(options), system_(system), target_(std::move(target)) {}

    HidrawSessionResult execute();

private:
    void plan(RunScratch& scratch);
    void start_host();
    void load_module();
    // The edge over `node`, its hang-up reported to the run. Throws
    // hid::HidrawError.
    std::shared_ptr<hid::HidrawDevice> open_edge(const hid::HidrawDeviceInfo& node);
    void arrive(const hid::HidrawDeviceInfo& node, std::shared_ptr<hid::HidrawDevice> edge);
    void follow_arrival();
    void pull_traffic();
    void watch();
    bool took_image() const;
    bool wait_until_gone(Nanos deadline);
    struct Return {
        hid::HidrawDeviceInfo node;
        std::shared_ptr<hid::HidrawDevice> edge;
    };
    // The device back under a node that is not the one it left, opened;
    // nullopt at the deadline, with why the last node found could not be
    // opened in `refusal`.
    std::optional<Return> wait_for_return(Nanos deadline, const std::string& departed,
                                          std::string& refusal);
    void read_versions();
    void leave();
    void take_out_interrupted();
    bool stop_asked() const;
    void report_progress();
    void report_trace();
    void finish(HidrawSessionResult& out);
    bool gone();

    const HidrawSessionOptions& options_;
    HidrawSystem& system_;
    CfuNode target_;
    DevicePlan plan_;
    DeviceResult result_;
    // An edge's reader thread calls back into these when its node hangs up,
    // until the edge is destroyed. Declared before everything that can hold
    // an edge (the arrivals, the host's device stack), they outlive every
    // reader thread however the run ended, including an arrival that never
    // came up and so was never left.
    platform::WaitList wake_;
    bool removed_ = false; // world lock: the current arrival's node hung up
    std::vector<RealArrival> arrivals_;
    bool present_ = false;
    TrafficLog traffic_;
    std::optional<etw::Session> trace_;
    std::optional<wdf::Host> host_;
    bool interrupted_ = false;
    ProgressScan progress_;
    std::size_t trace_reported_ = 0;
    std::optional<Nanos> trace_reported_at_;
};

void HidrawRun::plan(RunScratch& scratch) {
    const auto& info = target_.info;
    const auto search = find_cfu_collection(info.report_descriptor);
    plan_.config.name = info.name.empty() ? info.node : info.name;
    plan_.config.vendor_id = info.vendor_id;
    plan_.config.product_id = info.product_id;
    plan_.config.version_number = info.version_number;
    plan_.config.reports.layout = search.layout;
    plan_.instance_id = instance_id_for(info);
    plan_.hardware_id = "HID\\VID_" + hex16(info.vendor_id) + "&PID_" + hex16(info.product_id);

    std::error_code error;
    std::string images;
    if (!options_.images.empty()) {
        if (!fs::is_directory(options_.images, error)) {
            throw SessionError("--images " + options_.images.string() + ": not a directory");
        }
        images = fs::absolute(options_.images).lexically_normal().string();
    } else if (!options_.dry_run) {
        throw SessionError("no image directory: --images DIR is needed for an update");
    }
    // A dry run reads the versions over a directory with nothing in it, so
    // the driver loads no slot and sends no offer.
    plan_.directory = images;
    if (options_.dry_run) {
        try {
            scratch.emplace("hidcfu-update");
        } catch (const std::system_error&) {
            throw SessionError("cannot create a scratch directory under " +
                               fs::temp_directory_path().string());
        }
        plan_.directory = scratch->path().string();
    }
    if (plan_.directory.size() > 1 && plan_.directory.back() == '/') {
        plan_.directory.pop_back();
    }
    check_image_directory(plan_.directory);
    if (!images.empty()) {
        plan_.slots =
            find_slot_images(images, info.vendor_id, info.product_id, plan_.image_problems);
    }

    result_.name = plan_.config.name;
    result_.instance_id = plan_.instance_id;
    result_.hardware_key = wdf::Host::hardware_key_path(plan_.instance_id);
    result_.attributes = {info.vendor_id, info.product_id, info.version_number};
    result_.reports = plan_.config.reports;
    result_.report_descriptor = info.report_descriptor;
    result_.image_directory = options_.dry_run ? images : plan_.directory;
}

void HidrawRun::start_host() {
    trace_.emplace();
    trace_->enable(DRIVER_TRACE_CONTROL_GUID, TRACE_LEVEL_INFORMATION, kAllTraceFlags);
    host_.emplace();
    if (!options_.registry_file) {
        return;
    }
    try {
        host_->registry().load_file(*options_.registry_file);
    } catch (const wdf::RegistryError& error) {
        throw SessionError(error.what());
    }
    // A "Path" the user's registry sets for this device wins, as in a
    // simulated run; a dry run still gives the driver nothing to offer.
    const auto path = host_->registry().get(result_.hardware_key + "\\CFU", "Path");
    const auto* text = path ? std::get_if<std::u16string>(&*path) : nullptr;
    if (text != nullptr && !options_.dry_run) {
        plan_.directory.clear();
        result_.image_directory = platform::text::to_utf8(*text).value_or("");
        plan_.image_problems.clear();
        plan_.slots = find_slot_images(result_.image_directory, target_.info.vendor_id,
                                       target_.info.product_id, plan_.image_problems);
    }
}

void HidrawRun::load_module() {
    load_driver_module(*host_, options_.module);
}

bool HidrawRun::gone() {
    auto world = platform::lock_world();
    return removed_;
}

std::shared_ptr<hid::HidrawDevice> HidrawRun::open_edge(const hid::HidrawDeviceInfo& node) {
    {
        auto world = platform::lock_world();
        removed_ = false;
    }
    hid::HidrawEvents events;
    events.removed = [this] {
        auto world = platform::lock_world();
        removed_ = true;
        wake_.wake_all();
    };
    return std::make_shared<hid::HidrawDevice>(system_.open(node), node.version_number,
                                               std::move(events));
}

void HidrawRun::arrive(const hid::HidrawDeviceInfo& node, std::shared_ptr<hid::HidrawDevice> edge) {
    RealArrival arrival;
    arrival.node = node.node;
    arrival.sys_path = node.sys_path;
    arrival.started = platform::now();
    arrival.trace_from = trace_->event_count();
    arrival.traffic_from = traffic_.size();
    arrival.traffic_seen = traffic_.size();
    ++result_.arrivals;
    arrival.edge = std::move(edge);
    arrival.class_driver = std::make_shared<hid::ClassDriver>(arrival.edge, target_.collection);
    if (const NTSTATUS started = arrival.class_driver->start(); !NT_SUCCESS(started)) {
        arrival.ended = true;
        arrival.problem = "the HID class driver did not start (" + status_text(started) +
                          "): " + arrival.class_driver->start_error();
        arrivals_.push_back(std::move(arrival));
        return;
    }
    wdf::DeviceSetup setup;
    setup.instance_id = plan_.instance_id;
    setup.hardware_id = plan_.hardware_id;
    setup.lower = arrival.class_driver;
    if (!plan_.directory.empty()) {
        setup.registry.push_back(
            {"CFU", "Path", platform::text::to_utf16(plan_.directory).value_or(u"")});
    }
    const wdf::AddResult added = host_->add_device(setup);
    result_.add_status = added.status;
    if (!NT_SUCCESS(added.status)) {
        arrival.class_driver->stop();
        arrival.ended = true;
        arrival.problem = "device add failed with " + status_text(added.status);
        arrivals_.push_back(std::move(arrival));
        return;
    }
    arrival.id = added.device;
    present_ = true;
    // The worker names its thread in its first event; later events are
    // told apart by it.
    const Nanos patience = platform::now() + kWorkerStartPatience;
    while (!arrival.worker_thread && platform::now() < patience) {
        if (const auto start = find_worker_start(trace_->events(), arrival.trace_from)) {
            arrival.worker_thread = start->thread;
            arrival.worker_event = start->event;
        }
        platform::sleep_for(kNanosPerMilli);
    }
    arrivals_.push_back(std::move(arrival));
}

void HidrawRun::pull_traffic() {
    RealArrival& arrival = arrivals_.back();
    if (!arrival.edge) {
        return;
    }
    const auto fresh = arrival.edge->traffic_since(arrival.edge_seen);
    arrival.edge_seen += fresh.size();
    append_traffic(traffic_, fresh);
}

// As the simulated session watches an arrival: the worker's own end, or the
// answer to the end of the offer list, or a silence far past any time-out.
void HidrawRun::watch() {
    RealArrival& arrival = arrivals_.back();
    const auto events = trace_->events();
    if (arrival.worker_thread) {
        const WorkerStart start{*arrival.worker_thread, arrival.worker_event};
        if (const auto stop = find_worker_stop(events, start)) {
            if (stop->event == TRACE_WORKER_DISCOVERY_FAILED) {
                arrival.problem = discovery_problem(stop->status);
            } else if (!options_.dry_run) {
                arrival.problem = no_slot_problem(result_.image_directory);
            }
            arrival.ended = true;
            return;
        }
    }
    const auto& layout = plan_.config.reports.layout;
    for (; arrival.traffic_seen < traffic_.size(); ++arrival.traffic_seen) {
        const TrafficEntry entry = traffic_[arrival.traffic_seen];
        arrival.last_traffic = entry.time;
        if (answers_end_of_offer_list(entry, layout, arrival.end_of_list)) {
            arrival.ended = true;
            return;
        }
    }
    if (platform::now() - arrival.last_traffic.value_or(arrival.started) > kQuietLimit) {
        arrival.ended = true;
        arrival.problem = quiet_problem();
    }
}

// Until the arrival is over or its node hangs up.
void HidrawRun::follow_arrival() {
    RealArrival& arrival = arrivals_.back();
    while (!arrival.ended) {
        pull_traffic();
        watch();
        report_progress();
        report_trace();
        if (arrival.ended) {
            break;
        }
        if (gone()) {
            // What it answered before it went may still end the arrival.
            pull_traffic();
            watch();
            arrival.left_midway = !arrival.ended;
            arrival.ended = true;
            break;
        }
        if (stop_asked()) {
            interrupted_ = true;
            break;
        }
        auto world = platform::lock_world();
        platform::block(world, wake_, platform::now() + kPollInterval);
    }
}

// The arrival's transaction streamed a payload to its end and the device
// took it: firmware then resets to run it.
bool HidrawRun::took_image() const {
    const RealArrival& arrival = arrivals_.back();
    const auto slots =
        read_transaction(plan_, traffic_, arrival.traffic_from, traffic_.size()).slots();
    return std::any_of(slots.begin(), slots.end(), [](const SlotResult& slot) {
        return slot.accepted && slot.content_status &&
               *slot.content_status == static_cast<std::uint8_t>(ContentStatus::success);
    });
}

// Looked at every poll interval, so a stop asked meanwhile is seen.
bool HidrawRun::wait_until_gone(Nanos deadline) {
    auto world = platform::lock_world();
    while (!removed_) {
        if (stop_asked()) {
            interrupted_ = true;
            return false;
        }
        const Nanos now = platform::now();
        if (now >= deadline) {
            return false;
        }
        platform::block(world, wake_, std::min(deadline, now + kPollInterval));
    }
    return true;
}

std::optional<HidrawRun::Return>
HidrawRun::wait_for_return(Nanos deadline, const std::string& departed, std::string& refusal) {
    for (;;) {
        for (auto& info : system_.list()) {
            // The node it left may linger in sysfs a moment after its
            // hang-up; a node whose udev rules are not applied yet refuses
            // an open a moment longer. Both are looked at again.
            if (info.sys_path == departed || !hid::same_device(target_.info, info) ||
                find_cfu_collection(info.report_descriptor).collection != target_.collection) {
                continue;
            }
            try {
                auto edge = open_edge(info);
                return Return{std::move(info), std::move(edge)};
            } catch (const hid::HidrawError& error) {
                refusal = error.what();
            }
        }
        const Nanos left = deadline - platform::now();
        if (stop_asked()) {
            interrupted_ = true;
            return std::nullopt;
        }
        if (left <= 0) {
            return std::nullopt;
        }
        system_.wait_for_change(
            std::min(kRescanInterval, std::chrono::milliseconds(left / kNanosPerMilli + 1)));
    }
}

void HidrawRun::read_versions() {
    FirmwareVersionsRead read;
    const auto opened = host_->open_interface(FIRMWARE_UPDATE_INTERFACE_GUID, 0);
    if (!NT_SUCCESS(opened.status)) {
        read.status = opened.status;
    } else {
        read = query_firmware_versions(*host_, opened.handle);
        host_->close_interface(opened.handle);
    }
    if (!result_.versions_before) {
        result_.versions_before = read;
    }
    result_.versions_after = read;
}

void HidrawRun::leave() {
    RealArrival& arrival = arrivals_.back();
    if (present_) {
        host_->remove_device(arrival.id);
        present_ = false;
    }
    if (arrival.class_driver) {
        arrival.class_driver->stop();
        arrival.class_driver.reset();
    }
    pull_traffic();
    arrival.edge.reset();
}

bool HidrawRun::stop_asked() const {
    return options_.stop != nullptr && options_.stop->load() != 0;
}

// Gone from below first, as an unplugged device is: the worker's reports
// fail at once instead of the removal waiting for it to stream to the end,
// and the driver's cleanup then runs as for any removal. The versions are
// not read: nothing more goes to a device the user asked to leave alone.
void HidrawRun::take_out_interrupted() {
    RealArrival& arrival = arrivals_.back();
    if (arrival.class_driver) {
        arrival.class_driver->stop();
    }
    if (!arrival.ended) {
        arrival.ended = true;
        arrival.problem =
            "the update was interrupted; the device was taken out as a removal would take it";
    }
    leave();
}

void HidrawRun::report_trace() {
    if (!options_.trace_so_far || trace_->event_count() == trace_reported_ ||
        (trace_reported_at_ && platform::now() - *trace_reported_at_ < kTraceInterval)) {
        return;
    }
    const auto events = trace_->events();
    trace_reported_ = events.size();
    trace_reported_at_ = platform::now();
    options_.trace_so_far(events);
}

void HidrawRun::report_progress() {
    if (!options_.progress) {
        return;
    }
    const auto& layout = plan_.config.reports.layout;
    ProgressScan& scan = progress_;
    for (; scan.seen < traffic_.size(); ++scan.seen) {
        const TrafficEntry entry = traffic_[scan.seen];
        if (entry.kind == TrafficKind::input_sent && scan.last_offer &&
            *scan.last_offer + 1 == scan.seen && entry.report.size() > 13 &&
            entry.report[13] == static_cast<std::uint8_t>(OfferStatus::accept)) {
            // The answer to an offer: its payload counts once accepted.
            for (const auto& slot : plan_.slots) {
                if (slot.offer.size() >= kOfferBodySize && slot.offer[2] == scan.last_offer_byte2) {
                    scan.total_bytes += count_payload(slot.payload).data_bytes;
                    break;
                }
            }
        }
        if (entry.kind != TrafficKind::output_received || entry.report.size() < 3) {
            continue;
        }
        if (entry.report[0] == layout.offer_id && entry.report.size() > 3) {
            scan.last_offer = scan.seen;
            scan.last_offer_byte2 = entry.report[3];
            scan.last_was_packet = false;
        } else if (entry.report[0] == layout.content_id) {
            if (scan.first_packet == 0) {
                scan.first_packet = entry.time;
            }
            scan.last_packet = entry.time;
            scan.last_was_packet = true;
            scan.bytes += entry.report[2];
        }
    }
    DeviceProgress progress;
    progress.name = plan_.config.name;
    progress.bytes = scan.bytes;
    progress.total_bytes = std::max(scan.total_bytes, scan.bytes);
    const bool ended = arrivals_.empty() || arrivals_.back().ended;
    if (!present_) {
        progress.phase = "resetting";
    } else if (ended) {
        progress.phase = arrivals_.back().problem.empty() ? "done" : "failed";
    } else if (scan.last_was_packet) {
        progress.phase = "streaming";
    } else if (scan.last_offer && *scan.last_offer >= arrivals_.back().traffic_from) {
        progress.phase = "offering";
    } else {
        progress.phase = "arriving";
    }
    if (scan.last_packet > scan.first_packet) {
        progress.bytes_per_second = static_cast<double>(scan.bytes) * 1e9 /
                                    static_cast<double>(scan.last_packet - scan.first_packet);
    }
    options_.progress({progress});
}

// What the arrivals did, read back from what crossed the edge; the flash of
// a real device cannot be looked at, so only its answers and the version it
// runs after the reset tell.
void HidrawRun::finish(HidrawSessionResult& out) {
    result_.traffic = traffic_;
    std::vector<std::vector<SlotResult>> per_arrival;
    for (std::size_t a = 0; a < arrivals_.size(); ++a) {
        const std::size_t from = arrivals_[a].traffic_from;
        const std::size_t to =
            a + 1 < arrivals_.size() ? arrivals_[a + 1].traffic_from : traffic_.size();
        const TransactionReadback readback = read_transaction(plan_, result_.traffic, from, to);
        result_.timelines.push_back(read_arrival_timeline(
            plan_.config.reports.layout, arrivals_[a].started, result_.traffic, from, to, true));
        auto slots = readback.slots();
        if (auto timed = readback.time()) {
            timed->arrival = static_cast<std::uint32_t>(a + 1);
            result_.transactions.push_back(*timed);
        }
        // A real node's arrival lasts until the next one begins, or until
        // its last traffic.
        const RealArrival& arrival = arrivals_[a];
        const Nanos end = a + 1 < arrivals_.size() ? arrivals_[a + 1].started
                                                   : arrival.last_traffic.value_or(arrival.started);
        result_.arrival_times.push_back(
            {arrival.started, std::max(end, arrival.started), from, to, arrival.worker_thread});
        if (arrivals_[a].left_midway) {
            std::string streamed;
            for (const auto& slot : slots) {
                if (slot.accepted) {
                    streamed += "; slot " + std::to_string(slot.slot) + ": " +
                                std::to_string(slot.bytes) + " of " +
                                std::to_string(slot.payload_bytes) + " bytes streamed";
                }
            }
            result_.surprise_removed = true;
            arrivals_[a].problem = "the device left in the middle of the update" +
                                   (streamed.empty() ? std::string("; nothing was streamed")
                                                     : streamed + "; its flash may hold a "
                                                                  "partial image");
        }
        if (!arrivals_[a].problem.empty()) {
            result_.problems.push_back(arrivals_[a].problem);
        }
        per_arrival.push_back(std::move(slots));
    }
    choose_slots(per_arrival, result_);
    judge_slots(result_);
    result_.problems.insert(result_.problems.end(), plan_.image_problems.begin(),
                            plan_.image_problems.end());
    collect_registry(host_->registry(), result_);
    if (options_.dry_run) {
        for (const auto& images : plan_.slots) {
            out.would_offer.push_back(planned_slot(images));
        }
    }
}

HidrawSessionResult HidrawRun::execute() {
    const auto wall_start = std::chrono::steady_clock::now();
    platform::reset_clock(platform::ClockMode::real);
    wdf::verifier::clear();
    etw::forget_registrations();
    platform::ThreadRegistration registration;
    RunScratch scratch;

    HidrawSessionResult out;
    out.node = target_.info.node;
    out.session.clock = platform::ClockMode::real;
    plan(scratch);
    start_host();
    load_module();

    const Nanos start = platform::now();
    const Nanos reset_patience = options_.reset_timeout.count() * kNanosPerMilli;
    const Nanos patience = options_.arrival_timeout.count() * kNanosPerMilli;
    try {
        arrive(target_.info, open_edge(target_.info));
    } catch (const hid::HidrawError& error) {
        if (error.failure() == hid::HidrawFailure::no_permission) {
            throw SessionError(std::string(error.what()) + ": " + kPermissionHint);
        }
        throw SessionError(error.what());
    }
    for (;;) {
        follow_arrival();
        if (!present_) {
            break; // it never came up
        }
        if (interrupted_) {
            take_out_interrupted();
            break;
        }
        read_versions();
        if (arrivals_.back().left_midway || options_.dry_run || !took_image()) {
            leave();
            break;
        }
        if (result_.arrivals >= kMaxArrivals) {
            result_.problems.push_back(
                "the device reset after each of its " + std::to_string(result_.arrivals) +
                " arrivals, taking an image every time; it was not brought back again");
            leave();
            break;
        }
        const std::string seconds = std::to_string(options_.arrival_timeout.count() / 1000);
        if (!wait_until_gone(platform::now() + reset_patience)) {
            if (interrupted_) {
                result_.problems.push_back("the update was interrupted while the device took "
                                           "the image, before it reset");
                take_out_interrupted();
                break;
            }
            result_.problems.push_back("the device took the image but did not reset within " +
                                       std::to_string(options_.reset_timeout.count() / 1000) +
                                       " s; it runs the new firmware only after it does");
            leave();
            break;
        }
        result_.reset = true;
        leave();
        report_progress();
        std::string refusal;
        auto back = wait_for_return(platform::now() + patience, arrivals_.back().sys_path, refusal);
        if (!back && interrupted_) {
            // Its reset took it out already. What it runs now nobody has
            // read.
            result_.versions_after.reset();
            result_.problems.push_back("the update was interrupted while the device reset; it "
                                       "was not brought back");
            break;
        }
        if (!back) {
            // What it runs now nobody has read: the versions read before
            // its reset are not what it came back with.
            result_.versions_after.reset();
            result_.problems.push_back(
                "the device reset and did not come back within " + seconds + " s (" +
                hex16(target_.info.vendor_id) + ":" + hex16(target_.info.product_id) +
                (target_.info.bus_path.empty() ? std::string() : " at " + target_.info.bus_path) +
                ")" + (refusal.empty() ? std::string() : "; its new node: " + refusal));
            break;
        }
        arrive(back->node, std::move(back->edge));
    }
    out.session.elapsed = platform::now() - start;
    out.session.interrupted = interrupted_;

    out.session.trace = trace_->events();
    trace_.reset();
    host_->unload();
    etw::forget_registrations();
    finish(out);
    report_progress();
    out.session.registry_text = host_->registry().save();
    host_.reset();
    out.session.verifier = wdf::verifier::findings();
    out.session.devices.push_back(std::move(result_));
    out.session.wall_elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - wall_start)
                                   .count();
    return out;
}

} // namespace

std::shared_ptr<HidrawSystem> kernel_hidraw_system() {
    return std::make_shared<KernelSystem>();
}

std::vector<CfuNode> list_cfu_nodes(HidrawSystem& system) {
    std::vector<hid::HidrawDeviceInfo> nodes;
    try {
        nodes = system.list();
    } catch (const std::runtime_error& error) {
        throw SessionError(error.what());
    }
    std::vector<CfuNode> devices;
    for (auto& node : nodes) {
        if (const auto search = find_cfu_collection(node.report_descriptor); search.collection) {
            devices.push_back({std::move(node), *search.collection});
        }
    }
    return devices;
}

HidrawSessionResult run_hidraw_session(const HidrawSessionOptions& options) {
    const std::shared_ptr<HidrawSystem> system =
        options.system ? options.system : kernel_hidraw_system();
    CfuNode target;
    try {
        target = resolve_device(*system, options.device);
    } catch (const std::runtime_error& error) {
        if (dynamic_cast<const SessionError*>(&error) != nullptr) {
            throw;
        }
        throw SessionError(error.what());
    }
    HidrawRun run(options, *system, std::move(target));
    return run.execute();
}

} // namespace hidcfu::sim
