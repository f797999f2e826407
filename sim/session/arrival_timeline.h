// Where one arrival's time went, read from its traffic an entry at a time as
// the log grows: the spans of a timeline between the arrival's own span and
// the wait for its reset, which only the whole run can place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid/descriptor_builder.h"
#include "sim/traffic_log.h"

namespace hidcfu::sim {

// The phases a run's time goes into, for the chart.
enum class Phase { arrival, discovery, versions, offers, stream, reset };

struct TimelineSpan {
    std::string name;
    Phase phase = Phase::arrival;
    Nanos start = 0;
    Nanos end = 0;
    std::vector<std::pair<std::string, std::string>> args;
    bool operator==(const TimelineSpan&) const = default;
};

// The answer to an output report is the next input report before the
// host's next output report; an entry settles whatever waited for an answer
// before it, so the parts are the same from the whole log as from pieces.
class ArrivalTimeline {
public:
    // `started`: when the arrival began. `count_streamed`: note the bytes
    // streamed at every content answer, one note a packet.
    ArrivalTimeline(const hid::CfuReportLayout& layout, Nanos started, bool count_streamed);

    void read(const TrafficEntry& entry);
    // No more traffic: what still waits has no answer, the stream closes.
    void end();

    // In order of start: discovery and version query, each offer exchange,
    // each content stream.
    const std::vector<TimelineSpan>& parts() const { return parts_; }
    // (time, data bytes this arrival's device had taken) at each content
    // answer, when counted.
    const std::vector<std::pair<Nanos, std::uint64_t>>& streamed() const { return streamed_; }
    std::uint64_t streamed_bytes() const { return streamed_bytes_; }
    // The last answer or version read: the device asked for a reset after it.
    Nanos last() const { return last_; }

private:
    void settle(const TrafficEntry* answer);
    void close_stream();

    hid::CfuReportLayout layout_;
    Nanos started_ = 0;
    bool count_streamed_ = false;
    std::vector<TimelineSpan> parts_;
    std::vector<std::pair<Nanos, std::uint64_t>> streamed_;
    std::uint64_t streamed_bytes_ = 0;
    Nanos last_ = 0;
    bool versions_read_ = false;
    std::optional<TimelineSpan> stream_;

    // The output report whose answer is still to come, if any.
    enum class Waiting { nothing, offer, content, other };
    Waiting waiting_ = Waiting::nothing;
    std::size_t waiting_span_ = 0; // an offer's span in `parts_`
    Nanos waiting_sent_ = 0;
    // The version read, which sets `last_` outright, came after the report
    // and before its answer: the answer no longer moves `last_`.
    bool waiting_moves_last_ = false;
};

// One arrival's parts from the entries numbered [from, to) of a whole log.
ArrivalTimeline read_arrival_timeline(const hid::CfuReportLayout& layout, Nanos started,
                                      const TrafficLog& traffic, std::size_t from, std::size_t to,
                                      bool count_streamed);

} // namespace hidcfu::sim
