// The device's traffic log: reports held compactly, numbered over the whole
// log, and let go of once read without disturbing what is still held or
// what a reader copied out.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "sim/traffic_log.h"

namespace hidcfu::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Report `n` of a log under test: its own length and bytes, so a mix-up of
// two reports' bytes or lengths shows. Every 50th is larger than a block.
Bytes report_of(std::size_t n) {
    const std::size_t size = n % 50 == 49 ? 20000 : 1 + n % 61;
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(n * 7 + i);
    }
    return bytes;
}

TrafficKind kind_of(std::size_t n) {
    return static_cast<TrafficKind>(n % 4);
}

void log_entries(TrafficLog& log, std::size_t from, std::size_t to) {
    for (std::size_t n = from; n < to; ++n) {
        const Bytes report = report_of(n);
        const auto time = static_cast<Nanos>(1000 * n);
        log.append(
            {time, kind_of(n), report, kind_of(n) == TrafficKind::feature_sent ? time - 7 : 0});
    }
}

// Entries numbered [from, to) are the ones of `log_entries`, at positions
// from `first` on.
void expect_entries(const TrafficLog& log, std::size_t first, std::size_t from, std::size_t to) {
    ASSERT_EQ(log.end_number() - log.first_number(), log.size());
    for (std::size_t n = from; n < to; ++n) {
        const TrafficEntry entry = log.at(n - first);
        SCOPED_TRACE("entry " + std::to_string(n));
        EXPECT_EQ(entry.time, static_cast<Nanos>(1000 * n));
        EXPECT_EQ(entry.kind, kind_of(n));
        EXPECT_EQ(Bytes(entry.report.begin(), entry.report.end()), report_of(n));
        EXPECT_EQ(entry.requested,
                  kind_of(n) == TrafficKind::feature_sent ? static_cast<Nanos>(1000 * n) - 7 : 0);
    }
}

TEST(TrafficLog, HoldsEveryReportAsLoggedWhateverItsSize) {
    TrafficLog log;
    log_entries(log, 0, 400);
    EXPECT_EQ(log.size(), 400u);
    EXPECT_EQ(log.first_number(), 0u);
    expect_entries(log, 0, 0, 400);
    std::size_t seen = 0;
    for (const TrafficEntry entry : log) {
        EXPECT_EQ(entry.report.size(), report_of(seen).size());
        ++seen;
    }
    EXPECT_EQ(seen, 400u);
    EXPECT_THROW(log.at(400), std::out_of_range);
}

TEST(TrafficLog, WhatIsLetGoOfKeepsTheNumbersOfTheRest) {
    TrafficLog log;
    log_entries(log, 0, 300);
    const TrafficLog tail = log.since(120);
    EXPECT_EQ(tail.first_number(), 120u);
    log.drop_before(200);
    EXPECT_EQ(log.first_number(), 200u);
    EXPECT_EQ(log.size(), 100u);
    expect_entries(log, 200, 200, 300);
    // A copy taken before stays whole, and later entries follow on.
    expect_entries(tail, 120, 120, 300);
    log_entries(log, 300, 350);
    expect_entries(log, 200, 200, 350);
    EXPECT_EQ(log.since(340).size(), 10u);
    EXPECT_TRUE(log.since(350).empty());
    EXPECT_EQ(log.since(10).first_number(), 200u) << "what was let go of is gone";

    log.drop_before(350);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.end_number(), 350u);
    log_entries(log, 350, 360);
    expect_entries(log, 350, 350, 360);
}

TEST(TrafficLog, TakenLogMovesOutWholeAndTheNumbersGoOn) {
    TrafficLog log;
    log_entries(log, 0, 120);
    log.drop_before(20);
    TrafficLog taken = log.take();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.end_number(), 120u);
    log_entries(log, 120, 130);
    EXPECT_EQ(log.first_number(), 120u);
    expect_entries(log, 120, 120, 130);
    EXPECT_EQ(taken.first_number(), 20u);
    expect_entries(taken, 20, 20, 120);
}

// A report that never got through comes out again: the latest of its kind
// with its bytes, and no other.
TEST(TrafficLog, AWithdrawnReportIsTheLatestOfItsKindAndBytes) {
    const Bytes sent{0x2D, 1, 2};
    const Bytes answer{0x2E, 9};
    TrafficLog log{
        {10, TrafficKind::output_received, sent},
        {20, TrafficKind::input_sent, sent},
        {30, TrafficKind::output_received, sent},
        {40, TrafficKind::input_sent, answer},
    };
    EXPECT_TRUE(log.withdraw_last(TrafficKind::output_received, sent));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].time, 10);
    EXPECT_EQ(log[1].time, 20);
    EXPECT_EQ(log[2].time, 40);
    EXPECT_EQ(Bytes(log[2].report.begin(), log[2].report.end()), answer);
    EXPECT_FALSE(log.withdraw_last(TrafficKind::output_received, answer));
    EXPECT_FALSE(log.withdraw_last(TrafficKind::feature_sent, sent));
    EXPECT_EQ(log.size(), 3u);
}

} // namespace
} // namespace hidcfu::sim
