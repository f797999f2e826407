// The USB link model: what a control transfer costs in bit times, the least
// time a run of exchanges can take (worked out by hand below), the link
// settings a scenario may give, and a device answering on frame boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/scenario.h"
#include "sim/usb_link.h"
#include "tests/sim/device_fixture.h"

namespace hidcfu::sim::testing {
namespace {

constexpr Nanos us(std::int64_t count) {
    return count * 1000;
}

LinkConfig full_speed(std::uint32_t interval = 1, Nanos processing = 0) {
    return {LinkSpeed::full, interval, 64, processing};
}
LinkConfig high_speed(std::uint32_t interval = 1, Nanos processing = 0) {
    return {LinkSpeed::high, interval, 64, processing};
}

// A transaction is 105 bit times plus its data at full speed, 240 at high
// speed; a transfer is a setup stage (8 bytes), one data transaction per
// packet of the report and a zero-length status stage.
struct TransferCase {
    const char* name;
    LinkConfig link;
    std::uint32_t length;
    std::uint64_t bits;
    Nanos time;
};

class LinkTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(LinkTransfer, CountsEveryStageInBitTimes) {
    const TransferCase& c = GetParam();
    EXPECT_EQ(control_transfer_bits(c.link, c.length), c.bits);
    EXPECT_EQ(control_transfer_time(c.link, c.length), c.time);
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkTransfer,
    ::testing::Values(
        // 169 + 241 + 105 = 515 bits; 515 * 1000 / 12 = 42 916.7 ns, rounded up.
        TransferCase{"offer_full_speed", full_speed(), 17, 515, 42'917},
        // 169 + 593 + 105 = 867 bits = 72 250 ns exactly.
        TransferCase{"content_full_speed", full_speed(), 61, 867, 72'250},
        // 304 + 728 + 240 = 1272 bits; 1272 * 1000 / 480 = 2650 ns.
        TransferCase{"content_high_speed", high_speed(), 61, 1272, 2'650},
        // Seven 8-byte packets and one of 5: 169 + 7 * 169 + 145 + 105 = 1602.
        TransferCase{"content_8_byte_packets", LinkConfig{LinkSpeed::full, 1, 8, 0}, 61, 1602,
                     133'500},
        // 65 bytes need a second packet of 1 byte: 169 + 617 + 113 + 105 = 1004.
        TransferCase{"report_past_one_packet", full_speed(), 65, 1004, 83'667},
        // No data stage at all.
        TransferCase{"no_data", full_speed(), 0, 274, 22'834}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

using Kind = LinkExchange::Kind;
const LinkExchange kOffer{Kind::output_report, 17, 0};
const LinkExchange kPacket{Kind::output_report, 61, 0};

struct MinimumCase {
    const char* name;
    LinkConfig link;
    std::vector<LinkExchange> exchanges;
    Nanos start;
    Nanos end;
};

class LinkMinimum : public ::testing::TestWithParam<MinimumCase> {};

TEST_P(LinkMinimum, IsWorkedOutFrameByFrame) {
    const MinimumCase& c = GetParam();
    EXPECT_EQ(link_minimum_end(c.link, c.exchanges, c.start), c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkMinimum,
    ::testing::Values(
        MinimumCase{"nothing_to_send", full_speed(), {}, us(300), us(300)},
        // Ready at 42.9 us, polled at the start of frame 1.
        MinimumCase{"one_offer_from_a_frame_start", full_speed(), {kOffer}, 0, ms(1)},
        // Each answer reaches the host at a frame start, and the next report
        // goes out at once: one exchange a frame.
        MinimumCase{"an_offer_and_two_packets", full_speed(), {kOffer, kPacket, kPacket}, 0, ms(3)},
        // Started mid-frame, the first answer still takes the next poll.
        MinimumCase{"started_mid_frame", full_speed(), {kOffer, kPacket}, us(500), ms(2)},
        // 960 us + 42.9 us misses the poll at 1 ms.
        MinimumCase{"started_too_late_for_the_next_poll", full_speed(), {kOffer}, us(960), ms(2)},
        // 72.25 us + 950 us of processing is past one frame: two a packet.
        MinimumCase{
            "processing_longer_than_a_frame", full_speed(1, us(950)), {kPacket, kPacket}, 0, ms(4)},
        // With 8-byte packets 133.5 + 870 us overruns the frame that 72.25 +
        // 870 us fits into.
        MinimumCase{"small_control_packets_miss_the_frame",
                    LinkConfig{LinkSpeed::full, 1, 8, us(870)},
                    {kPacket},
                    0,
                    ms(2)},
        MinimumCase{"large_control_packets_make_it", full_speed(1, us(870)), {kPacket}, 0, ms(1)},
        // The firmware's 3 ms latency on top of the transfer; polls every 4 ms.
        MinimumCase{"latency_and_a_long_interval",
                    full_speed(4),
                    {{Kind::output_report, 61, ms(3)}, kPacket},
                    0,
                    ms(8)},
        MinimumCase{"high_speed_microframes", high_speed(), {kOffer, kPacket}, 0, us(250)},
        // Interval 8 at high speed polls once a millisecond.
        MinimumCase{"high_speed_interval_8", high_speed(8), {kOffer, kPacket}, 0, ms(2)},
        // A feature read ends with its status stage, 72.25 us after the 1 ms
        // the firmware holds its data; the offer's answer then takes frame 2.
        MinimumCase{"feature_read_then_offer",
                    full_speed(),
                    {{Kind::feature_read, 61, ms(1)}, kOffer},
                    0,
                    ms(2)},
        MinimumCase{"feature_read_alone",
                    full_speed(1, us(10)),
                    {{Kind::feature_read, 61, ms(1)}},
                    us(100),
                    us(100) + us(10) + ms(1) + 72'250}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Scenario files

Scenario with_link(const std::string& link) {
    return parse_scenario(R"({"devices": [{"link": )" + link + "}]}", "link.json", "/base");
}

TEST(LinkScenario, ReadsEverySettingAndKeepsTheDefaults) {
    const auto full = with_link(R"({"speed": "fs"})").devices[0].device.link;
    ASSERT_TRUE(full);
    EXPECT_EQ(full->speed, LinkSpeed::full);
    EXPECT_EQ(full->interrupt_interval, 1u);
    EXPECT_EQ(full->control_max_packet, 64u);
    EXPECT_EQ(full->processing, 0);

    const auto high = with_link(R"({"speed": "high", "interrupt_interval": 8,
                                    "control_max_packet": 64, "processing_us": 250})")
                          .devices[0]
                          .device.link;
    ASSERT_TRUE(high);
    EXPECT_EQ(high->speed, LinkSpeed::high);
    EXPECT_EQ(high->interrupt_interval, 8u);
    EXPECT_EQ(high->processing, us(250));

    EXPECT_FALSE(parse_scenario(R"({"devices": [{}]})", "x.json", "/").devices[0].device.link);
}

struct BadLink {
    const char* name;
    const char* link;
    std::string message;
};

class LinkScenarioBad : public ::testing::TestWithParam<BadLink> {};

TEST_P(LinkScenarioBad, IsRefusedNamingTheField) {
    const BadLink& c = GetParam();
    try {
        with_link(c.link);
        ADD_FAILURE() << "accepted " << c.link;
    } catch (const ScenarioError& error) {
        EXPECT_EQ(std::string(error.what()), "link.json: /devices/0/link/" + c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkScenarioBad,
    ::testing::Values(
        BadLink{"no_speed", "{}", "speed: required field is missing"},
        BadLink{"low_speed", R"({"speed": "ls"})",
                R"(speed: expected "full" (or "fs") or "high" (or "hs"), got "ls")"},
        BadLink{"interval_0", R"({"speed": "fs", "interrupt_interval": 0})",
                "interrupt_interval: expected 1 to 255 frames at full speed, got 0"},
        BadLink{"interval_256", R"({"speed": "fs", "interrupt_interval": 256})",
                "interrupt_interval: expected 1 to 255 frames at full speed, got 256"},
        BadLink{"high_speed_interval_3", R"({"speed": "hs", "interrupt_interval": 3})",
                "interrupt_interval: expected a power of two from 1 to 32768 microframes at "
                "high speed, got 3"},
        BadLink{"full_speed_packet_12", R"({"speed": "fs", "control_max_packet": 12})",
                "control_max_packet: expected 8, 16, 32 or 64 at full speed, got 12"},
        BadLink{"high_speed_packet_8", R"({"speed": "hs", "control_max_packet": 8})",
                "control_max_packet: expected 64 at high speed, got 8"},
        BadLink{"negative_processing", R"({"speed": "fs", "processing_us": -1})",
                "processing_us: expected a 32-bit unsigned number, got -1"},
        BadLink{"misspelt_field", R"({"speed": "fs", "interval": 2})",
                "interval: unknown field (fields here: control_max_packet, interrupt_interval, "
                "processing_us, speed)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A device over the link

class LinkedDevice : public SimDevice {
protected:
    CfuDevice& start_linked(LinkConfig link, Timing timing = {}, std::vector<Fault> faults = {}) {
        DeviceConfig config = headset();
        config.link = link;
        config.timing = timing;
        config.faults = std::move(faults);
        return start(std::move(config));
    }

    // Sends a report at `at` and tells when the sender was let go and when
    // the answer came.
    std::pair<Nanos, Nanos> send_at(Nanos at, const std::vector<std::uint8_t>& report) {
        platform::sleep_until(at);
        const std::size_t before = sink_.count();
        EXPECT_EQ(device_->set_output_report(report), STATUS_SUCCESS);
        const Nanos released = platform::now();
        const auto received = sink_.wait_for(before + 1, platform::now() + ms(100));
        EXPECT_GT(received.size(), before);
        return {released, received.size() > before ? received[before].time : -1};
    }
};

TEST_F(LinkedDevice, HoldsTheSenderForTheTransferAndAnswersOnAFrameStart) {
    start_linked(full_speed(1, us(100)), Timing{0, ms(2), 0});
    // 300 us + 42.9 us of transfer + 100 us + 2 ms: the poll at 3 ms.
    const auto [released, answered] = send_at(us(300), information_report(0));
    EXPECT_EQ(released, us(300) + 42'917);
    EXPECT_EQ(answered, ms(3));
}

TEST_F(LinkedDevice, AHostLateForAFrameLosesThatFrameAndNoMore) {
    start_linked(full_speed());
    // 960 us is too late for the poll at 1 ms; the next exchange, sent the
    // moment that answer came, is back in step: one frame each.
    EXPECT_EQ(send_at(us(960), information_report(0)).second, ms(2));
    EXPECT_EQ(send_at(ms(2), information_report(1)).second, ms(3));
    EXPECT_EQ(send_at(ms(3) + us(900), information_report(2)).second, ms(4));
}

TEST_F(LinkedDevice, OnePollCarriesOneReport) {
    Fault extra;
    extra.channel = FaultChannel::exchange;
    extra.index = 0;
    extra.kind = FaultKind::extra_report;
    start_linked(high_speed(8), {}, {extra});
    platform::sleep_until(us(10));
    ASSERT_EQ(device_->set_output_report(information_report(0)), STATUS_SUCCESS);
    const auto received = sink_.wait_for(2, ms(100));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].time, ms(1));
    EXPECT_EQ(received[1].time, ms(2));
}

TEST_F(LinkedDevice, FeatureReadHoldsItsDataStageUntilTheAnswerIsReady) {
    start_linked(full_speed(1, us(40)), Timing{ms(1), 0, 0});
    platform::sleep_until(us(250));
    const auto report = read_version();
    // Setup and status stages around the 40 us and 1 ms the device takes.
    EXPECT_EQ(platform::now(), us(250) + 72'250 + us(40) + ms(1));
    EXPECT_EQ(report[1], 2u); // two components
}

} // namespace
} // namespace hidcfu::sim::testing
