// What the driver does when the device says no, says nothing, or goes away,
// through the loaded module over the simulated device: which reports leave,
// when, what the flash keeps, and when the worker is done.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/update_fixture.h"
#include "trace/trace.h"

namespace hidcfu::testing {
namespace {

using Timeline = std::vector<SentReport>;

// Slot 0 streams three packets to the main component, slot 1 one packet to
// the radio.
const std::vector<formats::PayloadRecord> kMainRecords{
    record(0x00008000, 30, 0x11), record(0x00008100, 40, 0x52), record(0x00008200, 52, 0x93)};
const std::vector<formats::PayloadRecord> kRadioRecords{record(0x00004000, 10, 0x21)};

class DeviceBehaviourTest : public UpdateTest {
protected:
    void write_two_slots() {
        write_slot(0, offer_image(kMainComponent, kMainOffered), payload_image(kMainRecords));
        write_slot(1, offer_image(kRadioComponent, kRadioOffered), payload_image(kRadioRecords));
    }
};

sim::Fault fault(sim::FaultChannel channel, std::uint32_t index, sim::FaultKind kind,
                 std::uint32_t status = 0, std::optional<std::uint8_t> report_id = {}) {
    sim::Fault made;
    made.channel = channel;
    made.index = index;
    made.kind = kind;
    made.status = status;
    made.report_id = report_id;
    return made;
}

sim::Fault late(std::uint32_t exchange, std::int64_t delay_ms,
                sim::FaultChannel channel = sim::FaultChannel::exchange) {
    sim::Fault made = fault(channel, exchange, sim::FaultKind::late);
    made.delay = ms(delay_ms);
    return made;
}

// The device takes the channel's `index`-th report only after `delay_ms`,
// holding the sender meanwhile.
sim::Fault stall(sim::FaultChannel channel, std::uint32_t index, std::int64_t delay_ms) {
    sim::Fault made = fault(channel, index, sim::FaultKind::stall);
    made.delay = ms(delay_ms);
    return made;
}

struct Behaviour {
    const char* name;
    std::vector<sim::OfferOverride> overrides;
    std::vector<sim::Fault> faults;
    Timeline timeline; // times from the first offer command
    bool main_committed;
    bool radio_committed;
    // When the worker is done with its last exchange, from the first command.
    std::int64_t done_ms;
    // What the device saw the host do that firmware would not expect.
    std::vector<std::string> device_notes = {};
    // Reports the collection declares beside the five CFU reports.
    std::vector<sim::ExtraReport> extra_reports = {};
};

constexpr auto kExchange = sim::FaultChannel::exchange;
constexpr auto kPacket = sim::FaultChannel::packet;
constexpr std::int64_t kTimeout = kExchangeTimeoutMs;

// Both slots offered, accepted and streamed, each answer in its latency.
const Timeline kBothSlotsStreamed = {
    {"command 0", 0}, {"command 1", 2}, {"offer 10 v01000006", 4},  {"packet 1", 6},
    {"packet 2", 9},  {"packet 3", 12}, {"offer 20 v02000003", 15}, {"packet 1", 17},
    {"command 2", 20}};

// The first offer not accepted: the second slot is offered and streamed.
const Timeline kFirstSlotSkipped = {{"command 0", 0},          {"command 1", 2},
                                    {"offer 10 v01000006", 4}, {"offer 20 v02000003", 6},
                                    {"packet 1", 8},           {"command 2", 11}};

const Behaviour kBehaviours[] = {
    {"AcceptsEverything", {}, {}, kBothSlotsStreamed, true, true, 22},
    // A slot that is not accepted is not offered again; the next slot is.
    {"RejectsTheFirstOffer",
     {{.offer_index = 0, .component = std::nullopt, .status = 2, .reason = 0}},
     {},
     kFirstSlotSkipped,
     false,
     true,
     13},
    // A busy offer is not an accepted one: the slot is skipped like a
    // rejected one, and never offered again.
    {"AnswersTheFirstOfferBusy",
     {},
     {fault(kExchange, 2, sim::FaultKind::busy)},
     kFirstSlotSkipped,
     false,
     true,
     13},
    // An answer slower than usual but inside the time-out is still the
    // answer: the stream starts when it comes.
    {"AnswersTheFirstOfferLate",
     {},
     {late(2, 4000)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 4004},
      {"packet 2", 4007},
      {"packet 3", 4010},
      {"offer 20 v02000003", 4013},
      {"packet 1", 4015},
      {"command 2", 4018}},
     true,
     true,
     4020},
    // An answer after the time-out comes too late for its offer, which then
    // counts as not accepted. The answer may still be on its way, and an
    // offer response names no offer: no further offer is made, and the list
    // is closed. Here the answer comes once the transaction is over.
    {"AnswersTheFirstOfferAfterTheTimeout",
     {},
     {late(2, kTimeout + 1000)},
     {{"command 0", 0}, {"command 1", 2}, {"offer 10 v01000006", 4}, {"command 2", 4 + kTimeout}},
     false,
     false,
     6 + kTimeout},
    // The main offer's accept comes 1 ms after its read gave up, ahead of any
    // answer to a next offer; the radio is no component of this device. Read
    // as the radio offer's answer, it would stream the radio's payload. It
    // is taken as the answer to the end of the list instead.
    {"AnswersTheFirstOfferJustAfterTheTimeout",
     {{.offer_index = std::nullopt, .component = kRadioComponent, .status = 2, .reason = 1}},
     {late(2, kTimeout + 1)},
     {{"command 0", 0}, {"command 1", 2}, {"offer 10 v01000006", 4}, {"command 2", 4 + kTimeout}},
     false,
     false,
     5 + kTimeout},
    // A refused packet ends its stream: no third packet, the next slot goes
    // on, and the list is closed.
    {"RefusesTheSecondPacket",
     {},
     {fault(kPacket, 1, sim::FaultKind::error_status, 2)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6},
      {"packet 2", 9},
      {"offer 20 v02000003", 12},
      {"packet 1", 14},
      {"command 2", 17}},
     false,
     true,
     19},
    // A stalled send fails at its time-out, but the read after an offer
    // waits on regardless and takes the answer when the device has taken the
    // offer (logged then). An answer to a send that failed is not trusted as
    // an accept, since the report may never have reached the device, and
    // with it the link is out of step: no further offer, the list is closed.
    {"StallsTheFirstOfferPastTheTimeout",
     {},
     {stall(kExchange, 2, kTimeout + 1000)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4 + kTimeout + 1000},
      {"command 2", 6 + kTimeout + 1000}},
     false,
     false,
     8 + kTimeout + 1000},
    // Stalled past both the send's and the read's time-outs, the offer ends
    // its slot unaccepted at +10004, and no further offer is made. The end
    // of the list waits in the class driver until the device takes both at
    // once; its read takes the main offer's accept, which starts nothing.
    {"StallsTheFirstOfferPastTheRead",
     {},
     {stall(kExchange, 2, 2 * kTimeout + 1000)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4 + 2 * kTimeout + 1000},
      {"command 2", 4 + 2 * kTimeout + 1000}},
     false,
     false,
     6 + 2 * kTimeout + 1000},
    // A stall inside the time-out is only a slow send.
    {"StallsThePacketInsideTheTimeout",
     {},
     {stall(kPacket, 0, kTimeout - 1000)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6 + kTimeout - 1000},
      {"packet 2", 9 + kTimeout - 1000},
      {"packet 3", 12 + kTimeout - 1000},
      {"offer 20 v02000003", 15 + kTimeout - 1000},
      {"packet 1", 17 + kTimeout - 1000},
      {"command 2", 20 + kTimeout - 1000}},
     true,
     true,
     22 + kTimeout - 1000},
    // A packet send that fails at its time-out ends the stream at once, with
    // no read. The next offer waits in the class driver until the device,
    // still busy with the packet, takes both at the same instant. The radio
    // offer's read passes over the packet's content response and takes its
    // own answer (2 ms); the main packet's answer (3 ms), which echoes
    // sequence number 1 as the radio packet does, is read for the radio
    // packet, and the radio packet's passed over by the end of the list.
    {"StallsThePacketPastTheTimeout",
     {},
     {stall(kPacket, 0, kTimeout + 1000)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6 + kTimeout + 1000},
      {"offer 20 v02000003", 6 + kTimeout + 1000},
      {"packet 1", 8 + kTimeout + 1000},
      {"command 2", 9 + kTimeout + 1000}},
     false,
     true,
     11 + kTimeout + 1000,
     {"offer for component 0x20 in the middle of a content stream"}},
    // Every read waits out its time-out. After the unanswered start of the
    // transaction no offer is made; the commands still frame it.
    {"NeverAnswers",
     {},
     {fault(kExchange, 0, sim::FaultKind::no_answer),
      fault(kExchange, 1, sim::FaultKind::no_answer),
      fault(kExchange, 2, sim::FaultKind::no_answer)},
     {{"command 0", 0}, {"command 1", kTimeout}, {"command 2", 2 * kTimeout}},
     false,
     false,
     3 * kTimeout},
    // A packet without an answer ends its stream at the read's time-out.
    {"NeverAnswersThePacket",
     {},
     {fault(kPacket, 0, sim::FaultKind::no_answer)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6},
      {"offer 20 v02000003", 6 + kTimeout},
      {"packet 1", 8 + kTimeout},
      {"command 2", 11 + kTimeout}},
     false,
     true,
     13 + kTimeout,
     // Having given up on the packet, the host moves on while the device
     // still holds the stream open; the device drops it for the new offer.
     {"offer for component 0x20 in the middle of a content stream"}},
    // A content response that comes after its read gave up is passed over
    // by the next offer's read, which waits for an offer response: the
    // radio's offer is judged by its own answer.
    {"AnswersTheFirstPacketAfterTheTimeout",
     {},
     {late(0, kTimeout + 1, kPacket)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6},
      {"offer 20 v02000003", 6 + kTimeout},
      {"packet 1", 8 + kTimeout},
      {"command 2", 11 + kTimeout}},
     false,
     true,
     13 + kTimeout,
     {"offer for component 0x20 in the middle of a content stream"}},
    // The main stream's second packet is answered while the radio's first
    // waits for its answer: it echoes sequence 2, so it is passed over, and
    // the radio packet's own answer (at +3 ms) ends its stream.
    {"AnswersTheSecondPacketAfterTheTimeout",
     {},
     {late(1, kTimeout + 4, kPacket)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 6},
      {"packet 2", 9},
      {"offer 20 v02000003", 9 + kTimeout},
      {"packet 1", 11 + kTimeout},
      {"command 2", 14 + kTimeout}},
     false,
     true,
     16 + kTimeout,
     {"offer for component 0x20 in the middle of a content stream"}},
    // An answer under another report id is no answer: the offer's read
    // passes over it and gives up at its time-out, and no further offer is
    // made.
    {"AnswersUnderAnotherId",
     {},
     {fault(kExchange, 2, sim::FaultKind::wrong_report_id, 0, 0x22)},
     {{"command 0", 0}, {"command 1", 2}, {"offer 10 v01000006", 4}, {"command 2", 4 + kTimeout}},
     false,
     false,
     6 + kTimeout},
    // Another input report the collection declares arrives right after the
    // answer to command 1, ahead of the first offer's answer. The offer's
    // read passes over it: both slots go through as if it never came.
    {"SendsAnotherReportBeforeTheAnswer",
     {},
     {[] {
         sim::Fault made = fault(kExchange, 1, sim::FaultKind::extra_report);
         made.extra_report = {0x30, 0x00};
         return made;
     }()},
     kBothSlotsStreamed,
     true,
     true,
     22,
     {},
     {{.type = sim::ReportType::input, .id = 0x30, .usage = 0, .count = 8, .buttons = true}}},
    // An unsolicited copy of the answer to command 1 carries the offer
    // response's own id and cannot be told from the first offer's answer:
    // it is read as that answer (an accept). The offer's real answer comes
    // while the first packet waits for its own and is passed over; from then
    // on every answer is the right one's.
    {"SendsAnExtraReport",
     {},
     {fault(kExchange, 1, sim::FaultKind::extra_report)},
     {{"command 0", 0},
      {"command 1", 2},
      {"offer 10 v01000006", 4},
      {"packet 1", 4},
      {"packet 2", 7},
      {"packet 3", 10},
      {"offer 20 v02000003", 13},
      {"packet 1", 15},
      {"command 2", 18}},
     true,
     true,
     20},
};

