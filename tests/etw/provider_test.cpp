// Provider registration and the enable/disable protocol, seen from a provider
// that keeps its state the way the driver does.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/etw/session.h"
#include "platform/win32/clock.h"
#include "tests/etw/tiny_provider.h"

namespace hidcfu::etw {
namespace {

using testing::kFlagDevice;
using testing::kFlagDriver;
using testing::kProviderA;
using testing::kProviderB;
using testing::TinyProvider;
using testing::TinyProviderT;

// Registers providers, enables and disables them through sessions, and compares the state each
// provider's control callback stored with the handles the sessions gave out. One session at a time
// holds a provider GUID, and a logger handle dies once that GUID is disabled or enabled again,
// whichever session does it. Control callbacks run on a service thread, and the call that caused
// them returns only after they have finished, so the tests read provider state without locking.
// Each test starts with an empty registration table and must leave it empty.
ULONG WINAPI ignore_control(WMIDPREQUESTCODE, PVOID, ULONG*, PVOID) {
    return ERROR_SUCCESS;
}

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::reset_clock(platform::ClockMode::virtual_time);
        forget_registrations();
    }
    // Runs after the test body's locals are destroyed, so it catches a registration that outlives
    // its provider object; its callback would be given a pointer to dead memory.
    void TearDown() override { EXPECT_TRUE(registered_providers().empty()); }
};

TEST_F(ProviderTest, RegistrationRefusesMissingArgumentsAndKeepsNothing) {
    GUID guid = kProviderA;
    TRACE_GUID_REGISTRATION trace_guid{&guid, nullptr};
    TRACE_GUID_REGISTRATION no_guid{nullptr, nullptr};
    // A marker value that a refused call must leave as it is; zero could not tell an untouched
    // handle from a cleared one.
    TRACEHANDLE handle = 0x1234;
    struct Case {
        const char* name;
        WMIDPREQUEST callback;
        LPCGUID control;
        ULONG count;
        PTRACE_GUID_REGISTRATION regs;
        PTRACEHANDLE out;
    };
    // Each row spoils exactly one argument and keeps the others valid, so the error can be put
    // down to that argument.
    const Case cases[] = {
        {"null control GUID", &ignore_control, nullptr, 1, &trace_guid, &handle},
        {"null callback", nullptr, &guid, 1, &trace_guid, &handle},
        {"null handle out", &ignore_control, &guid, 1, &trace_guid, nullptr},
        {"count without array", &ignore_control, &guid, 1, nullptr, &handle},
        {"array entry without GUID", &ignore_control, &guid, 1, &no_guid, &handle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RegisterTraceGuidsW(c.callback, nullptr, c.control, c.count, c.regs, nullptr,
                                      nullptr, c.out),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(handle, 0x1234u);
        EXPECT_TRUE(registered_providers().empty());
    }
}

TEST_F(ProviderTest, RegistrationWithoutSessionLeavesProviderDisabled) {
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    EXPECT_NE(provider.registration, 0u);
    // With no session holding the GUID, registering calls nothing back, and the logger stays zero
    // until a later enable.
    EXPECT_EQ(provider.enables, 0);
    EXPECT_EQ(provider.logger, 0u);
    ASSERT_EQ(registered_providers().size(), 1u);
    EXPECT_TRUE(IsEqualGUID(registered_providers()[0], kProviderA));
}

TEST_F(ProviderTest, EventsReachSessionOnlyAtSufficientLevelAndFlag) {
    struct Case {
        UCHAR session_level;
        ULONG session_flags;
        ULONG event_flag;
        UCHAR event_level;
        bool delivered;
    };
    // An event passes when its level is not above the session's and its flag is among the
    // session's flags. Information (4) passes under verbose (5) but not under warning (3), and a
    // session with no flags gets none of these events at any level. Level none (0) is below every
    // session level used here, so the flag alone decides.
    const Case cases[] = {
        {TRACE_LEVEL_INFORMATION, kFlagDevice, kFlagDevice, TRACE_LEVEL_INFORMATION, true},
        {TRACE_LEVEL_VERBOSE, kFlagDevice | kFlagDriver, kFlagDriver, TRACE_LEVEL_INFORMATION,
         true},
        {TRACE_LEVEL_WARNING, kFlagDevice, kFlagDevice, TRACE_LEVEL_INFORMATION, false},
        {TRACE_LEVEL_VERBOSE, kFlagDriver, kFlagDevice, TRACE_LEVEL_INFORMATION, false},
        {TRACE_LEVEL_VERBOSE, 0, kFlagDevice, TRACE_LEVEL_INFORMATION, false},
        // a trace point that needs the flag only
        {TRACE_LEVEL_CRITICAL, kFlagDevice, kFlagDevice, TRACE_LEVEL_NONE, true},
        {TRACE_LEVEL_CRITICAL, kFlagDriver, kFlagDevice, TRACE_LEVEL_NONE, false},
    };
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.session_level) + " flags " +
                     std::to_string(c.session_flags) + ", event flag " +
                     std::to_string(c.event_flag) + " level " + std::to_string(c.event_level));
        // A new session for each case: its end disables the provider, so no level or flags carry
        // over into the next one.
        Session session;
        session.enable(kProviderA, c.session_level, c.session_flags);
        EXPECT_EQ(provider.level, c.session_level);
        EXPECT_EQ(provider.flags, c.session_flags);
        // The provider's own answer and the session's count are both checked, so an event counted
        // as sent but lost on the way would show.
        EXPECT_EQ(provider.trace(c.event_flag, c.event_level, 21), c.delivered);
        EXPECT_EQ(session.event_count(), c.delivered ? 1u : 0u);
    }
}

