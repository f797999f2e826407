// What a session captures of each TraceMessage: argument bytes, sequence
// numbers, timestamps, sender, and the refusals.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/etw/session.h"
#include "platform/etw/trace_file.h"
#include "platform/win32/clock.h"
#include "platform/win32/faults.h"
#include "tests/etw/tiny_provider.h"

namespace hidcfu::etw {
namespace {

using platform::kNanosPerMilli;
using testing::kFlagDevice;
using testing::kMessageGuid;
using testing::kProviderA;
using testing::kProviderB;
using testing::TinyProvider;
using Bytes = std::vector<std::uint8_t>;

// Sends trace messages through an enabled logger handle and checks what the session recorded for
// each one, or that a refused one left no trace. The fixture registers one provider and enables it
// in its own session before each test, so a test sends first and then reads session.events() back
// in sending order. Messages go either through the provider, which applies its level and flag
// gate, or straight to TraceMessage, which skips that gate. The clock is virtual and starts at
// zero, so timestamps and wait times are compared exactly.
class EventsTest : public ::testing::Test {
protected:
    // Old registrations are dropped before the new one is made, so the provider here is the only
    // one known. It must register after the fault counters are reset, because a later test counts
    // this call as the first RegisterTraceGuidsW.
    void SetUp() override {
        platform::reset_clock(platform::ClockMode::virtual_time);
        platform::faults::reset();
        forget_registrations();
        ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
        logger = session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
    }
    // An armed fault that a failing test never reached must not hit the next test.
    void TearDown() override { platform::faults::reset(); }

    // The null pointer ends the variable argument list at once, so the message has no arguments.
    // The flags decide which optional fields the session records: sequence number, timestamp or
    // sender.
    ULONG send(ULONG flags, USHORT number) {
        return TraceMessage(logger, flags, &kMessageGuid, number, static_cast<PVOID>(nullptr));
    }

    TinyProvider provider;
    // Declared after the provider, so it is destroyed first: a session disables what it still
    // holds when it ends, and the provider's callback state must still exist then.
    Session session;
    TRACEHANDLE logger = 0;
};

TEST_F(EventsTest, ArgumentBytesArriveExactly) {
    ULONG slot = 2;
    NTSTATUS status = static_cast<NTSTATUS>(0xC0000034);
    const WCHAR directory[] = u"C:\\fw";
    const WCHAR missing[] = u"NULL";
    ASSERT_TRUE(provider.trace(kFlagDevice, TRACE_LEVEL_INFORMATION, 17, static_cast<PVOID>(&slot),
                               sizeof slot, static_cast<PVOID>(&status), sizeof status));
    // Both sizes come from the arrays and so include the terminating zero: 6 characters make 12
    // bytes and 5 make 10, the 22 bytes expected below.
    ASSERT_TRUE(
        provider.trace(kFlagDevice, TRACE_LEVEL_INFORMATION, 31,
                       const_cast<PVOID>(static_cast<const void*>(directory)), sizeof directory,
                       const_cast<PVOID>(static_cast<const void*>(missing)), sizeof missing));
    ASSERT_TRUE(provider.trace(kFlagDevice, TRACE_LEVEL_INFORMATION, 18));

    const auto events = session.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(IsEqualGUID(events[0].provider, kProviderA));
    EXPECT_TRUE(IsEqualGUID(events[0].message_guid, kMessageGuid));
    EXPECT_EQ(events[0].number, 17);
    EXPECT_EQ(events[0].message_flags, testing::kDriverMessageFlags);
    // Arguments are kept as raw little-endian memory, one blob for each pointer and size pair,
    // while data() joins the blobs without separators.
    EXPECT_EQ(events[0].arguments, (std::vector<Bytes>{{0x02, 0, 0, 0}, {0x34, 0, 0, 0xC0}}));
    EXPECT_EQ(events[0].data(), (Bytes{0x02, 0, 0, 0, 0x34, 0, 0, 0xC0}));

    EXPECT_EQ(events[1].number, 31);
    EXPECT_EQ(events[1].arguments,
              (std::vector<Bytes>{{'C', 0, ':', 0, '\\', 0, 'f', 0, 'w', 0, 0, 0},
                                  {'N', 0, 'U', 0, 'L', 0, 'L', 0, 0, 0}}));
    EXPECT_EQ(events[1].data().size(), 22u);

    EXPECT_EQ(events[2].number, 18);
    EXPECT_TRUE(events[2].arguments.empty());
}

TEST_F(EventsTest, ZeroLengthArgumentIsKeptAsItsOwnBlob) {
    std::uint8_t unused = 0;
    ULONG value = 0x11223344;
    // Only a null pointer ends the list, so a valid pointer with length 0 is an argument of its
    // own and the one after it is still read. The length is written as size_t{0} because a plain 0
    // would pass an int where the variable argument list holds a size_t.
    ASSERT_EQ(TraceMessage(logger, 0, &kMessageGuid, 5, static_cast<PVOID>(&unused), size_t{0},
                           static_cast<PVOID>(&value), sizeof value, static_cast<PVOID>(nullptr)),
              ERROR_SUCCESS);
    const auto events = session.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].arguments, (std::vector<Bytes>{{}, {0x44, 0x33, 0x22, 0x11}}));
}