void PrintTo(const Behaviour& row, std::ostream* out) {
    *out << row.name;
}

class DeviceAnswerTest : public DeviceBehaviourTest,
                         public ::testing::WithParamInterface<Behaviour> {};

TEST_P(DeviceAnswerTest, EndsTheTransaction) {
    const Behaviour& row = GetParam();
    sim::DeviceConfig config = headset();
    config.offer_overrides = row.overrides;
    config.faults = row.faults;
    config.reports.extra = row.extra_reports;
    make_device(config);
    write_two_slots();
    Arrival& arrival = arrive();
    const std::int64_t start = platform::now() / platform::kNanosPerMilli + kTransactionStartMs;

    ASSERT_TRUE(run_until([&] { return offer_list_closed(); }, ms(60000)));
    // The removal comes back once the worker has read (or given up on) the
    // answer to the end of the list.
    EXPECT_EQ(leave(arrival), ms(start + row.done_ms));

    Timeline expected;
    for (const auto& sent : row.timeline) {
        expected.push_back({sent.what, start + sent.at_ms});
    }
    EXPECT_EQ(sent_reports(), expected);
    if (row.main_committed) {
        EXPECT_EQ(committed(kMainComponent), flash_of_records(kMainRecords));
    } else {
        EXPECT_EQ(committed(kMainComponent), std::nullopt);
    }
    if (row.radio_committed) {
        EXPECT_EQ(committed(kRadioComponent), flash_of_records(kRadioRecords));
    } else {
        EXPECT_EQ(committed(kRadioComponent), std::nullopt);
    }
    EXPECT_EQ(device().summary().protocol_errors, row.device_notes);
}

