/*
 * Tells from recorded trace events and device traffic when an arrival is over, and words the
 * reason for one that brought no update. The worker's start must be found first, because the
 * search for its stop takes the thread and event index from that result. Traffic entries are to be
 * passed in the order they occurred, since the flag the caller holds carries the state from one
 * entry to the next.
 */
#include "sim/session/arrival_watch.h"

#include "platform/little_endian.h"
#include "sim/cfu_protocol.h"
#include "sim/session/run.h"
#include "trace/trace.h"

namespace hidcfu::sim {

std::optional<WorkerStart> find_worker_start(const std::vector<etw::TraceEvent>& events,
                                             std::size_t from) {
    for (std::size_t i = from; i < events.size(); ++i) {
        // An event without its system part has no thread id to follow, so it is passed over even
        // when the number matches.
        if (events[i].number == TRACE_WORKER_START && events[i].system) {
            return WorkerStart{events[i].system->thread_id, i};
        }
    }
    return std::nullopt;
}

std::optional<WorkerStop> find_worker_stop(const std::vector<etw::TraceEvent>& events,
                                           const WorkerStart& start) {
    for (std::size_t i = start.event + 1; i < events.size(); ++i) {
        const auto& event = events[i];
        if (!event.system || event.system->thread_id != start.thread) {
            continue;
        }
        if (event.number == TRACE_WORKER_DISCOVERY_FAILED ||
            event.number == TRACE_WORKER_NO_SLOT_LOADED) {
            const auto data = event.data();
            // The status is the first four data bytes; an event with fewer, say an empty one,
            // gives 0 instead of a read past the end.
            return WorkerStop{event.number, data.size() >= 4 ? read_le32(data, 0) : 0};
        }
    }
    return std::nullopt;
}

std::string discovery_problem(std::uint32_t status) {
    return "the driver did not find the CFU reports of the HID collection (" + hex32(status) + ")";
}

std::string no_slot_problem(const std::string& image_directory) {
    return "the driver loaded no image slot from " +
           (image_directory.empty() ? std::string("its directory") : image_directory);
}

std::string quiet_problem() {
    return "the driver sent nothing to the device for " +
           std::to_string(kQuietLimit / platform::kNanosPerMilli / 1000) +
           " s and never ended the offer list";
}

bool answers_end_of_offer_list(const TrafficEntry& entry, const hid::CfuReportLayout& layout,
                               bool& end_of_list) {
    if (entry.kind == TrafficKind::output_received) {
        // Index 0 is the report id, so body byte n sits at 1 + n. Every output report sets the
        // flag afresh: one sent after the end marker clears it again.
        end_of_list =
            entry.report.size() >= 1 + kOfferBodySize && entry.report[0] == layout.offer_id &&
            entry.report[1 + 2] == kOfferInformationId &&
            entry.report[1 + 0] == static_cast<std::uint8_t>(OfferInformation::end_offer_list);
        return false;
    }
    // A feature answer in between neither counts as the answer nor clears the flag.
    return end_of_list && entry.kind != TrafficKind::feature_sent;
}

} // namespace hidcfu::sim
