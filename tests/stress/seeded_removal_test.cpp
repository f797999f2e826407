// The device leaves at a seeded point of a whole update, in one of three
// ways: the framework removes it while the stack below stays up (an orderly
// removal), the stack below goes first and the framework removes the device
// after (the device was pulled out), or the device model vanishes on a
// report of its own. Wherever it lands, cleanup completes after the running
// branch, nothing is left behind, no request stays pending, and the flash
// holds either what it held or exactly the payload. A second device that
// updates beside the one that leaves goes on as if nothing had happened.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/update_fixture.h"
#include "tests/stress/stress_support.h"
#include "tests/support/update_invariants.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

constexpr int kRounds = 48;
constexpr int kPairRounds = 12;

const std::vector<formats::PayloadRecord> kMainRecords{
    record(0x00008000, 52, 0x11), record(0x00008034, 52, 0x52), record(0x00008068, 40, 0x93),
    record(0x00008090, 52, 0x35)};
const std::vector<formats::PayloadRecord> kRadioRecords{record(0x00004000, 10, 0x21),
                                                        record(0x0000400A, 52, 0x44)};

// The whole update without faults ends a few tens of milliseconds after the
// worker's pause; removals are drawn from before the pause to past the end,
// most of them from the initialise branch and the transaction, where the
// worker is busy: from the end of the pause to the end of the update.
constexpr Nanos kRemovalWindow = ms(140);
constexpr Nanos kBusyFrom = ms(100);
constexpr Nanos kBusyUntil = ms(130);
// A removal that meets a branch waits for it: at worst every exchange left
// runs into its read time-out, and one of them into a stalled send as well.
constexpr Nanos kRemovalLimit = ms(14 * kExchangeTimeoutMs);

enum class Leaving { orderly, stack_first, device_vanishes };

const char* leaving_name(Leaving leaving) {
    switch (leaving) {
    case Leaving::orderly:
        return "orderly removal";
    case Leaving::stack_first:
        return "stack below gone first";
    case Leaving::device_vanishes:
        return "device vanishes";
    }
    return "?";
}

// The faults a round draws, under the names scenario files give them.
const char* fault_name(sim::FaultKind kind) {
    switch (kind) {
    case sim::FaultKind::late:
        return "late";
    case sim::FaultKind::no_answer:
        return "no_answer";
    case sim::FaultKind::stall:
        return "stall";
    case sim::FaultKind::surprise_removal:
        return "surprise_removal";
    default:
        return "other fault";
    }
}

// One round, drawn whole from its seed.
struct RemovalPlan {
    Leaving leaving = Leaving::orderly;
    Nanos at = 0; // from the arrival; orderly and stack-first only
    std::vector<sim::Fault> faults;
    std::string describe() const {
        std::string text = leaving_name(leaving);
        if (leaving != Leaving::device_vanishes) {
            text += " at " + std::to_string(at) + " ns";
        }
        for (const auto& fault : faults) {
            text += std::string(", ") + fault_name(fault.kind) + " on " +
                    (fault.channel == sim::FaultChannel::packet ? "packet " : "exchange ") +
                    std::to_string(fault.index);
            if (fault.delay != 0) {
                text += " by " + std::to_string(fault.delay) + " ns";
            }
        }
        return text;
    }
};

RemovalPlan plan_from(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    auto pick = [&](std::uint64_t below) {
        return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(random);
    };
    RemovalPlan plan;
    plan.leaving = static_cast<Leaving>(pick(3));
    // Half the removals land on a whole millisecond, where the device's
    // answers and the worker's sends fall; the others anywhere between.
    plan.at = pick(4) == 0 ? static_cast<Nanos>(pick(static_cast<std::uint64_t>(kRemovalWindow)))
                           : kBusyFrom + static_cast<Nanos>(pick(
                                             static_cast<std::uint64_t>(kBusyUntil - kBusyFrom)));
    if (pick(2) == 0) {
        plan.at -= plan.at % platform::kNanosPerMilli;
    }
    if (plan.leaving == Leaving::device_vanishes) {
        sim::Fault vanish;
        vanish.kind = sim::FaultKind::surprise_removal;
        vanish.channel = pick(2) == 0 ? sim::FaultChannel::exchange : sim::FaultChannel::packet;
        vanish.index =
            static_cast<std::uint32_t>(pick(vanish.channel == sim::FaultChannel::exchange ? 5 : 6));
        plan.faults.push_back(vanish);
    } else if (pick(3) == 0) {
        // Now and then the removal meets an exchange that takes long: an
        // answer near or past the read's time-out, or a send the device holds.
        sim::Fault slow;
        slow.channel = pick(2) == 0 ? sim::FaultChannel::exchange : sim::FaultChannel::packet;
        slow.index =
            static_cast<std::uint32_t>(pick(slow.channel == sim::FaultChannel::exchange ? 5 : 6));
        const sim::FaultKind kinds[] = {sim::FaultKind::late, sim::FaultKind::no_answer,
                                        sim::FaultKind::stall};
        slow.kind = kinds[pick(3)];
        slow.delay =
            static_cast<Nanos>(pick(static_cast<std::uint64_t>(ms(2 * kExchangeTimeoutMs))));
        plan.faults.push_back(slow);
        // Let the removal fall inside the long exchange as often as before it.
        plan.at += static_cast<Nanos>(pick(static_cast<std::uint64_t>(slow.delay + 1)));
    }
    return plan;
}

