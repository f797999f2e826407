// Answers that land exactly on a read's time-out, anywhere in a whole update.
// In virtual time an answer due at the very instant a read gives up is
// always delivered first, so the race between the answer's completion and
// the read's cancel is met on purpose, run after run: an answer due at the
// deadline (or a nanosecond before) is the read's answer and the update goes
// on as if it were only slow; one due a nanosecond after it is too late, the
// read gives up at exactly its time-out, and what the late answer does later
// never breaks a byte of the flash.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/update_fixture.h"
#include "tests/stress/stress_support.h"
#include "tests/support/update_invariants.h"

namespace hidcfu::testing {
namespace {

constexpr int kSeededRounds = 16;
constexpr int kRemovalRounds = 24;
constexpr Nanos kTimeout = ms(kExchangeTimeoutMs);

const std::vector<formats::PayloadRecord> kMainRecords{
    record(0x00008000, 52, 0x11), record(0x00008034, 52, 0x52), record(0x00008068, 17, 0x93)};
const std::vector<formats::PayloadRecord> kRadioRecords{record(0x00004000, 45, 0x21)};

// The reads of the update in order, with the report each answers, the fault
// channel and index that reach its answer, and the answer's usual latency.
struct Read {
    std::string answers;
    sim::FaultChannel channel;
    std::uint32_t index;
    Nanos latency;
};

std::vector<Read> update_reads() {
    const Nanos offer = ms(kOfferLatencyMs);
    const Nanos content = ms(kContentLatencyMs);
    constexpr auto exchange = sim::FaultChannel::exchange;
    constexpr auto packet = sim::FaultChannel::packet;
    std::vector<Read> reads{{"command 0", exchange, 0, offer},
                            {"command 1", exchange, 1, offer},
                            {"offer 10 v01000006", exchange, 2, offer}};
    std::uint32_t packets = 0;
    for (std::size_t i = 0; i < kMainRecords.size(); ++i) {
        reads.push_back({"packet " + std::to_string(i + 1), packet, packets++, content});
    }
    reads.push_back({"offer 20 v02000003", exchange, 3, offer});
    for (std::size_t i = 0; i < kRadioRecords.size(); ++i) {
        reads.push_back({"packet " + std::to_string(i + 1), packet, packets++, content});
    }
    reads.push_back({"command 2", exchange, 4, offer});
    return reads;
}

// Which reads get their answer late, and by how long in all.
struct LateAnswers {
    std::vector<std::optional<Nanos>> delays; // one per read; none: usual latency
    bool any_too_late() const {
        for (const auto& delay : delays) {
            if (delay && *delay > kTimeout) {
                return true;
            }
        }
        return false;
    }
};

std::string describe(const LateAnswers& late, const std::vector<Read>& reads) {
    std::string text;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (late.delays[i]) {
            text += reads[i].answers + " answered at the time-out " +
                    std::to_string(*late.delays[i] - kTimeout) + " ns; ";
        }
    }
    return text;
}

class TimeoutRaceTest : public UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        write_slot(0, offer_image(kMainComponent, kMainOffered), payload_image(kMainRecords));
        write_slot(1, offer_image(kRadioComponent, kRadioOffered), payload_image(kRadioRecords));
    }

    // One whole update with these answers late, judged.
    void update_with(const LateAnswers& late);
};