TEST_F(ProviderTest, CallbackRunsOnServiceThreadAndHasRunWhenEnableReturns) {
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    Session session;
    const TRACEHANDLE logger = session.enable(kProviderA, TRACE_LEVEL_INFORMATION, kFlagDevice);

    // Read straight after enable with no waiting, which holds only because enable returns after
    // the callback has run.
    EXPECT_EQ(provider.enables, 1);
    EXPECT_NE(provider.callback_thread, std::thread::id{});
    EXPECT_NE(provider.callback_thread, std::this_thread::get_id());
    EXPECT_NE(logger, 0u);
    EXPECT_EQ(provider.logger, logger);
    EXPECT_EQ(session.logger(kProviderA), logger);
    EXPECT_EQ(session.logger(kProviderB), 0u);
    // Logger and registration handles must not be confused: one is for sending messages, the other
    // for unregistering.
    EXPECT_NE(logger, provider.registration);
}

TEST_F(ProviderTest, DisableClearsProviderAndRetiresHandle) {
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    TRACEHANDLE retired = 0;
    {
        // The inner scope ends the session while the provider is still alive, so the disable done
        // by the session's end can be checked after it.
        Session session;
        retired = session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
        ASSERT_TRUE(provider.trace(kFlagDevice, TRACE_LEVEL_INFORMATION, 21));

        session.disable(kProviderA);
        EXPECT_EQ(provider.disables, 1);
        EXPECT_EQ(provider.logger, 0u);
        EXPECT_EQ(provider.level, 0);
        EXPECT_EQ(provider.flags, 0u);
        EXPECT_NE(provider.callback_thread, std::this_thread::get_id());
        EXPECT_EQ(session.logger(kProviderA), 0u);
        // The provider stops this one itself, because its cleared level and flags close the gate
        // before TraceMessage is called.
        EXPECT_FALSE(provider.trace(kFlagDevice, TRACE_LEVEL_INFORMATION, 22));
        // A provider that kept the old handle is refused, not heard.
        EXPECT_EQ(TraceMessage(retired, 0, &testing::kMessageGuid, 22, nullptr),
                  ERROR_INVALID_HANDLE);
        // The message captured before the disable is still there; disabling ends delivery but
        // discards nothing.
        EXPECT_EQ(session.event_count(), 1u);

        session.disable(kProviderA); // no longer held: nothing to tell the provider
        EXPECT_EQ(provider.disables, 1);

        session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
        EXPECT_EQ(provider.enables, 2);
        // A retired handle is not given out again by the next enable; otherwise a provider still
        // holding the old one would be heard again.
        EXPECT_NE(provider.logger, retired);
    }
    // The session's end disables what it still held.
    EXPECT_EQ(provider.disables, 2);
    EXPECT_EQ(provider.logger, 0u);
}

