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

// The answer to the output report at `i`: the next input report before the
// host's next output report, if any.
std::optional<TrafficEntry> answer_to(const TrafficLog& traffic, std::size_t i, std::size_t to) {
    for (std::size_t j = i + 1; j < to; ++j) {
        const TrafficEntry entry = traffic[j];
        if (entry.kind == TrafficKind::output_received) {
            return std::nullopt;
        }
        if (entry.kind == TrafficKind::input_sent) {
            return entry;
        }
    }
    return std::nullopt;
}

std::string hex_byte_text(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// "offer list start", "offer component 0x10", ... for an offer report.
std::string offer_name(std::span<const std::uint8_t> report) {
    const std::uint8_t component = report[1 + 2];
    if (component == kOfferInformationId) {
        switch (static_cast<OfferInformation>(report[1])) {
        case OfferInformation::start_entire_transaction:
            return "offer transaction start";
        case OfferInformation::start_offer_list:
            return "offer list start";
        case OfferInformation::end_offer_list:
            return "offer list end";
        }
        return "offer information " + hex_byte_text(report[1]);
    }
    if (component == kOfferCommandId) {
        return "offer command " + hex_byte_text(report[1]);
    }
    return "offer component " + hex_byte_text(component);
}

// The parts of one arrival, appended to `out` after the arrival's own span.
void read_arrival(const DeviceResult& device, std::size_t index, DeviceTimeline& out,
                  std::uint64_t& streamed) {
    const ArrivalTime& arrival = device.arrival_times[index];
    const auto& traffic = device.traffic;
    const auto& layout = device.reports.layout;
    const std::size_t to = std::min(arrival.traffic_to, traffic.size());
    out.spans.push_back({"arrival " + std::to_string(index + 1),
                         Phase::arrival,
                         arrival.start,
                         arrival.removed,
                         {{"instance_id", device.instance_id}}});

    Nanos last = arrival.start;
    bool versions_read = false;
    std::optional<TimelineSpan> stream;
    auto close_stream = [&] {
        if (stream) {
            out.spans.push_back(*stream);
            stream.reset();
        }
    };
    for (std::size_t i = arrival.traffic_from; i < to; ++i) {
        const TrafficEntry entry = traffic[i];
        if (entry.kind == TrafficKind::feature_sent && !versions_read) {
            versions_read = true;
            const Nanos asked = std::max(entry.requested, arrival.start);
            out.spans.push_back({"discovery", Phase::discovery, arrival.start, asked, {}});
            out.spans.push_back({"version query", Phase::versions, asked, entry.time, {}});
            last = entry.time;
            continue;
        }
        if (entry.kind != TrafficKind::output_received || entry.report.empty()) {
            continue;
        }
        const std::optional<TrafficEntry> answer = answer_to(traffic, i, to);
        const Nanos answered = answer ? answer->time : entry.time;
        if (entry.report[0] == layout.offer_id && entry.report.size() >= 1 + kOfferBodySize) {
            close_stream();
            TimelineSpan offer{offer_name(entry.report), Phase::offers, entry.time, answered, {}};
            if (answer && answer->report.size() > 13) {
                offer.args.emplace_back("status",
                                        std::string(offer_status_name(answer->report[13])));
                if (answer->report[13] == static_cast<std::uint8_t>(OfferStatus::reject)) {
                    offer.args.emplace_back("reason",
                                            std::string(reject_reason_name(answer->report[9])));
                }
            } else {
                offer.args.emplace_back("status", "no answer");
            }
            out.spans.push_back(std::move(offer));
        } else if (entry.report[0] == layout.content_id && entry.report.size() > 2) {
            if (!stream) {
                stream = TimelineSpan{"content stream", Phase::stream, entry.time, answered, {}};
            }
            stream->end = answered;
            streamed += entry.report[2];
            out.streamed.emplace_back(answered, streamed);
        }
        last = std::max(last, answered);
    }
    close_stream();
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
        read_arrival(device, a, timeline, streamed);
    }
    return timeline;
}

std::string timeline_json(const SessionResult& result) {
    std::vector<ordered_json> events;
    events.push_back(metadata("process_name", 0, "driver"));
    events.push_back(metadata("thread_name", 0, "trace events"));
    for (std::size_t d = 0; d < result.devices.size(); ++d) {
        const DeviceResult& device = result.devices[d];
        const int pid = static_cast<int>(d + 1);
        events.push_back(metadata("process_name", pid, "device " + device.name));
        events.push_back(metadata("thread_name", pid, device.instance_id));
        const DeviceTimeline timeline = device_timeline(device);
        for (const TimelineSpan& span : timeline.spans) {
            ordered_json args = ordered_json::object();
            for (const auto& [key, value] : span.args) {
                args[key] = value;
            }
            events.push_back({{"name", span.name},
                              {"cat", "update"},
                              {"ph", "X"},
                              {"ts", microseconds(span.start)},
                              {"dur", microseconds(span.end - span.start)},
                              {"pid", pid},
                              {"tid", 1},
                              {"args", args}});
        }
        for (const auto& [time, bytes] : timeline.streamed) {
            events.push_back({{"name", "bytes streamed"},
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
        events.push_back(
            {{"name", description != nullptr ? std::string(description->Text)
                                             : "event " + std::to_string(event.number)},
             {"cat", "driver"},
             {"ph", "i"},
             {"s", "t"},
             {"ts", microseconds(instant.time)},
             {"pid", instant.track},
             {"tid", 1},
             {"args", {{"number", event.number}}}});
    }
    std::string out = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
    for (std::size_t i = 0; i < events.size(); ++i) {
        out += events[i].dump() + (i + 1 < events.size() ? ",\n" : "\n");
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
