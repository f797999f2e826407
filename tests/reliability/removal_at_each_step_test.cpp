// Removal at every step of the typical arrival. The worker sees the stop only
// between its branches, so a removal that meets a running branch waits for
// it: after exchange k of the transaction the transaction still runs to its
// end, byte for byte as without the removal; during an initialise step the
// branch finishes and no transaction starts. Either way nothing leaks and
// the images stay valid for as long as the worker reads them (an ASan build
// would see a freed payload read).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/faults.h"
#include "tests/reliability/reliability_fixture.h"

namespace hidcfu::testing {
namespace {

const TraceCheck kWorkerUpdated{{18, 19, 20, 21, 22, 23},
                                {{18, Bytes{}}, {20, Bytes{}}, {23, Bytes{}}}};
const TraceCheck kWorkerStoppedBeforeUpdate{{18, 19, 20, 21, 22, 23},
                                            {{18, Bytes{}}, {23, Bytes{}}}};

// Platform time of the device's last traffic: the end of the transaction.
Nanos last_traffic(const sim::CfuDevice& device) {
    const auto traffic = device.traffic();
    return traffic.empty() ? 0 : traffic.back().time;
}

std::size_t answers(const sim::CfuDevice& device) {
    std::size_t count = 0;
    for (const auto& entry : device.traffic()) {
        count += entry.kind == sim::TrafficKind::input_sent ? 1 : 0;
    }
    return count;
}

class RemovalTest : public ReliabilityTest {};

TEST_F(RemovalTest, AfterEachExchangeTheTransactionEndsFirst) {
    for (const Arrangement arrangement : {Arrangement::directory, Arrangement::package_only}) {
        SCOPED_TRACE(arrangement_name(arrangement));
        arrange(arrangement);
        const ArrivalRun clean = run_arrival(arrangement);
        // Two commands, the offers and their packets, the end of the list.
        const std::size_t exchanges = clean.sent.size();
        ASSERT_EQ(exchanges, 7u);
        std::vector<std::uint8_t> components;
        for (const auto& [component, payload] : clean.judged.payloads) {
            components.push_back(component);
        }

        for (std::size_t k = 1; k <= exchanges; ++k) {
            SCOPED_TRACE("removal after exchange " + std::to_string(k));
            std::size_t answered = 0;
            ArrivalRun run = run_arrival_until(
                arrangement, {},
                [&] {
                    answered = answers(device());
                    return answered >= k;
                },
                ms(2000));
            // Time is polled a millisecond at a time and answers come 2 or 3
            // ms apart, so the removal falls between exchange k and the next.
            EXPECT_EQ(answered, k);
            EXPECT_EQ(run.sent, clean.sent);
            run.judged.must_commit = components;
            run.judged.trace = kWorkerUpdated;
            // The removal came back only once the last exchange was over.
            EXPECT_GE(run.removal_asked + run.judged.removal_took,
                      last_traffic(*run.judged.device));
            EXPECT_TRUE(update_invariants_hold(run.judged));
        }
    }
}

struct InitialiseStep {
    const char* name;
    const char* site; // the call that holds the worker inside the step
    std::uint64_t call;
    std::size_t published; // values the finished branch published
};
void PrintTo(const InitialiseStep& step, std::ostream* out) {
    *out << step.name;
}

const InitialiseStep kInitialiseSteps[] = {
    {"discovery", "HidClass.GetCollectionInformation", 1, 6},
    {"version read", "HidClass.GetFeature", 1, 6},
    // The first file is the package, the second the slot 0 offer.
    {"package load", "CreateFileW", 1, 6},
    {"slot load", "CreateFileW", 2, 6},
};

class RemovalDuringInitialiseTest : public RemovalTest,
                                    public ::testing::WithParamInterface<InitialiseStep> {};

TEST_P(RemovalDuringInitialiseTest, TheBranchEndsAndNoTransactionStarts) {
    const InitialiseStep& step = GetParam();
    arrange(Arrangement::directory);
    constexpr Nanos kHold = 50 * platform::kNanosPerMilli;
    std::atomic<bool> held{false};
    std::atomic<Nanos> released{0};
    ArrivalRun run = run_arrival_until(
        Arrangement::directory,
        [&] {
            platform::faults::on_call(step.site, step.call, [&] {
                held = true;
                platform::sleep_for(kHold);
                released = platform::now();
            });
        },
        [&] { return held.load(); }, ms(2000));
    ASSERT_TRUE(held);
    EXPECT_GE(run.removal_asked + run.judged.removal_took, released.load());
    EXPECT_TRUE(run.sent.empty());
    EXPECT_EQ(run.published.size(), step.published);
    run.judged.trace = kWorkerStoppedBeforeUpdate;
    EXPECT_TRUE(update_invariants_hold(run.judged));
}

INSTANTIATE_TEST_SUITE_P(Steps, RemovalDuringInitialiseTest, ::testing::ValuesIn(kInitialiseSteps),
                         [](const auto& param_info) {
                             std::string name = param_info.param.name;
                             std::erase(name, ' ');
                             return name;
                         });

} // namespace
} // namespace hidcfu::testing