class SeededRemovalTest : public UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        write_slot(0, offer_image(kMainComponent, kMainOffered), payload_image(kMainRecords));
        write_slot(1, offer_image(kRadioComponent, kRadioOffered), payload_image(kRadioRecords));
    }

    // Where in the update the removal was asked for.
    enum class Moment { before_update, during_update, after_update };
    Moment remove_by(const RemovalPlan& plan);
};

SeededRemovalTest::Moment SeededRemovalTest::remove_by(const RemovalPlan& plan) {
    sim::DeviceConfig config = headset();
    config.faults = plan.faults;
    std::atomic<bool> vanished{false};
    sim::DeviceEvents events;
    events.surprise_removal = [&vanished] { vanished = true; };
    sim::CfuDevice& model = make_device(config, events);
    UpdateRun run = begin_update_run(model);
    const std::size_t events_before = trace_events().size();

    Arrival& arrival = arrive();
    EXPECT_TRUE(arrival.present);
    if (!arrival.present) {
        return Moment::before_update;
    }
    const Nanos arrived = platform::now();
    Nanos asked = 0;
    switch (plan.leaving) {
    case Leaving::orderly:
        platform::sleep_until(arrived + plan.at);
        asked = platform::now();
        EXPECT_TRUE(host().remove_device(arrival.id));
        run.removal_took = platform::now() - asked;
        arrival.class_driver->stop();
        break;
    case Leaving::stack_first:
        platform::sleep_until(arrived + plan.at);
        asked = platform::now();
        arrival.class_driver->stop();
        EXPECT_TRUE(host().remove_device(arrival.id));
        run.removal_took = platform::now() - asked;
        break;
    case Leaving::device_vanishes:
        // The host learns of it from the device, and removes it as the
        // session does; a fault on a report the update never sends leaves
        // the device in place until the update is over.
        run_until([&] { return vanished.load() || offer_list_closed(); }, ms(60000));
        asked = platform::now();
        EXPECT_TRUE(host().remove_device(arrival.id));
        run.removal_took = platform::now() - asked;
        arrival.class_driver->stop();
        break;
    }
    arrival.present = false;

    run.payloads = {{kMainComponent, flash_of_records(kMainRecords)},
                    {kRadioComponent, flash_of_records(kRadioRecords)}};
    const auto sent = sent_reports();
    Moment moment = Moment::before_update;
    Nanos last_traffic = 0;
    for (const auto& entry : model.traffic()) {
        last_traffic = entry.time;
        if (entry.kind == sim::TrafficKind::output_received && entry.time <= asked) {
            moment = describe_output(entry.report) == "command 2" ? Moment::after_update
                                                                  : Moment::during_update;
        }
    }
    // A removal that meets the transaction comes back only once the
    // transaction is over: cleanup waits for the running branch.
    if (plan.leaving == Leaving::orderly && moment == Moment::during_update) {
        EXPECT_GE(asked + run.removal_took, last_traffic);
    }
    // Without a fault, an orderly removal lets the running branch finish:
    // once the first offer command left, the whole update goes through; a
    // removal before it stops the worker before any transaction.
    if (plan.leaving == Leaving::orderly && plan.faults.empty() && !sent.empty()) {
        run.must_commit = {kMainComponent, kRadioComponent};
        EXPECT_EQ(sent.back().what, "command 2");
    }
    const auto logged = trace_events();
    run.events.assign(logged.begin() + static_cast<std::ptrdiff_t>(events_before), logged.end());
    run.trace = stress::removal_trace();
    InvariantLimits limits;
    limits.removal_limit = kRemovalLimit;
    // A device that lost an answer or went away mid-stream may see the host
    // move on in the middle of a conversation; without faults it never does.
    limits.protocol_errors_allowed = !plan.faults.empty();
    EXPECT_TRUE(update_invariants_hold(run, limits));
    return moment;
}