TEST_F(ProviderTest, ProviderRegisteredAfterEnableIsEnabledAtRegistration) {
    Session session;
    // No provider is registered yet. The session keeps the enable, and the level and flags given
    // here are what the late provider receives.
    const TRACEHANDLE logger = session.enable(kProviderA, TRACE_LEVEL_INFORMATION, kFlagDriver);
    Session other;
    other.enable(kProviderB, TRACE_LEVEL_VERBOSE, kFlagDevice);

    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    // Enabled before RegisterTraceGuidsW returned: its very first trace point is heard.
    EXPECT_EQ(provider.enables, 1);
    EXPECT_NE(provider.callback_thread, std::this_thread::get_id());
    EXPECT_EQ(provider.logger, logger);
    EXPECT_EQ(provider.level, TRACE_LEVEL_INFORMATION);
    EXPECT_EQ(provider.flags, kFlagDriver);
    EXPECT_TRUE(provider.trace(kFlagDriver, TRACE_LEVEL_INFORMATION, 10));
    EXPECT_EQ(session.event_count(), 1u);
    // The session waiting on another GUID must not receive this provider's messages.
    EXPECT_EQ(other.event_count(), 0u);
}

TEST_F(ProviderTest, NewestEnableWinsAndOlderSessionNeverGetsItBack) {
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    Session older;
    const TRACEHANDLE older_logger = older.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
    {
        Session newer;
        const TRACEHANDLE newer_logger =
            newer.enable(kProviderA, TRACE_LEVEL_INFORMATION, kFlagDriver);
        // The takeover reaches the provider as a second enable with no disable between, which is
        // why disables is still 0 further down.
        EXPECT_EQ(provider.enables, 2);
        EXPECT_EQ(provider.logger, newer_logger);
        EXPECT_EQ(provider.level, TRACE_LEVEL_INFORMATION);
        EXPECT_EQ(provider.flags, kFlagDriver);
        // The older session loses its handle at once, without having called disable itself.
        EXPECT_EQ(older.logger(kProviderA), 0u);

        EXPECT_TRUE(provider.trace(kFlagDriver, TRACE_LEVEL_INFORMATION, 10));
        EXPECT_EQ(newer.event_count(), 1u);
        EXPECT_EQ(older.event_count(), 0u);
        EXPECT_EQ(TraceMessage(older_logger, 0, &testing::kMessageGuid, 11, nullptr),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(older.event_count(), 0u);

        older.disable(kProviderA); // lost to `newer`: must not switch the provider off
        EXPECT_EQ(provider.disables, 0);
        EXPECT_EQ(provider.logger, newer_logger);
    }
    // Ending the newer session switches the provider off for good. The older enable is not
    // restored, so that session would have to enable again to hear anything.
    EXPECT_EQ(provider.disables, 1);
    EXPECT_EQ(provider.logger, 0u);
    EXPECT_EQ(older.logger(kProviderA), 0u);
}

TEST_F(ProviderTest, ReEnableBySameSessionChangesLevel) {
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    Session session;
    const TRACEHANDLE first = session.enable(kProviderA, TRACE_LEVEL_WARNING, kFlagDevice);
    EXPECT_FALSE(provider.trace(kFlagDevice, TRACE_LEVEL_INFORMATION, 21));
    // A change of level is a new enable with a new handle. The first handle is dead from here on,
    // so its level reads 0 while the second reports verbose.
    const TRACEHANDLE second = session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
    EXPECT_NE(first, second);
    EXPECT_EQ(GetTraceEnableLevel(first), 0);
    EXPECT_EQ(GetTraceEnableLevel(second), TRACE_LEVEL_VERBOSE);
    EXPECT_TRUE(provider.trace(kFlagDevice, TRACE_LEVEL_INFORMATION, 21));
    // Only the second trace counts; the one made under the warning level was filtered out.
    EXPECT_EQ(session.event_count(), 1u);
}

TEST_F(ProviderTest, UnregisteredProviderIsNoLongerCalled) {
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    ASSERT_EQ(UnregisterTraceGuids(provider.registration), ERROR_SUCCESS);
    // A registration handle works once: using it again is an error, just like passing zero.
    EXPECT_EQ(UnregisterTraceGuids(provider.registration), ERROR_INVALID_HANDLE);
    EXPECT_EQ(UnregisterTraceGuids(0), ERROR_INVALID_HANDLE);
    // The handle is dead now, so the provider object must not keep it.
    provider.registration = 0;

    Session session;
    // Enabling a GUID that nobody has registered is allowed; it simply finds no callback to run.
    session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
    session.disable(kProviderA);
    EXPECT_EQ(provider.enables, 0);
    EXPECT_EQ(provider.disables, 0);
}

TEST_F(ProviderTest, SeveralRegistrationsOfOneGuidAreAllEnabled) {
    TinyProvider first;
    TinyProvider second;
    ASSERT_EQ(first.register_guid(kProviderA), ERROR_SUCCESS);
    ASSERT_EQ(second.register_guid(kProviderA), ERROR_SUCCESS);
    EXPECT_NE(first.registration, second.registration);
    Session session;
    // A single enable reaches both registrations and gives them the same logger handle, although
    // their registration handles differ.
    const TRACEHANDLE logger = session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
    EXPECT_EQ(first.logger, logger);
    EXPECT_EQ(second.logger, logger);
}

// The module that registered may be unloaded without unregistering: after the
// host forgets its code range, nothing may call into it again.
TEST_F(ProviderTest, ForgottenRegistrationsAreNeverCalledAgain) {
    // Two instances of the template have separate static control functions at separate addresses,
    // so a code range can cover one callback and miss the other.
    TinyProviderT<1> unloaded;
    TinyProviderT<2> staying;
    ASSERT_EQ(unloaded.register_guid(kProviderA), ERROR_SUCCESS);
    ASSERT_EQ(staying.register_guid(kProviderB), ERROR_SUCCESS);
    Session session;
    session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
    session.enable(kProviderB, TRACE_LEVEL_VERBOSE, kFlagDevice);
    ASSERT_EQ(unloaded.enables, 1);

    const auto* code = reinterpret_cast<const char*>(&TinyProviderT<1>::control);
    EXPECT_EQ(forget_registrations(code, code), 0u); // the range ends before `end`
    // A registration is matched by the address of its callback, so one byte is enough to cover it,
    // and the return value counts what was dropped.
    EXPECT_EQ(forget_registrations(code, code + 1), 1u);
    unloaded.registration = 0; // its code is "gone": nobody unregisters it
    ASSERT_EQ(registered_providers().size(), 1u);
    EXPECT_TRUE(IsEqualGUID(registered_providers()[0], kProviderB));

    // The forgotten GUID is enabled and disabled again with nobody registered under it; the
    // counters below prove that the old callback was not run.
    session.enable(kProviderA, TRACE_LEVEL_INFORMATION, kFlagDevice);
    session.disable(kProviderA);
    session.disable(kProviderB);
    EXPECT_EQ(unloaded.enables, 1);
    EXPECT_EQ(unloaded.disables, 0);
    EXPECT_EQ(staying.disables, 1);

    // The module loaded anew registers again and is enabled at registration.
    session.enable(kProviderA, TRACE_LEVEL_INFORMATION, kFlagDevice);
    TinyProviderT<1> reloaded;
    ASSERT_EQ(reloaded.register_guid(kProviderA), ERROR_SUCCESS);
    EXPECT_EQ(reloaded.enables, 1);
    EXPECT_EQ(reloaded.logger, session.logger(kProviderA));

    // Without a range, everything left is forgotten: staying and reloaded, which makes 2. The
    // session still holds kProviderA and outlives reloaded, so its closing disable must find no
    // callback to run.
    EXPECT_EQ(forget_registrations(), 2u);
    staying.registration = 0;
    reloaded.registration = 0;
}

TEST_F(ProviderTest, EnableQueriesRefuseHandlesThatAreNotLive) {
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    Session session;
    const TRACEHANDLE retired = session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
    session.disable(kProviderA);
    // This second enable makes a live handle beside the retired one for the same GUID, so the
    // queries must tell handles apart and not just GUIDs.
    const TRACEHANDLE live = session.enable(kProviderA, TRACE_LEVEL_ERROR, 0x30);

    // The last error is set to the opposite of what is expected before each query. A returned 0
    // may be a real level or flag value, so only the last error tells success from refusal, and a
    // stale one would hide a query that never set it.
    SetLastError(ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetTraceEnableLevel(live), TRACE_LEVEL_ERROR);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetTraceEnableFlags(live), 0x30u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    // One of each kind that is not live: zero, the invalid marker, a registration handle, a logger
    // already disabled and a number never issued.
    const TRACEHANDLE refused[] = {0, INVALID_PROCESSTRACE_HANDLE, provider.registration, retired,
                                   live + 1};
    for (const TRACEHANDLE handle : refused) {
        SCOPED_TRACE(handle);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetTraceEnableLevel(handle), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetTraceEnableFlags(handle), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(ProviderTest, LoggerHandleIsReadFromTheControlBuffer) {
    TinyProvider provider;
    ASSERT_EQ(provider.register_guid(kProviderA), ERROR_SUCCESS);
    Session session;
    const TRACEHANDLE live = session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);

    // The header mimics the buffer a control callback receives: BufferSize tells how much may be
    // read, and HistoricalContext carries the logger handle.
    WNODE_HEADER header{};
    header.BufferSize = sizeof header;
    header.HistoricalContext = live;
    EXPECT_EQ(GetTraceLoggerHandle(&header), live);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    struct Case {
        const char* name;
        ULONG buffer_size;
        TRACEHANDLE context;
        DWORD error;
    };
    // The undersized row carries a live handle and still fails with a parameter error, so the size
    // is checked before the handle. The other rows have the full size and fail on the handle
    // alone.
    const Case cases[] = {
        {"undersized buffer", sizeof(WNODE_HEADER) - 1, live, ERROR_INVALID_PARAMETER},
        {"never issued", sizeof(WNODE_HEADER), live + 1, ERROR_INVALID_HANDLE},
        {"registration handle", sizeof(WNODE_HEADER), provider.registration, ERROR_INVALID_HANDLE},
        {"zero", sizeof(WNODE_HEADER), 0, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        header.BufferSize = c.buffer_size;
        header.HistoricalContext = c.context;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetTraceLoggerHandle(&header), INVALID_PROCESSTRACE_HANDLE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetTraceLoggerHandle(nullptr), INVALID_PROCESSTRACE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A short buffer that says it is short is refused without being read past
    // its end (the address sanitizer build sees any read beyond it).
    auto short_buffer = std::make_unique<ULONG[]>(2);
    short_buffer[0] = 2 * sizeof(ULONG);
    short_buffer[1] = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetTraceLoggerHandle(short_buffer.get()), INVALID_PROCESSTRACE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A callback that tries a control operation would wait for the operation that
// is waiting for it; it is refused instead of hanging.
struct Unregistering {
    TRACEHANDLE registration = 0;
    // Starts as success, which is not the expected answer, so a callback that never ran fails the
    // test too.
    ULONG result = ERROR_SUCCESS;
    // Static because the registration takes a plain function pointer; the object comes back
    // through the context argument.
    static ULONG WINAPI control(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID) {
        auto* self = static_cast<Unregistering*>(context);
        // Acts on the enable request only, so the disable at the session's end cannot overwrite
        // the result.
        if (code == WMI_ENABLE_EVENTS) {
            self->result = UnregisterTraceGuids(self->registration);
        }
        return ERROR_SUCCESS;
    }
};

TEST_F(ProviderTest, ControlOperationFromCallbackIsRefused) {
    Unregistering provider;
    // Passing no trace GUIDs is valid when the count is 0 as well; a null array is refused only
    // with a nonzero count.
    ASSERT_EQ(RegisterTraceGuidsW(&Unregistering::control, &provider, &kProviderA, 0, nullptr,
                                  nullptr, nullptr, &provider.registration),
              ERROR_SUCCESS);
    {
        // The session ends inside this scope, so its closing disable still finds the provider
        // registered.
        Session session;
        session.enable(kProviderA, TRACE_LEVEL_VERBOSE, kFlagDevice);
        EXPECT_EQ(provider.result, ERROR_ACCESS_DENIED);
    }
    // The refused attempt left the registration intact, and the same call succeeds once it is made
    // outside a callback.
    EXPECT_EQ(UnregisterTraceGuids(provider.registration), ERROR_SUCCESS);
}

} // namespace
} // namespace hidcfu::etw
