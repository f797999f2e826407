#include "sim/session/timeline.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "sim/cfu_protocol.h"
#include "trace/trace.h"

namespace hidcfu::sim {

namespace {

using nlohmann::ordered_json;

// One arrival's spans: its own, the parts read from its traffic, and the
// wait for the reset when another arrival follows.
void add_arrival(const DeviceResult& device, std::size_t index, DeviceTimeline& out,
                 std::uint64_t& streamed) {
    const ArrivalTime& arrival = device.arrival_times[index];
    out.spans.push_back({"arrival " + std::to_string(index + 1),
                         Phase::arrival,
                         arrival.start,
                         arrival.removed,
                         {{"instance_id", device.instance_id}}});
    Nanos last = arrival.start;
    if (index < device.timelines.size()) {
        const ArrivalTimeline& parts = device.timelines[index];
        out.spans.insert(out.spans.end(), parts.parts().begin(), parts.parts().end());
        for (const auto& [time, bytes] : parts.streamed()) {
            out.streamed.emplace_back(time, streamed + bytes);
        }
        streamed += parts.streamed_bytes();
        last = parts.last();
    }
    if (index + 1 < device.arrival_times.size()) {
        // The device asked for its reset after its last answer; it left then.
        out.spans.push_back({"reset", Phase::reset, last, arrival.removed, {}});
    }
}

double microseconds(Nanos time) {
    return static_cast<double>(time) / 1000.0;
}

ordered_json metadata(const char* what, int pid, const std::string& name) {
    return {{"name", what}, {"ph", "M"}, {"pid", pid}, {"tid", 1}, {"args", {{"name", name}}}};
}

// The device whose arrival's worker sent an event, as a track number; 0 for
// the driver's own track.
int track_of(const etw::TraceEvent& event, const SessionResult& result) {
    if (!event.system) {
        return 0;
    }
    for (std::size_t d = 0; d < result.devices.size(); ++d) {
        for (const ArrivalTime& arrival : result.devices[d].arrival_times) {
            if (arrival.worker_thread && *arrival.worker_thread == event.system->thread_id) {
                return static_cast<int>(d + 1);
            }
        }
    }
    return 0;
}

} // namespace

DeviceTimeline device_timeline(const DeviceResult& device) {
    DeviceTimeline timeline;
    std::uint64_t streamed = 0;
    for (std::size_t a = 0; a < device.arrival_times.size(); ++a) {
        add_arrival(device, a, timeline, streamed);
    }
    return timeline;
}

std::string timeline_json(const SessionResult& result) {
    // Each event goes into the text as it is made: a long stream has an
    // event for every packet, and a document of them all whole took ten
    // times the text's size.
    std::string out = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
    bool first = true;
    const auto add = [&](const ordered_json& event) {
        out += first ? "" : ",\n";
        out += event.dump();
        first = false;
    };
    add(metadata("process_name", 0, "driver"));
    add(metadata("thread_name", 0, "trace events"));
    for (std::size_t d = 0; d < result.devices.size(); ++d) {
        const DeviceResult& device = result.devices[d];
        const int pid = static_cast<int>(d + 1);
        add(metadata("process_name", pid, "device " + device.name));
        add(metadata("thread_name", pid, device.instance_id));
        const DeviceTimeline timeline = device_timeline(device);
        for (const TimelineSpan& span : timeline.spans) {
            ordered_json args = ordered_json::object();
            for (const auto& [key, value] : span.args) {
                args[key] = value;
            }
            add({{"name", span.name},
                 {"cat", "update"},
                 {"ph", "X"},
                 {"ts", microseconds(span.start)},
                 {"dur", microseconds(span.end - span.start)},
                 {"pid", pid},
                 {"tid", 1},
                 {"args", args}});
        }
        for (const auto& [time, bytes] : timeline.streamed) {
            add({{"name", "bytes streamed"},
                 {"ph", "C"},
                 {"ts", microseconds(time)},
                 {"pid", pid},
                 {"tid", 1},
                 {"args", {{"bytes", bytes}}}});
        }
    }
    // Threads that send at the same platform instant reach the session in
    // either order; a track's own events keep their order, and tracks are
    // taken in turn at each instant, so a virtual run's file is always the same.
    struct Instant {
        Nanos time;
        int track;
        const etw::TraceEvent* event;
    };
    std::vector<Instant> instants;
    for (const etw::TraceEvent& event : result.trace) {
        if (event.timestamp) {
            instants.push_back({*event.timestamp, track_of(event, result), &event});
        }
    }
    std::stable_sort(instants.begin(), instants.end(), [](const Instant& a, const Instant& b) {
        return a.time != b.time ? a.time < b.time : a.track < b.track;
    });
    for (const Instant& instant : instants) {
        const etw::TraceEvent& event = *instant.event;
        const TRACE_EVENT_DESCRIPTION* description = FindTraceEventDescription(event.number);
        add({{"name", description != nullptr ? std::string(description->Text)
                                             : "event " + std::to_string(event.number)},
             {"cat", "driver"},
             {"ph", "i"},
             {"s", "t"},
             {"ts", microseconds(instant.time)},
             {"pid", instant.track},
             {"tid", 1},
             {"args", {{"number", event.number}}}});
    }
    if (!first) {
        out += "\n";
    }
    return out + "]}\n";
}

PhaseTotals phase_totals(const DeviceTimeline& timeline) {
    PhaseTotals totals;
    for (const TimelineSpan& span : timeline.spans) {
        const Nanos took = span.end - span.start;
        switch (span.phase) {
        case Phase::arrival:
            break;
        case Phase::discovery:
            totals.discovery += took;
            break;
        case Phase::versions:
            totals.versions += took;
            break;
        case Phase::offers:
            totals.offers += took;
            break;
        case Phase::stream:
            totals.stream += took;
            break;
        case Phase::reset:
            totals.reset += took;
            break;
        }
    }
    return totals;
}

} // namespace hidcfu::sim