INSTANTIATE_TEST_SUITE_P(Answers, DeviceAnswerTest, ::testing::ValuesIn(kBehaviours),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Removal while the payload streams. The framework deletes the device, and
// its cleanup waits for the worker, which sees the stop only once the
// transaction is over; the stack below stays up meanwhile, so the stream
// runs on to its end from the slot buffers the cleanup has not freed yet.
TEST_F(DeviceBehaviourTest, RemovalDuringStreamingWaitsForTheWorkerToFinish) {
    make_device(headset());
    std::vector<formats::PayloadRecord> records;
    for (std::uint32_t i = 0; i < 10; ++i) {
        records.push_back(record(0x00010000 + 52 * i, 52, static_cast<std::uint8_t>(i)));
    }
    write_slot(0, offer_image(kMainComponent, kMainOffered), payload_image(records));
    Arrival& arrival = arrive();
    const std::int64_t start = platform::now() / platform::kNanosPerMilli + kTransactionStartMs;

    ASSERT_TRUE(run_until([&] { return device().summary().content_packets == 3; }, ms(10000)));
    const Nanos removal = platform::now();
    const Nanos returned = leave(arrival);

    // Ten packets 3 ms apart from the first at +6, then the end of the list.
    const std::int64_t closed = start + 6 + 10 * kContentLatencyMs;
    EXPECT_EQ(returned, ms(closed + kOfferLatencyMs));
    const auto sent = sent_reports();
    ASSERT_EQ(sent.size(), 14u);
    EXPECT_EQ(sent.back(), (SentReport{"command 2", closed}));
    EXPECT_EQ(committed(kMainComponent), flash_of_records(records));
    EXPECT_TRUE(device().summary().protocol_errors.empty());

    // Cleanup began at the removal; the worker stopped, and cleanup ended,
    // only when the transaction was over.
    EXPECT_EQ(trace_numbers({TRACE_CLEANUP_BEGIN, TRACE_WORKER_STOP_EVENT, TRACE_CLEANUP_END}),
              (std::vector<std::uint16_t>{TRACE_CLEANUP_BEGIN, TRACE_WORKER_STOP_EVENT,
                                          TRACE_CLEANUP_END}));
    EXPECT_EQ(trace_events(TRACE_CLEANUP_BEGIN).at(0).timestamp, removal);
    EXPECT_EQ(trace_events(TRACE_WORKER_STOP_EVENT).at(0).timestamp, returned);
    EXPECT_EQ(trace_events(TRACE_CLEANUP_END).at(0).timestamp, returned);
}

// The device vanishes on the third packet: that send fails at once and ends
// the stream; every later exchange finds no device, and each read waits out
// its time-out before the worker can see the stop.
TEST_F(DeviceBehaviourTest, SurpriseRemovalMidStreamCostsTheRemainingTimeouts) {
    sim::DeviceConfig config = headset();
    config.faults = {fault(kPacket, 2, sim::FaultKind::surprise_removal)};
    std::atomic<Nanos> vanished{-1};
    sim::DeviceEvents events;
    events.surprise_removal = [&] { vanished = platform::now(); };
    make_device(config, events);
    write_two_slots();
    Arrival& arrival = arrive();
    const std::int64_t start = platform::now() / platform::kNanosPerMilli + kTransactionStartMs;

    ASSERT_TRUE(run_until([&] { return vanished.load() >= 0; }, ms(10000)));
    EXPECT_EQ(vanished.load(), ms(start + 12));
    const Nanos returned = leave(arrival);

    // The slot 1 offer and the end of the list: two reads of 5000 ms each.
    EXPECT_EQ(returned, ms(start + 12 + 2 * kTimeout));
    EXPECT_EQ(sent_reports(), (Timeline{{"command 0", start},
                                        {"command 1", start + 2},
                                        {"offer 10 v01000006", start + 4},
                                        {"packet 1", start + 6},
                                        {"packet 2", start + 9},
                                        {"packet 3", start + 12}}));
    EXPECT_EQ(committed(kMainComponent), std::nullopt);
    EXPECT_EQ(committed(kRadioComponent), std::nullopt);
    EXPECT_EQ(trace_events(TRACE_WORKER_STOP_EVENT).at(0).timestamp, returned);
}

} // namespace
} // namespace hidcfu::testing
