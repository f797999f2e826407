// Arrival and removal: a device's stack comes up and goes down, its worker is
// followed until the arrival is over, and a reset or a surprise removal takes
// the device out.
#include <algorithm>
#include <cstring>

#include "driver/firmware_versions.h"
#include "platform/win32/text.h"
#include "sim/cfu_protocol.h"
#include "sim/session/arrival_watch.h"
#include "sim/session/cfu_collection.h"
#include "sim/session/firmware_query.h"
#include "sim/session/run.h"
#include "trace/trace.h"

namespace hidcfu::sim {

using platform::kNanosPerMilli;

namespace {

// Past the reset delay a device asked for, how long to wait for the reset.
constexpr Nanos kResetPatience = 1000 * kNanosPerMilli;

} // namespace

void Run::arrive(LiveDevice& device) {
    auto& plan = device.plan;
    // The system puts the filter over the top-level collection with the CFU
    // reports, whichever place it has in the descriptor; with none, over the
    // first, where the driver's discovery tells what is missing.
    const std::size_t collection =
        find_cfu_collection(device.model->report_descriptor()).collection.value_or(0);
    auto class_driver = std::make_shared<hid::ClassDriver>(device.model, collection);
    const Nanos now = platform::now();
    Arrival arrival{.readback = TransactionReadback(plan),
                    .timeline =
                        ArrivalTimeline(plan.config.reports.layout, now, options_.count_streamed)};
    arrival.started = now;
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
            if (events[i].number == TRACE_DIRECTORY_READ_FAILED) {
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
        if (const auto start = find_worker_start(trace_->events(), arrival.trace_from)) {
            arrival.worker_thread = start->thread;
            arrival.worker_event = start->event;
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
    const auto opened = open_own_interface(device.arrivals.back());
    if (!NT_SUCCESS(opened.status)) {
        FirmwareVersionsRead read;
        read.status = opened.status;
        return read;
    }
    FirmwareVersionsRead read = query_firmware_versions(*host_, opened.handle);
    host_->close_interface(opened.handle);
    return read;
}

void Run::leave(LiveDevice& device, bool read_versions_first) {
    if (!device.present) {
        return;
    }
    auto& arrival = device.arrivals.back();
    if (read_versions_first) {
        // Before: what the first arrival found; after: what the last one did.
        const auto versions = read_versions(device);
        if (!device.result.versions_before) {
            device.result.versions_before = versions;
        }
        device.result.versions_after = versions;
    }
    if (!read_versions_first) {
        // Gone from below first, as an unplugged device is: the update's
        // reports fail at once instead of the worker streaming to the end
        // while the removal waits for it.
        arrival.class_driver->stop();
    }
    host_->remove_device(arrival.id);
    arrival.removed_at = platform::now();
    arrival.class_driver->stop();
    arrival.class_driver.reset();
    if (!arrival.ended) {
        arrival.ended = true;
        arrival.ended_at = platform::now();
    }
    device.present = false;
}

void Run::on_reset(LiveDevice& device) {
    leave(device);
    device.model->reboot();
    if (!device.plan.config.reset.comes_back) {
        // Not a reset the result can count: nothing of the new image was
        // ever read, so nothing about its versions is claimed.
        device.result.problems.push_back(
            "the device did not come back after its reset: the new image's versions were never "
            "read");
        device.done = true;
        return;
    }
    device.result.reset = true;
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
        const WorkerStart start{*arrival.worker_thread, arrival.worker_event};
        if (const auto stop = find_worker_stop(events, start)) {
            // The registry file's "Path" is named as written there.
            arrival.problem = stop->event == TRACE_WORKER_DISCOVERY_FAILED
                                  ? discovery_problem(stop->status)
                                  : no_slot_problem(device.result.image_directory);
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
        if (answers_end_of_offer_list(entry, layout, arrival.end_of_list)) {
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
        arrival.problem = quiet_problem();
    }
}

void Run::read_back(LiveDevice& device) {
    const TrafficLog fresh = device.model->traffic_since(device.traffic_read);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        // An entry belongs to the last arrival that began at or before it.
        const std::size_t number = fresh.first_number() + i;
        auto& arrivals = device.arrivals;
        while (device.reading_arrival + 1 < arrivals.size() &&
               arrivals[device.reading_arrival + 1].traffic_from <= number) {
            arrivals[device.reading_arrival].readback.end();
            arrivals[device.reading_arrival].timeline.end();
            ++device.reading_arrival;
        }
        if (device.reading_arrival < arrivals.size() &&
            arrivals[device.reading_arrival].traffic_from <= number) {
            const TrafficEntry entry = fresh[i];
            arrivals[device.reading_arrival].readback.read(entry);
            arrivals[device.reading_arrival].timeline.read(entry);
        }
    }
    device.traffic_read = fresh.end_number();
}

void Run::forget_read_traffic(LiveDevice& device) {
    if (options_.keep_traffic) {
        return;
    }
    std::size_t read = device.traffic_read;
    if (device.present && !device.arrivals.empty() && !device.arrivals.back().ended) {
        read = std::min(read, device.arrivals.back().traffic_seen);
    }
    if (options_.progress) {
        read = std::min(read, device.progress.seen);
    }
    device.model->forget_traffic_before(read);
}

bool Run::reset_due(LiveDevice& device) const {
    if (!device.present || device.arrivals.empty() || !device.arrivals.back().ended) {
        return false;
    }
    const auto& config = device.plan.config;
    const auto summary = device.model->counters();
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

} // namespace hidcfu::sim