void TimeoutRaceTest::update_with(const LateAnswers& late) {
    const auto reads = update_reads();
    sim::DeviceConfig config = headset();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (late.delays[i]) {
            sim::Fault fault;
            fault.channel = reads[i].channel;
            fault.index = reads[i].index;
            fault.kind = sim::FaultKind::late;
            fault.delay = *late.delays[i];
            config.faults.push_back(fault);
        }
    }
    sim::CfuDevice& model = make_device(config);
    UpdateRun run = begin_update_run(model);
    const std::size_t events_before = trace_events().size();
    Arrival& arrival = arrive();
    ASSERT_TRUE(run_until([&] { return offer_list_closed(); }, ms(120'000), ms(100)));
    // Past the last read's time-out, so the worker is idle at the removal.
    run_for(kTimeout + ms(10));

    std::vector<Nanos> sent_at;
    for (const auto& entry : model.traffic()) {
        if (entry.kind == sim::TrafficKind::output_received) {
            sent_at.push_back(entry.time);
        }
    }
    ASSERT_FALSE(sent_at.empty());
    // Each report leaves when the answer to the one before came, or when the
    // read of that answer gave up: up to the first answer that came too
    // late, the times follow from the delays alone, to the nanosecond.
    const auto sent = sent_reports();
    Nanos expected = sent_at.front();
    for (std::size_t i = 0; i < reads.size() && i < sent_at.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "read " << i << " (" << reads[i].answers << ")");
        EXPECT_EQ(sent_at[i], expected);
        EXPECT_EQ(sent[i].what, reads[i].answers);
        const Nanos delay = late.delays[i].value_or(reads[i].latency);
        if (delay > kTimeout) {
            // Too late by a nanosecond: the read gave up at its time-out and
            // the next report left at that very instant. After the last
            // read only the prompt removal below shows it gave up.
            if (i + 1 < reads.size()) {
                ASSERT_GT(sent_at.size(), i + 1);
                EXPECT_EQ(sent_at[i + 1], sent_at[i] + kTimeout);
            }
            break;
        }
        expected += delay;
    }

    run.payloads = {{kMainComponent, flash_of_records(kMainRecords)},
                    {kRadioComponent, flash_of_records(kRadioRecords)}};
    InvariantLimits limits;
    if (!late.any_too_late()) {
        // Every answer was taken: the update went through, only slower.
        EXPECT_EQ(sent.size(), reads.size());
        run.must_commit = {kMainComponent, kRadioComponent};
    } else {
        // A read that gave up moves the host on while the late answer is on
        // its way; the device may see a conversation broken off.
        limits.protocol_errors_allowed = true;
    }
    const Nanos asked = platform::now();
    leave(arrival);
    run.removal_took = platform::now() - asked;
    const auto logged = trace_events();
    run.events.assign(logged.begin() + static_cast<std::ptrdiff_t>(events_before), logged.end());
    run.trace = stress::removal_trace();
    EXPECT_TRUE(update_invariants_hold(run, limits));
}

// Every read of the update, one at a time, answered exactly at its
// time-out, a nanosecond before it and a nanosecond after it.
TEST_F(TimeoutRaceTest, EachReadAnsweredAtItsTimeOut) {
    const auto reads = update_reads();
    const Nanos offsets[] = {0, -1, 1};
    for (int repeat = stress::repeat_count(); repeat > 0; --repeat) {
        for (const Nanos offset : offsets) {
            for (std::size_t i = 0; i < reads.size(); ++i) {
                LateAnswers late{std::vector<std::optional<Nanos>>(reads.size())};
                late.delays[i] = kTimeout + offset;
                SCOPED_TRACE(describe(late, reads));
                update_with(late);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

// Several reads of one update answered around their time-outs, drawn from
// a seed: a read that gave up is followed by one that takes a late answer.
TEST_F(TimeoutRaceTest, SeededReadsAnsweredAtTheirTimeOuts) {
    const auto reads = update_reads();
    for (const std::uint64_t seed : stress::round_seeds(kSeededRounds)) {
        std::mt19937_64 random(seed);
        LateAnswers late{std::vector<std::optional<Nanos>>(reads.size())};
        const bool only_in_time = random() % 2 == 0;
        for (auto& delay : late.delays) {
            if (random() % 3 == 0) {
                const Nanos offset = static_cast<Nanos>(random() % 3) - (only_in_time ? 2 : 1);
                delay = kTimeout + offset;
            }
        }
        SCOPED_TRACE(stress::replay_note(seed) + ": " + describe(late, reads));
        update_with(late);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// The removal comes at the very instant a read's late answer is due and its
// time-out expires, a nanosecond either side of it too, orderly or with the
// stack below stopped first, so that the class driver's stop, the answer's
// delivery and the read's cancel all fall on one instant. However they
// interleave, cleanup completes, nothing is left behind, and the flash holds
// nothing or exactly the payload; an orderly removal that meets the update
// still lets it go through.
TEST_F(TimeoutRaceTest, RemovalAtTheInstantAReadTimesOut) {
    const auto reads = update_reads();
    const std::vector<Nanos> sent_at = [&] {
        // Each report leaves when the answer to the one before came.
        std::vector<Nanos> times{ms(kTransactionStartMs)};
        for (const auto& read : reads) {
            times.push_back(times.back() + read.latency);
        }
        return times;
    }();
    for (const std::uint64_t seed : stress::round_seeds(kRemovalRounds)) {
        std::mt19937_64 random(seed);
        const std::size_t late_read = random() % reads.size();
        const Nanos answer_offset = static_cast<Nanos>(random() % 3) - 1;
        const Nanos removal_offset = static_cast<Nanos>(random() % 3) - 1;
        const bool stack_first = random() % 2 == 0;
        LateAnswers late{std::vector<std::optional<Nanos>>(reads.size())};
        late.delays[late_read] = kTimeout + answer_offset;
        const Nanos removal_at = sent_at[late_read] + kTimeout + removal_offset;
        SCOPED_TRACE(stress::replay_note(seed) + ": " + describe(late, reads) + "removal at " +
                     std::to_string(removal_at) + " ns" +
                     (stack_first ? ", stack below gone first" : ""));

        sim::DeviceConfig config = headset();
        sim::Fault fault;
        fault.channel = reads[late_read].channel;
        fault.index = reads[late_read].index;
        fault.kind = sim::FaultKind::late;
        fault.delay = *late.delays[late_read];
        config.faults.push_back(fault);
        sim::CfuDevice& model = make_device(config);
        UpdateRun run = begin_update_run(model);
        const std::size_t events_before = trace_events().size();
        Arrival& arrival = arrive();
        ASSERT_TRUE(arrival.present);
        const Nanos arrived = platform::now();

        platform::sleep_until(arrived + removal_at);
        const Nanos asked = platform::now();
        if (stack_first) {
            arrival.class_driver->stop();
        }
        EXPECT_TRUE(host().remove_device(arrival.id));
        run.removal_took = platform::now() - asked;
        arrival.class_driver->stop();
        arrival.present = false;

        // The aim was true: the late read's report left when the schedule
        // said, so the removal fell on its time-out.
        std::vector<Nanos> outputs;
        for (const auto& entry : model.traffic()) {
            if (entry.kind == sim::TrafficKind::output_received) {
                outputs.push_back(entry.time - arrived);
            }
        }
        ASSERT_GT(outputs.size(), late_read);
        EXPECT_EQ(outputs[late_read], sent_at[late_read]);

        run.payloads = {{kMainComponent, flash_of_records(kMainRecords)},
                        {kRadioComponent, flash_of_records(kRadioRecords)}};
        InvariantLimits limits;
        // With the stack gone, every read left runs into its time-out.
        limits.removal_limit = static_cast<Nanos>(reads.size() + 1) * kTimeout;
        if (!stack_first && !late.any_too_late()) {
            run.must_commit = {kMainComponent, kRadioComponent};
        } else {
            limits.protocol_errors_allowed = late.any_too_late();
        }
        const auto logged = trace_events();
        run.events.assign(logged.begin() + static_cast<std::ptrdiff_t>(events_before),
                          logged.end());
        run.trace = stress::removal_trace();
        EXPECT_TRUE(update_invariants_hold(run, limits));
        if (HasFatalFailure()) {
            return;
        }
    }
}

} // namespace
} // namespace hidcfu::testing