TEST_F(EventsTest, RefusedMessagesCaptureNothing) {
    Session unrelated;
    // Enabling and then disabling gives a handle that was really issued but is no longer live,
    // unlike the one made up from logger + 100.
    const TRACEHANDLE other = unrelated.enable(kProviderB, TRACE_LEVEL_VERBOSE, kFlagDevice);
    unrelated.disable(kProviderB);
    struct Case {
        const char* name;
        TRACEHANDLE handle;
        ULONG expected;
    };
    const Case cases[] = {
        {"zero handle", 0, ERROR_INVALID_HANDLE},
        {"never issued", logger + 100, ERROR_INVALID_HANDLE},
        {"registration handle", provider.registration, ERROR_INVALID_HANDLE},
        {"disabled logger", other, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TraceMessage(c.handle, 0, &kMessageGuid, 1, static_cast<PVOID>(nullptr)),
                  c.expected);
    }
    // The handle is live here, so the refusal can only come from the missing message GUID.
    EXPECT_EQ(TraceMessage(logger, 0, nullptr, 1, static_cast<PVOID>(nullptr)),
              ERROR_INVALID_PARAMETER);

    // Tests both sides of the size limit: the first message fills it exactly and is accepted, the
    // second adds the 4 bytes of one_more and is refused whole, not cut short.
    std::vector<std::uint8_t> big(kMaxMessageBytes);
    ULONG one_more = 1;
    EXPECT_EQ(TraceMessage(logger, 0, &kMessageGuid, 1, static_cast<PVOID>(big.data()), big.size(),
                           static_cast<PVOID>(nullptr)),
              ERROR_SUCCESS);
    EXPECT_EQ(TraceMessage(logger, 0, &kMessageGuid, 2, static_cast<PVOID>(big.data()), big.size(),
                           static_cast<PVOID>(&one_more), sizeof one_more,
                           static_cast<PVOID>(nullptr)),
              ERROR_MORE_DATA);

    const auto events = session.events();
    ASSERT_EQ(events.size(), 1u); // only the message that just fits
    EXPECT_EQ(events[0].number, 1);
    EXPECT_EQ(unrelated.event_count(), 0u);
}

TEST_F(EventsTest, InjectedFailuresRefuseWithoutSideEffects) {
    // The first TraceMessage call from here fails and the second goes through.
    platform::faults::fail_nth("TraceMessage", 1);
    EXPECT_EQ(send(TRACE_MESSAGE_SEQUENCE, 1), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(send(TRACE_MESSAGE_SEQUENCE, 2), ERROR_SUCCESS);
    const auto events = session.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sequence, 1u); // the refused message took no number

    // The fixture's provider made the first registration since the reset.
    platform::faults::fail_nth("RegisterTraceGuidsW", 2);
    TinyProvider refused;
    EXPECT_EQ(refused.register_guid(kProviderB), ERROR_NOT_ENOUGH_MEMORY);
    // A failed registration hands out no handle and adds nothing to the table, so only the
    // fixture's provider is still listed.
    EXPECT_EQ(refused.registration, 0u);
    EXPECT_EQ(registered_providers().size(), 1u);
}