TEST_F(SeededRemovalTest, RemovalAtSeededPointsOfAWholeUpdate) {
    std::map<Moment, int> moments;
    for (const std::uint64_t seed : stress::round_seeds(kRounds)) {
        const RemovalPlan plan = plan_from(seed);
        SCOPED_TRACE(stress::replay_note(seed) + ": " + plan.describe());
        ++moments[remove_by(plan)];
        if (HasFatalFailure()) {
            return;
        }
    }
    std::printf("seeded removal: %d before the update, %d during it, %d after it\n",
                moments[Moment::before_update], moments[Moment::during_update],
                moments[Moment::after_update]);
}

// Two headsets update side by side from one image directory, and one of them
// leaves at a seeded point, orderly or pulled out. The other's update runs
// on undisturbed: every report at the time its own device's answers set,
// both images committed, and nothing of either device left behind.
TEST_F(SeededRemovalTest, OtherDeviceUpdatesOnWhileOneLeaves) {
    const std::string other_instance = "HID\\VID_1209&PID_0006&MI_03\\7&5d6e7f&0&0001";
    for (const std::uint64_t seed : stress::round_seeds(kPairRounds)) {
        std::mt19937_64 random(seed);
        const Nanos at =
            kBusyFrom + std::uniform_int_distribution<Nanos>(0, kBusyUntil - kBusyFrom)(random);
        const bool stack_first = random() % 2 == 0;
        SCOPED_TRACE(stress::replay_note(seed) + ": removal at " + std::to_string(at) + " ns" +
                     (stack_first ? ", stack below gone first" : ""));

        sim::CfuDevice& leaving = make_device(headset());
        auto staying = std::make_shared<sim::CfuDevice>(headset());
        UpdateRun left = begin_update_run(leaving);
        UpdateRun stayed = begin_update_run(*staying);
        const std::size_t events_before = trace_events().size();

        Arrival& arrival = arrive();
        ASSERT_TRUE(arrival.present);
        auto staying_driver = std::make_shared<hid::ClassDriver>(staying);
        ASSERT_EQ(staying_driver->start(), STATUS_SUCCESS);
        wdf::DeviceSetup setup = device_setup(staying_driver, image_directory());
        setup.instance_id = other_instance;
        const auto added = host().add_device(setup);
        ASSERT_EQ(added.status, STATUS_SUCCESS);
        const Nanos arrived = platform::now();

        platform::sleep_until(arrived + at);
        Nanos asked = platform::now();
        if (stack_first) {
            arrival.class_driver->stop();
        }
        EXPECT_TRUE(host().remove_device(arrival.id));
        left.removal_took = platform::now() - asked;
        arrival.class_driver->stop();
        arrival.present = false;

        ASSERT_TRUE(run_until(
            [&] {
                const auto sent = sent_reports(*staying);
                return !sent.empty() && sent.back().what == "command 2";
            },
            ms(10000)));
        run_for(ms(10));
        asked = platform::now();
        EXPECT_TRUE(host().remove_device(added.device));
        stayed.removal_took = platform::now() - asked;
        staying_driver->stop();

        // Each report of the device that stayed left as the answer to the
        // one before came: 2 ms after an offer-channel report, 3 ms after
        // a packet, from the end of the worker's pause.
        const auto sent = sent_reports(*staying);
        ASSERT_FALSE(sent.empty());
        std::int64_t expected = arrived / platform::kNanosPerMilli + kTransactionStartMs;
        for (const auto& report : sent) {
            EXPECT_EQ(report.at_ms, expected) << report.what;
            expected += report.what.rfind("packet", 0) == 0 ? kContentLatencyMs : kOfferLatencyMs;
        }
        EXPECT_EQ(sent.size(), 3 + kMainRecords.size() + 1 + kRadioRecords.size() + 1);

        const std::map<std::uint8_t, sim::FlashImage> payloads{
            {kMainComponent, flash_of_records(kMainRecords)},
            {kRadioComponent, flash_of_records(kRadioRecords)}};
        const auto logged = trace_events();
        for (UpdateRun* run : {&left, &stayed}) {
            run->payloads = payloads;
        }
        stayed.must_commit = {kMainComponent, kRadioComponent};
        // Both cleanups, each after its own worker stopped.
        stayed.events.assign(logged.begin() + static_cast<std::ptrdiff_t>(events_before),
                             logged.end());
        stayed.trace = TraceCheck{{TRACE_CLEANUP_BEGIN, TRACE_CLEANUP_END},
                                  {{TRACE_CLEANUP_BEGIN},
                                   {TRACE_CLEANUP_END},
                                   {TRACE_CLEANUP_BEGIN},
                                   {TRACE_CLEANUP_END}}};
        InvariantLimits limits;
        limits.removal_limit = ms(14 * kExchangeTimeoutMs);
        EXPECT_TRUE(update_invariants_hold(left, limits));
        EXPECT_TRUE(update_invariants_hold(stayed, limits));
        if (HasFatalFailure()) {
            return;
        }
    }
}

} // namespace
} // namespace hidcfu::testing
