// What must hold after any update run, whatever went wrong inside it: a
// failed allocation, a lost report, a removal in the middle of a stream. The
// sweep, the removal tests and the swarm runs all judge their runs with this
// one checker, so a run that "passes" means the same thing everywhere.
//
// Use:
//   UpdateRun run = begin_update_run(device);    // before the arrival
//   ... arrive, let time run, remove the device ...
//   run.removal_took = returned - asked;         // platform time of removal
//   run.payloads[0x10] = sim::payload_flash(payload_file).image;
//   EXPECT_TRUE(update_invariants_hold(run));
//
// The checker judges the device model and the platform's books only; it
// never looks inside the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/etw/session.h"
#include "platform/win32/clock.h"
#include "sim/cfu_device.h"
#include "sim/flash.h"
#include "sim/payload_flash.h"

namespace hidcfu::testing {

// One trace event as a run expects it: its number and, when given, the bytes
// of its arguments back to back (a status as 4 little-endian bytes, a slot
// as 4 bytes, a text as UTF-16 with its terminator).
struct ExpectedEvent {
    std::uint16_t number = 0;
    std::optional<std::vector<std::uint8_t>> arguments;
    bool operator==(const ExpectedEvent&) const = default;
};

// The trace a run must leave: of the events whose numbers are `watched`,
// exactly `expected`, in order. Events of other numbers are not judged, so
// a check can follow one thread's events while another's interleave.
struct TraceCheck {
    std::vector<std::uint16_t> watched;
    std::vector<ExpectedEvent> expected;
};

// A run under judgement. `begin_update_run` fills the marks; the caller
// fills the rest once the device has been removed.
struct UpdateRun {
    const sim::CfuDevice* device = nullptr;
    // Each component's committed flash before the arrival (absent: none).
    std::map<std::uint8_t, std::optional<sim::FlashImage>> flash_before;
    // What the host may commit to each component: each record's bytes of the
    // payload it was given at that record's own address, as the payload file
    // states them (`sim::payload_flash`). A component not named here must
    // keep its flash untouched.
    std::map<std::uint8_t, sim::FlashImage> payloads;
    // Components whose flash must hold their payload at the end (a run that
    // nothing disturbed).
    std::vector<std::uint8_t> must_commit;
    // Platform time from the removal's start to its return; negative while
    // the device has not been removed, which fails the check.
    platform::Nanos removal_took = -1;
    // Points in the platform's books taken before the arrival, so the check
    // sees only what this run left behind.
    std::uint64_t heap_mark = 0;
    std::size_t handles_before = 0;
    // Handles of this serial on were opened during the run.
    std::uint64_t handle_mark = 0;
    // The run's trace and what it must show, when the run has an opinion.
    std::vector<etw::TraceEvent> events;
    std::optional<TraceCheck> trace;
};

struct InvariantLimits {
    // How long a removal may take. A removal that meets a running branch
    // waits for it, so runs that remove mid-transaction raise this.
    platform::Nanos removal_limit = 100 * platform::kNanosPerMilli;
    // Whether the device may have noted a protocol error. A host that loses
    // a report on purpose can leave the device mid-conversation, which the
    // device notes; a run without faults must leave none.
    bool protocol_errors_allowed = false;
};

// The committed flash of each component of the device, as it is now.
std::map<std::uint8_t, std::optional<sim::FlashImage>> flash_of(const sim::CfuDevice& device);

// Takes the marks of a run that is about to start on `device`; the verifier's
// findings are cleared, so the check sees only this run's.
UpdateRun begin_update_run(const sim::CfuDevice& device);

// Every invariant at once; the failure message names each one broken:
// - the verifier has no finding (leak, double completion, pending request,
//   misuse) and no driver heap block, handle or worker thread outlived the
//   device's removal;
// - the removal came back within the limit;
// - each component's flash is untouched or holds exactly its payload, and
//   the components of `must_commit` hold it;
// - the device noted no protocol error (unless allowed);
// - the trace matches `trace` when one is given.
::testing::AssertionResult update_invariants_hold(const UpdateRun& run,
                                                  const InvariantLimits& limits = {});

// The trace check alone, for tests that judge events without a whole run.
::testing::AssertionResult trace_matches(const std::vector<etw::TraceEvent>& events,
                                         const TraceCheck& check);

// Short text of an expected or logged event: "21(0xC0000001)".
std::string describe(const ExpectedEvent& event);

} // namespace hidcfu::testing