TEST_F(EventsTest, SequenceNumbersCountEachSessionFromOne) {
    TinyProvider second_provider;
    ASSERT_EQ(second_provider.register_guid(kProviderB), ERROR_SUCCESS);
    Session second;
    // Both sessions are live at once, and their messages are interleaved below to show that
    // neither advances the other's counter.
    const TRACEHANDLE second_logger = second.enable(kProviderB, TRACE_LEVEL_VERBOSE, kFlagDevice);

    ASSERT_EQ(send(TRACE_MESSAGE_SEQUENCE, 1), ERROR_SUCCESS);
    ASSERT_EQ(send(TRACE_MESSAGE_GUID, 2), ERROR_SUCCESS); // asks for no number
    ASSERT_EQ(TraceMessage(second_logger, TRACE_MESSAGE_SEQUENCE, &kMessageGuid, 3,
                           static_cast<PVOID>(nullptr)),
              ERROR_SUCCESS);
    ASSERT_EQ(send(TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_TIMESTAMP, 4), ERROR_SUCCESS);

    const auto events = session.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].sequence, 1u);
    EXPECT_EQ(events[1].sequence, std::nullopt);
    // Message 2 took no number and message 3 counted in the other session, so message 4 is the
    // second numbered one here.
    EXPECT_EQ(events[2].sequence, 2u);
    const auto other = second.events();
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].sequence, 1u);
    EXPECT_TRUE(IsEqualGUID(other[0].provider, kProviderB));
}

TEST_F(EventsTest, TimestampsReadThePlatformClock) {
    ASSERT_EQ(send(TRACE_MESSAGE_TIMESTAMP, 1), ERROR_SUCCESS);
    // Sleeping moves the virtual clock by exactly this much, so the later stamps are sums: 0 + 7 =
    // 7 ms, then 7 + 5000 = 5007 ms.
    platform::sleep_for(7 * kNanosPerMilli);
    ASSERT_EQ(send(TRACE_MESSAGE_TIMESTAMP, 2), ERROR_SUCCESS);
    ASSERT_EQ(send(0, 3), ERROR_SUCCESS);
    platform::sleep_for(5000 * kNanosPerMilli);
    ASSERT_EQ(send(TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SEQUENCE, 4), ERROR_SUCCESS);

    const auto events = session.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].timestamp, 0);
    EXPECT_EQ(events[1].timestamp, 7 * kNanosPerMilli);
    EXPECT_EQ(events[2].timestamp, std::nullopt);
    EXPECT_EQ(events[3].timestamp, 5007 * kNanosPerMilli);
}

TEST_F(EventsTest, SystemInfoNamesTheSendingThread) {
    ASSERT_EQ(send(TRACE_MESSAGE_SYSTEMINFO, 1), ERROR_SUCCESS);
    std::uint32_t worker_tid = 0;
    auto worker = platform::spawn_thread([&] {
        worker_tid = static_cast<std::uint32_t>(gettid());
        EXPECT_EQ(send(TRACE_MESSAGE_SYSTEMINFO, 2), ERROR_SUCCESS);
    });
    // Joining first makes worker_tid readable here and fixes the order of events: the worker's
    // message is recorded before the third one is sent.
    platform::join_thread(worker);
    ASSERT_EQ(send(0, 3), ERROR_SUCCESS);

    const auto events = session.events();
    ASSERT_EQ(events.size(), 3u);
    const auto pid = static_cast<std::uint32_t>(getpid());
    EXPECT_EQ(events[0].system, (SystemInfo{pid, static_cast<std::uint32_t>(gettid())}));
    EXPECT_EQ(events[1].system, (SystemInfo{pid, worker_tid}));
    EXPECT_NE(worker_tid, static_cast<std::uint32_t>(gettid()));
    // A message sent without the system info flag has no sender at all, rather than one filled
    // with zeros.
    EXPECT_EQ(events[2].system, std::nullopt);
}

TEST_F(EventsTest, WaitForEventsBlocksInPlatformTime) {
    auto sender = platform::spawn_thread([&] {
        platform::sleep_for(50 * kNanosPerMilli);
        EXPECT_EQ(send(0, 1), ERROR_SUCCESS);
    });
    // Returns as soon as the event arrives at 50 ms and does not use up its 1000 ms limit.
    EXPECT_TRUE(session.wait_for_events(1, 1000 * kNanosPerMilli));
    EXPECT_EQ(platform::now(), 50 * kNanosPerMilli);
    // Asks for a total of two events, not two more. Only one ever comes, so the wait runs its full
    // 100 ms and ends at 150.
    EXPECT_FALSE(session.wait_for_events(2, 100 * kNanosPerMilli));
    EXPECT_EQ(platform::now(), 150 * kNanosPerMilli);
    // A count already reached succeeds even with no time to wait.
    EXPECT_TRUE(session.wait_for_events(1, 0));
    platform::join_thread(sender);
}

} // namespace
} // namespace hidcfu::etw
