// The driver's trace provider: which events a logger receives at which level
// and flags, and the bytes of every argument layout.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "platform/etw/session.h"
#include "platform/win32/clock.h"
#include "trace/trace.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using hidcfu::etw::Session;

// Gives each test a newly registered provider, so no logger state carries over from the test
// before. A test then opens a Session, enables the provider on it with a level and flags, sends
// events through the driver's trace functions and compares what the session received.
class DriverTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hidcfu::platform::reset_clock(hidcfu::platform::ClockMode::virtual_time);
        // Clearing has to come before the registration below; the other way round it would discard
        // the registration the test relies on.
        hidcfu::etw::forget_registrations();
        RegisterTraceProvider();
    }
    void TearDown() override { hidcfu::etw::forget_registrations(); }

    // Reduces a session to its event numbers in the order received, so comparing the list also
    // catches a repeated or reordered event.
    std::vector<std::uint16_t> numbers(const Session& session) {
        std::vector<std::uint16_t> list;
        for (const auto& event : session.events()) {
            list.push_back(event.number);
        }
        return list;
    }

    // One event of each gate: the driver flag, the device flag with level, and
    // the device flag alone.
    void send_gate_probes() {
        // The three probes arrive as numbers 10, 26 and 29, which is how the expected lists below
        // name them.
        TraceEvent(TRACE_DRIVER_ENTRY);
        TraceEvent(TRACE_DEVICE_ADD_BEGIN);
        TraceEventStatus(TRACE_INTERFACE_CREATE_FAILED, STATUS_UNSUCCESSFUL);
    }
};

