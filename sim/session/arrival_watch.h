// What a session reads to know that an arrival is over: the worker's own
// trace events, which name its thread at its start and tell when its
// initialise sequence stopped, and the device's traffic, which shows the
// answer to the end of the offer list. Shared by the simulated session and
// the one over hidraw, whose arrivals end the same ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/etw/session.h"
#include "platform/hid/descriptor_builder.h"
#include "platform/win32/clock.h"
#include "sim/cfu_device.h"

namespace hidcfu::sim {

// A session's logger takes every event of the driver's provider.
inline constexpr ULONG kAllTraceFlags = 0xFFFFFFFF;
// How often a session looks at its devices, in platform time.
inline constexpr Nanos kPollInterval = 10 * platform::kNanosPerMilli;
// How long a device add may take to show its worker's start.
inline constexpr Nanos kWorkerStartPatience = 2000 * platform::kNanosPerMilli;
// How long an arrival may go without any report before it counts as over:
// far past one exchange's two 5 s time-outs.
inline constexpr Nanos kQuietLimit = 60LL * 1000 * platform::kNanosPerMilli;
// Arrivals of one device, resets included, before a session stops bringing
// it back.
inline constexpr std::uint32_t kMaxArrivals = 4;

struct WorkerStart {
    std::uint32_t thread = 0;
    std::size_t event = 0; // its index among the events
};

// The worker's start event at or after `from`: the worker names its thread
// there, so its later events can be told apart from other workers'.
std::optional<WorkerStart> find_worker_start(const std::vector<etw::TraceEvent>& events,
                                             std::size_t from);

struct WorkerStop {
    std::uint16_t event = 0; // discovery failed, or no slot loaded
    std::uint32_t status = 0;
};

// The event of the worker on `thread`, after its start, with which it
// stopped its initialise sequence; none while it goes on.
std::optional<WorkerStop> find_worker_stop(const std::vector<etw::TraceEvent>& events,
                                           const WorkerStart& start);

// Why an arrival whose worker stopped so ended without an update.
std::string discovery_problem(std::uint32_t status);
std::string no_slot_problem(const std::string& image_directory);
std::string quiet_problem();

// Takes the next entry of the device's traffic: true when it is the answer
// to the end of the offer list, which ends the arrival's transaction.
bool answers_end_of_offer_list(const TrafficEntry& entry, const hid::CfuReportLayout& layout,
                               bool& end_of_list);

} // namespace hidcfu::sim
