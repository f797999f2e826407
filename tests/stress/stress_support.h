// What the stress tests share: how many rounds a run makes and which seeds
// drive them, the trace every removal must leave, and a lower device that
// counts what reaches the class driver from the stack above. Each round is
// judged by the update invariants (tests/support/update_invariants.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wdf/lower_device.h"
#include "tests/support/update_invariants.h"

namespace hidcfu::testing::stress {

// HIDCFU_STRESS_REPEAT: how many times a test makes its rounds (1 unless set).
inline constexpr char kRepeatVariable[] = "HIDCFU_STRESS_REPEAT";
// HIDCFU_STRESS_SEED: replays the one round this seed drove.
inline constexpr char kSeedVariable[] = "HIDCFU_STRESS_SEED";

// The seeds of a run: the one to replay when HIDCFU_STRESS_SEED is set, or
// `rounds` × HIDCFU_STRESS_REPEAT fresh ones. A variable that is not a
// number fails the test, naming it, and gives no seeds.
std::vector<std::uint64_t> round_seeds(int rounds);
// How many times to make a fixed set of rounds (HIDCFU_STRESS_REPEAT).
int repeat_count();

// "seed 123 (HIDCFU_STRESS_SEED=123 replays it)", for SCOPED_TRACE.
std::string replay_note(std::uint64_t seed);

// Removal, whenever it comes: cleanup begins, the worker sees its stop, and
// only then does cleanup end.
TraceCheck removal_trace();

// Sits between the filter and the class driver and keeps every request that
// comes down, so that a test can tell what the filter forwarded (everything
// but what the worker sends on its own open: the one that carries the
// descriptor read or the output reports, which the tests never send from
// above, or a collection information request on a file that is not the
// stack's) from what it sent itself. Requests pass on unchanged.
class ForwardCounter final : public wdf::LowerDevice {
public:
    explicit ForwardCounter(std::shared_ptr<wdf::LowerDevice> below);

    NTSTATUS open(wdf::FileId file) override;
    void close(wdf::FileId file) override;
    void dispatch(std::shared_ptr<wdf::IoRequest> request) override;

    // How many forwarded requests of each kind came down; the key is the
    // control code, or "read".
    std::map<std::string, std::size_t> forwarded() const;
    // Forwarded requests not completed yet.
    std::size_t forwarded_pending() const;
    // Lets go of the requests it keeps, before the host that made them goes.
    void forget();

private:
    std::shared_ptr<wdf::LowerDevice> below_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<wdf::IoRequest>> seen_;
    // The host opens the stack's file before the driver's device add runs,
    // so it is the first open this device sees.
    std::optional<wdf::FileId> stack_file_;

    // Caller holds mutex_.
    std::vector<const wdf::IoRequest*> forwarded_locked() const;
};

// The key ForwardCounter gives a request of this kind.
std::string request_kind(wdf::IoType type, ULONG ioctl_code);

} // namespace hidcfu::testing::stress