TEST_F(DriverTraceTest, EveryLayoutSendsItsExactBytes) {
    Session session;
    // The events sent here carry the device flag, so this one flag at information level lets all
    // of them through.
    session.enable(DRIVER_TRACE_CONTROL_GUID, TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    TraceEvent(TRACE_WORKER_START);
    TraceEventStatus(TRACE_DEVICE_ADD_END, static_cast<NTSTATUS>(0xC0000034));
    TraceEventSlot(TRACE_OFFER_NO_MEMORY, 2);
    TraceEventSlotStatus(TRACE_PAYLOAD_NOT_OPENED, 1, static_cast<NTSTATUS>(0x80000005));
    TraceEventText(TRACE_DIRECTORY_READ, u"C:\\fw");
    // A null text and an empty one are separate cases with different bytes, checked as events 5
    // and 6 below.
    TraceEventText(TRACE_DIRECTORY_READ, nullptr);
    TraceEventText(TRACE_DIRECTORY_READ, u"");

    const auto events = session.events();
    // Stops the test on a wrong count, because the checks below index events 0 to 6 directly.
    ASSERT_EQ(events.size(), 7u);
    for (const auto& event : events) {
        EXPECT_TRUE(IsEqualGUID(event.provider, DRIVER_TRACE_CONTROL_GUID));
        EXPECT_TRUE(IsEqualGUID(event.message_guid, DRIVER_TRACE_MESSAGE_GUID));
        EXPECT_EQ(event.message_flags, 0x2Bu);
        EXPECT_TRUE(event.sequence.has_value());
        EXPECT_TRUE(event.timestamp.has_value());
        EXPECT_TRUE(event.system.has_value());
    }
    EXPECT_EQ(events[0].number, 18);
    // An event without arguments still arrives, with an empty body.
    EXPECT_TRUE(events[0].data().empty());
    EXPECT_EQ(events[1].number, 33);
    // The status goes out as four little-endian bytes, so 0xC0000034 becomes 34 00 00 C0.
    EXPECT_EQ(events[1].data(), (Bytes{0x34, 0x00, 0x00, 0xC0}));
    EXPECT_EQ(events[2].number, 12);
    EXPECT_EQ(events[2].data(), (Bytes{0x02, 0, 0, 0}));
    EXPECT_EQ(events[3].number, 14);
    // The slot comes first and the status second, four bytes each with no gap.
    EXPECT_EQ(events[3].data(), (Bytes{0x01, 0, 0, 0, 0x05, 0x00, 0x00, 0x80}));
    EXPECT_EQ(events[4].number, 31);
    // Text is sent as UTF-16 with its terminator: five characters and the terminating zero make 12
    // bytes.
    EXPECT_EQ(events[4].data(), (Bytes{'C', 0, ':', 0, '\\', 0, 'f', 0, 'w', 0, 0, 0}));
    // A null pointer is sent as the word NULL, so a decoder still finds terminated text in the
    // event.
    EXPECT_EQ(events[5].data(), (Bytes{'N', 0, 'U', 0, 'L', 0, 'L', 0, 0, 0}));
    // An empty text is only its two-byte terminator, which keeps it distinct from a null one.
    EXPECT_EQ(events[6].data(), (Bytes{0, 0}));
}

TEST_F(DriverTraceTest, LevelAndFlagsDecideWhatALoggerReceives) {
    struct Case {
        const char* name;
        UCHAR level;
        ULONG flags;
        std::vector<std::uint16_t> expected;
    };
    // Events 10 and 26 need both their flag and information level, while 29 needs only the device
    // flag. At warning level the device flag therefore still yields 29, and the driver flag yields
    // nothing.
    const Case cases[] = {
        {"driver flag at information", TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, {10}},
        {"device flag at information", TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, {26, 29}},
        {"both flags at verbose",
         TRACE_LEVEL_VERBOSE,
         TRACE_FLAG_DRIVER | TRACE_FLAG_DEVICE,
         {10, 26, 29}},
        {"device flag below information", TRACE_LEVEL_WARNING, TRACE_FLAG_DEVICE, {29}},
        {"driver flag below information", TRACE_LEVEL_WARNING, TRACE_FLAG_DRIVER, {}},
        {"other flags only", TRACE_LEVEL_VERBOSE, 0x2u | 0x8u, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session for each case starts with an empty list, so events of an earlier case can't be
        // counted again.
        Session session;
        session.enable(DRIVER_TRACE_CONTROL_GUID, c.level, c.flags);
        send_gate_probes();
        EXPECT_EQ(numbers(session), c.expected);
        // The query has to agree with delivery: it's true for event 26 in just those cases whose
        // expected list holds 26.
        EXPECT_EQ(TraceEventEnabled(TRACE_DEVICE_ADD_BEGIN) != FALSE,
                  std::find(c.expected.begin(), c.expected.end(), 26) != c.expected.end());
    }
}

TEST_F(DriverTraceTest, NothingIsSentWithoutOrAfterALogger) {
    // Sent before any logger exists. The single set of numbers expected at the end also proves
    // that these weren't kept and delivered later.
    send_gate_probes();
    EXPECT_FALSE(TraceEventEnabled(TRACE_DRIVER_ENTRY));

    Session session;
    session.enable(DRIVER_TRACE_CONTROL_GUID, TRACE_LEVEL_VERBOSE,
                   TRACE_FLAG_DRIVER | TRACE_FLAG_DEVICE);
    send_gate_probes();
    session.disable(DRIVER_TRACE_CONTROL_GUID);
    // Sent after the disable; if it still got through, the list would hold the three numbers
    // twice.
    send_gate_probes();
    EXPECT_EQ(numbers(session), (std::vector<std::uint16_t>{10, 26, 29}));
    // Event 29 has no level gate, so this shows that its flag alone doesn't keep it enabled once
    // the logger is gone.
    EXPECT_FALSE(TraceEventEnabled(TRACE_INTERFACE_CREATE_FAILED));
}

TEST_F(DriverTraceTest, ReEnableTakesTheNewLevelAndFlags) {
    Session session;
    session.enable(DRIVER_TRACE_CONTROL_GUID, TRACE_LEVEL_VERBOSE, TRACE_FLAG_DRIVER);
    // The second enable replaces the first and doesn't add to it. If the driver flag survived,
    // event 10 would be in the list too.
    session.enable(DRIVER_TRACE_CONTROL_GUID, TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
    send_gate_probes();
    EXPECT_EQ(numbers(session), (std::vector<std::uint16_t>{26, 29}));
}

// A decoder reads the event table; it must describe exactly the events the
// driver sends, with the flag, level gate and layout each is sent with, and
// each event's name must stand for the number decoders know it by.
TEST_F(DriverTraceTest, EventTableDescribesEveryEventTheDriverSends) {
    struct Row {
        TRACE_EVENT name; // what the rest of the suite and the tools call it
        USHORT number;
        ULONG flag;
        // FALSE means the flag alone lets the event through, whatever the logger's level.
        BOOLEAN needs_level;
        TRACE_ARGUMENTS arguments;
    };
    // Event 10 is the only row with the driver flag and 29 the only one without a level gate.
    // Numbers 34 and 35 are left out on purpose, as the checks after the loop and the next test
    // show. A new event needs a row here as well as in the table.
    const Row rows[] = {
        {TRACE_DRIVER_ENTRY, 10, TRACE_FLAG_DRIVER, TRUE, TraceArgumentsNone},
        {TRACE_OFFER_NOT_OPENED, 11, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus},
        {TRACE_OFFER_NO_MEMORY, 12, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlot},
        {TRACE_OFFER_NOT_COPIED, 13, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus},
        {TRACE_PAYLOAD_NOT_OPENED, 14, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus},
        {TRACE_PAYLOAD_NO_MEMORY, 15, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlot},
        {TRACE_PAYLOAD_NOT_COPIED, 16, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus},
        {TRACE_SLOT_NOT_LOADED, 17, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsSlotStatus},
        {TRACE_WORKER_START, 18, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
        {TRACE_WORKER_NO_CONTEXT, 19, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
        {TRACE_WORKER_UPDATE_EVENT, 20, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
        {TRACE_WORKER_DISCOVERY_FAILED, 21, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus},
        {TRACE_WORKER_NO_SLOT_LOADED, 22, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus},
        {TRACE_WORKER_STOP_EVENT, 23, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
        {TRACE_FORWARD_SEND_REFUSED, 24, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus},
        {TRACE_DEVICE_CONTROL, 25, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
        {TRACE_DEVICE_ADD_BEGIN, 26, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
        {TRACE_DEVICE_CREATE_FAILED, 27, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus},
        {TRACE_QUEUE_CREATE_FAILED, 28, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus},
        {TRACE_INTERFACE_CREATE_FAILED, 29, TRACE_FLAG_DEVICE, FALSE, TraceArgumentsStatus},
        {TRACE_DIRECTORY_READ_FAILED, 30, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus},
        {TRACE_DIRECTORY_READ, 31, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsText},
        {TRACE_THREAD_NOT_CREATED, 32, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
        {TRACE_DEVICE_ADD_END, 33, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsStatus},
        {TRACE_CLEANUP_BEGIN, 36, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
        {TRACE_CLEANUP_END, 37, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
        {TRACE_GET_FIRMWARE_VERSIONS, 38, TRACE_FLAG_DEVICE, TRUE, TraceArgumentsNone},
    };
    // Together with the lookups below this makes the match exact: an extra table entry changes the
    // count, and a missing one fails its lookup.
    EXPECT_EQ(TraceEventDescriptionCount, std::size(rows));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_EQ(row.name, row.number);
        const TRACE_EVENT_DESCRIPTION* d = FindTraceEventDescription(row.number);
        // An assertion that ends the test, since the description is dereferenced right after it.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->Flag, row.flag);
        EXPECT_EQ(d->NeedsLevel, row.needs_level);
        EXPECT_EQ(d->Arguments, row.arguments);
        // The text must exist before its first character is read, and the next check then refuses
        // an empty one.
        ASSERT_NE(d->Text, nullptr);
        EXPECT_NE(d->Text[0], '\0');
    }
    // Covers zero, the numbers just outside the range (9 and 39) and the gap at 34 and 35.
    for (USHORT unused : {USHORT{0}, USHORT{9}, USHORT{34}, USHORT{35}, USHORT{39}}) {
        EXPECT_EQ(FindTraceEventDescription(unused), nullptr) << unused;
    }
}

// An event number the driver never sends goes nowhere, even fully enabled.
TEST_F(DriverTraceTest, UnknownNumberIsNeverSent) {
    Session session;
    // Verbose level with every flag bit set leaves no gate that could hold an event back, so only
    // the unknown number can be the reason that nothing arrives.
    session.enable(DRIVER_TRACE_CONTROL_GUID, TRACE_LEVEL_VERBOSE, 0xFFFFFFFFu);
    TraceEvent(34);
    // The second unused number goes through the status form, so the refusal is checked with an
    // argument as well as without one.
    TraceEventStatus(35, STATUS_SUCCESS);
    EXPECT_EQ(session.event_count(), 0u);
}

} // namespace
