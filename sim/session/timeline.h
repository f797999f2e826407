// Where a run's time went, device by device: the phases of each arrival read
// from the device's traffic log and the session's own marks, written as a
// trace-event file (the Trace Event Format that Perfetto's UI and
// chrome://tracing open) and summed up for a one-line chart per device.
//
// Each device is one track (a process of its own, named for the device) with
// a span per arrival, and inside it, in the order they happened: discovery
// (arrival to the version read: device add and the HID discovery), the
// version query, every offer exchange (an offer or an offer-list command to
// its answer), the content stream (first packet to last answer) with a
// counter of the bytes the device took, and the wait for the reset (the last
// answer to the device leaving). A device that resets arrives again as the
// next arrival span. The driver's trace events are instant events on the
// track of the device whose worker sent them, the others on a "driver" track.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/session/arrival_timeline.h"
#include "sim/session/session.h"

namespace hidcfu::sim {

struct DeviceTimeline {
    std::vector<TimelineSpan> spans; // in order of start, each arrival before its parts
    // (time, data bytes the device has taken so far) at each content answer.
    std::vector<std::pair<Nanos, std::uint64_t>> streamed;
};

DeviceTimeline device_timeline(const DeviceResult& device);

// The whole run as one Trace Event Format document.
std::string timeline_json(const SessionResult& result);

// Time spent in each phase but the arrival itself, summed over arrivals.
struct PhaseTotals {
    Nanos discovery = 0;
    Nanos versions = 0;
    Nanos offers = 0;
    Nanos stream = 0;
    Nanos reset = 0;
};
PhaseTotals phase_totals(const DeviceTimeline& timeline);

} // namespace hidcfu::sim
