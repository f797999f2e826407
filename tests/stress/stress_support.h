// What the stress tests share: how many rounds a run makes and which seeds
// drive them, a census of what the driver holds so that each round can show
// it left nothing behind, and a lower device that counts what reaches the
// class driver from the stack above.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wdf/host.h"
#include "platform/wdf/lower_device.h"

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

// What the driver holds at one moment: heap blocks, handles, framework
// objects and threads of its own.
struct Census {
    std::uint64_t heap_mark = 0;
    std::uint64_t newest_handle = 0;
    std::size_t objects = 0;
};
Census take_census(const wdf::Host& host);
// Whether everything the driver took since `before` is back: no heap block,
// handle, framework object or thread more, and no verifier finding. Says
// what is left when it is not.
::testing::AssertionResult NothingLeftSince(const Census& before, const wdf::Host& host);

// Sits between the filter and the class driver and keeps every request that
// comes down, so that a test can tell what the filter forwarded (everything
// but what the worker sends on its own open, the one that carries output
// reports) from what it sent itself. Requests pass on unchanged.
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

    // Caller holds mutex_.
    std::vector<const wdf::IoRequest*> forwarded_locked() const;
};

// The key ForwardCounter gives a request of this kind.
std::string request_kind(wdf::IoType type, ULONG ioctl_code);

} // namespace hidcfu::testing::stress
