/*
 * Checks events, waits, threads and handles against a virtual clock, so that durations can be
 * compared exactly and long timeouts cost no real time. The clock moves on when the test's threads
 * are blocked, which lets a Sleep in one thread order its actions against waits in another.
 * Threads are either joined, waited for through their handle or an event, or watched through the
 * running count before a test ends. Failure checks look at both the return value and the last
 * error, and fault plans make chosen calls fail by site name and call number.
 */
#include "platform/win32/handles.h"
#include "platform/win32/threads.h"
#include "win32_fixture.h"

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace hidcfu::platform::testing {
namespace {

using EventTest = VirtualTimeTest;
using WaitTest = VirtualTimeTest;
using ThreadTest = VirtualTimeTest;
using HandleTest = VirtualTimeTest;

// Whether an event is signalled right now, without waiting. Consumes an
// auto-reset event, so callers look once.
bool poll(HANDLE event) {
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// One row of the wait-any table. The three vectors run in parallel, one entry per event, and
// expected is either the index of the event that ends the wait or WAIT_TIMEOUT.
struct WaitAnyCase {
    const char* name;
    std::vector<bool> manual_reset;
    std::vector<bool> signalled;
    DWORD expected;
    // Which events are still signalled after the wait returned.
    std::vector<bool> signalled_after;
};

TEST_F(WaitTest, WaitAnyReportsLowestSignalledIndexAndConsumesOnlyThatOne) {
    const std::vector<WaitAnyCase> cases = {
        {"all auto, all set", {false, false, false}, {true, true, true}, 0, {false, true, true}},
        {"auto, last two set", {false, false, false}, {false, true, true}, 1, {false, false, true}},
        {"only last set", {false, false, false}, {false, false, true}, 2, {false, false, false}},
        {"manual first stays set", {true, false}, {true, true}, 0, {true, true}},
        {"manual after auto", {false, true}, {false, true}, 1, {false, true}},
        {"none set", {false, true}, {false, false}, WAIT_TIMEOUT, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scoped handles own the events and raw only borrows their values for the call, so
        // both must live through the checks below. Each case builds new events, so no signal
        // carries over from the previous one.
        std::vector<ScopedHandle> events;
        std::vector<HANDLE> raw;
        for (std::size_t i = 0; i < c.manual_reset.size(); ++i) {
            events.push_back(make_event(c.manual_reset[i], c.signalled[i]));
            raw.push_back(events.back().get());
        }
        // The zero timeout makes this a pure look: with nothing set it returns WAIT_TIMEOUT at
        // once.
        const DWORD result =
            WaitForMultipleObjectsEx(static_cast<DWORD>(raw.size()), raw.data(), FALSE, 0, FALSE);
        // WAIT_OBJECT_0 is 0, so the result can be compared with a plain index. With auto-reset
        // events set as {false, true, true}, index 1 is reported and consumed while event 2 stays
        // set.
        EXPECT_EQ(result, c.expected);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            EXPECT_EQ(poll(raw[i]), c.signalled_after[i]) << "event " << i;
        }
    }
}

TEST_F(WaitTest, WaitSeesSignalFromAnotherThreadAtItsVirtualTime) {
    ScopedHandle stop = make_event(false, false);
    ScopedHandle update = make_event(false, false);
    std::thread signaller = spawn_thread([&] {
        Sleep(40);
        SetEvent(update.get());
    });
    // The order fixes the result: update sits at index 1, hence WAIT_OBJECT_0 + 1 below. Stop is
    // not set in this test, and with an INFINITE timeout only the signaller can end the wait.
    const std::array<HANDLE, 2> wait_handles = {stop.get(), update.get()};
    EXPECT_EQ(WaitForMultipleObjectsEx(2, wait_handles.data(), FALSE, INFINITE, FALSE),
              WAIT_OBJECT_0 + 1);
    EXPECT_EQ(now(), 40 * kNanosPerMilli);
    join_thread(signaller);
}

TEST_F(WaitTest, TimeoutsLastExactlyTheirVirtualDuration) {
    ScopedHandle event = make_event(true, false);
    // 0xFFFFFFFE is the longest finite timeout, one below INFINITE. It lasts more than 49 days of
    // virtual time and must not be taken for an endless wait.
    for (const DWORD ms : {0u, 1u, 16u, 5000u, 0xFFFFFFFEu}) {
        SCOPED_TRACE(ms);
        const Nanos before = now();
        EXPECT_EQ(WaitForSingleObject(event.get(), ms), WAIT_TIMEOUT);
        EXPECT_EQ(now() - before, static_cast<Nanos>(ms) * kNanosPerMilli);
        const Nanos before_multi = now();
        const HANDLE one = event.get();
        // The same event and duration go through the multiple-object call, measured from a new
        // starting time, because each timed-out wait has already moved the clock.
        EXPECT_EQ(WaitForMultipleObjects(1, &one, FALSE, ms), WAIT_TIMEOUT);
        EXPECT_EQ(now() - before_multi, static_cast<Nanos>(ms) * kNanosPerMilli);
    }
}

TEST_F(WaitTest, SleepTakesExactlyItsVirtualDuration) {
    // Zero is included to show that Sleep(0) leaves the clock where it was.
    for (const DWORD ms : {0u, 1u, 250u, 5000u}) {
        SCOPED_TRACE(ms);
        const Nanos before = now();
        Sleep(ms);
        EXPECT_EQ(now() - before, static_cast<Nanos>(ms) * kNanosPerMilli);
    }
}

// A row of arguments that must be refused. The default for no_array lets just the row that passes
// a null array mention it.
struct BadWaitCase {
    const char* name;
    DWORD count;
    BOOL wait_all;
    bool no_array = false;
};

TEST_F(WaitTest, BadWaitArgumentsFailWithInvalidParameter) {
    std::vector<ScopedHandle> events;
    std::vector<HANDLE> raw;
    // One event more than the limit, so the oversized count still describes a real array. They are
    // all set, so a call that slipped past the argument check would return WAIT_OBJECT_0 and be
    // noticed.
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i) {
        events.push_back(make_event(true, true));
        raw.push_back(events.back().get());
    }
    const std::vector<BadWaitCase> cases = {
        {"no handles", 0, FALSE},
        {"more than the maximum", MAXIMUM_WAIT_OBJECTS + 1, FALSE},
        {"wait for all", 2, TRUE},
        {"no array", 2, FALSE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the error left by the previous case, which would otherwise satisfy the check by
        // itself.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjectsEx(c.count, c.no_array ? nullptr : raw.data(), c.wait_all,
                                           0, FALSE),
                  WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The maximum itself is fine.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, raw.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST_F(EventTest, ManualResetReleasesEveryWaiterAutoResetExactlyOne) {
    for (const bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        ScopedHandle event = make_event(manual, false);
        // Each waiter writes its own slot through a reference. The array has a fixed size, so the
        // references stay valid, and the slots are read only after the joins.
        std::array<DWORD, 3> results{};
        std::vector<std::thread> waiters;
        for (auto& result : results) {
            waiters.push_back(spawn_thread(
                [&event, &result] { result = WaitForSingleObject(event.get(), 1000); }));
        }
        // Time reaches 10 ms only once every waiter is blocked in its wait.
        Sleep(10);
        SetEvent(event.get());
        for (auto& waiter : waiters) {
            join_thread(waiter);
        }
        int released = 0;
        for (const DWORD result : results) {
            released += result == WAIT_OBJECT_0 ? 1 : 0;
            EXPECT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT) << result;
        }
        // A manual-reset event lets all three through. An auto-reset event lets one through and
        // the other two run out their 1000 ms, which is why both results are accepted above.
        EXPECT_EQ(released, manual ? 3 : 1);
        // The manual-reset event is still set after releasing its waiters, while the auto-reset
        // one was used up by the single release.
        EXPECT_EQ(poll(event.get()), manual);
    }
}

TEST_F(EventTest, ResetClearsAndSetIsIdempotent) {
    ScopedHandle event = make_event(true, true);
    EXPECT_TRUE(ResetEvent(event.get()));
    EXPECT_FALSE(poll(event.get()));
    EXPECT_TRUE(SetEvent(event.get()));
    EXPECT_TRUE(SetEvent(event.get()));
    EXPECT_TRUE(poll(event.get()));
    ScopedHandle automatic = make_event(false, false);
    SetEvent(automatic.get());
    SetEvent(automatic.get());
    // Two sets before a wait still release only one wait.
    EXPECT_TRUE(poll(automatic.get()));
    EXPECT_FALSE(poll(automatic.get()));
}

TEST_F(EventTest, PingPongBetweenTwoThreadsLosesNoWakeUp) {
    constexpr int kExchanges = 20000;
    ScopedHandle ping = make_event(false, false);
    ScopedHandle pong = make_event(false, false);
    // Atomic because the partner thread increments it, while the test thread reads it after the
    // join.
    std::atomic<int> partner_timeouts{0};
    std::thread partner = spawn_thread([&] {
        for (int i = 0; i < kExchanges; ++i) {
            // If a wake-up were lost, both threads would end up blocked, the clock would run to
            // the deadline, and this wait would time out instead of hanging the test.
            if (WaitForSingleObject(ping.get(), 1000) != WAIT_OBJECT_0) {
                ++partner_timeouts;
                return;
            }
            SetEvent(pong.get());
        }
    });
    int timeouts = 0;
    // Stops at the first timeout, since the exchange is out of step from then on and further
    // rounds would prove nothing.
    for (int i = 0; i < kExchanges && timeouts == 0; ++i) {
        SetEvent(ping.get());
        if (WaitForSingleObject(pong.get(), 1000) != WAIT_OBJECT_0) {
            ++timeouts;
        }
    }
    join_thread(partner);
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(partner_timeouts, 0);
    // One of the two always runs, so time never had a reason to move.
    EXPECT_EQ(now(), 0);
}

// Keeps the thread alive for 250 ms of virtual time, then hands the parameter back as the exit
// code, so a test can choose the code by passing an integer cast to a pointer.
DWORD WINAPI sleep_then_return(LPVOID parameter) {
    Sleep(250);
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
}

TEST_F(ThreadTest, HandleIsSignalledWhenTheThreadEnds) {
    DWORD id = 0;
    ScopedHandle thread(CreateThread(nullptr, 0, sleep_then_return,
                                     reinterpret_cast<LPVOID>(std::uintptr_t{7}), 0, &id));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_NE(id, 0u);
    // Starts at a value other than STILL_ACTIVE, so the check below shows that the query wrote it.
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(threads::running_count(), 1u);

    EXPECT_EQ(WaitForSingleObject(thread.get(), 100), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
    // The timed-out wait used 100 ms and the second one the remaining 150, so the thread's 250 ms
    // are counted once.
    EXPECT_EQ(now(), 250 * kNanosPerMilli);
    EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(threads::running_count(), 0u);
    // An ended thread stays signalled for every later wait.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
}

// Borrowed event handles shared with wait_for_go. The object lives on the test's stack, so it has
// to stay there until the thread has finished with it.
struct Handshake {
    HANDLE go;
    HANDLE done;
};

DWORD WINAPI wait_for_go(LPVOID parameter) {
    auto* handshake = static_cast<Handshake*>(parameter);
    WaitForSingleObject(handshake->go, INFINITE);
    SetEvent(handshake->done);
    return 0;
}

TEST_F(ThreadTest, ClosingTheHandleDoesNotEndTheThread) {
    ScopedHandle go = make_event(false, false);
    ScopedHandle done = make_event(false, false);
    Handshake handshake{go.get(), done.get()};
    HANDLE thread = CreateThread(nullptr, 0, wait_for_go, &handshake, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    // The thread is blocked on go, which has not been set yet, so a count of 1 here means it
    // outlived its only handle.
    EXPECT_EQ(threads::running_count(), 1u);
    SetEvent(go.get());
    // With the thread handle closed, done is what tells the test that the thread ran on after go
    // was set.
    EXPECT_EQ(WaitForSingleObject(done.get(), INFINITE), WAIT_OBJECT_0);
}

TEST_F(ThreadTest, BadStartsAndExitCodeQueriesAreRefused) {
    // Taken before the refused starts, to show that they leave neither an open handle nor a
    // running thread.
    const std::size_t open_before = handles::open_count();
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Nothing here would ever resume a suspended thread.
    constexpr DWORD kCreateSuspended = 0x00000004;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateThread(nullptr, 0, sleep_then_return, nullptr, kCreateSuspended, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(handles::open_count(), open_before);
    EXPECT_EQ(threads::running_count(), 0u);

    // A live thread, so the next query can fail only because of its null output pointer and not
    // because of the handle.
    ScopedHandle thread(CreateThread(nullptr, 0, sleep_then_return, nullptr, 0, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetExitCodeThread(thread.get(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ScopedHandle event = make_event(true, true);
    // A marker value: a refused query must leave the caller's variable as it was.
    DWORD code = 12345;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetExitCodeThread(event.get(), &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(code, 12345u);
    // Waits the thread out so that it does not run on past the test.
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
}

TEST_F(HandleTest, ClosedUnknownAndWrongKindHandlesAreInvalid) {
    ScopedHandle event = make_event(true, false);
    // Closed before the thread below is created. If handle values were handed out again, this one
    // could come to name that thread and the "closed" row would no longer be invalid.
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    ScopedHandle thread(CreateThread(nullptr, 0, sleep_then_return, nullptr, 0, nullptr));

    struct Case {
        const char* name;
        HANDLE handle;
        // Set for the live thread, which is wrong for SetEvent and ResetEvent but valid for waits,
        // closing and exit-code queries. Those checks are skipped for it, and closing it here
        // would also take the handle away from its owner.
        bool is_event_kind;
    };
    const std::vector<Case> cases = {
        {"closed", closed, false},
        {"never issued", reinterpret_cast<HANDLE>(std::uintptr_t{0x7ff0}), false},
        {"off by one", reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event.get()) + 1),
         false},
        {"null", nullptr, false},
        {"invalid handle value", INVALID_HANDLE_VALUE, false},
        {"thread is not an event", thread.get(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call under test runs while the argument is evaluated, so GetLastError still sees its
        // error. Clearing the error afterwards makes the next call set its own.
        const auto expect_invalid = [](bool failed) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
            SetLastError(ERROR_SUCCESS);
        };
        expect_invalid(SetEvent(c.handle) == FALSE);
        expect_invalid(ResetEvent(c.handle) == FALSE);
        if (!c.is_event_kind) {
            expect_invalid(WaitForSingleObject(c.handle, 0) == WAIT_FAILED);
            // One valid handle must not rescue the wait. The event is not set, so ignoring the bad
            // entry would give WAIT_TIMEOUT instead of WAIT_FAILED.
            const std::array<HANDLE, 2> mixed = {event.get(), c.handle};
            expect_invalid(WaitForMultipleObjectsEx(2, mixed.data(), FALSE, 0, FALSE) ==
                           WAIT_FAILED);
            expect_invalid(CloseHandle(c.handle) == FALSE);
            DWORD code = 0;
            expect_invalid(GetExitCodeThread(c.handle, &code) == FALSE);
        }
    }
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
}

TEST_F(HandleTest, OpenHandlesListsKindsInCreationOrderAndValuesAreNotReused) {
    const std::size_t count_before = handles::open_count();
    ScopedHandle first = make_event(true, false);
    ScopedHandle thread(CreateThread(nullptr, 0, sleep_then_return, nullptr, 0, nullptr));
    ScopedHandle second = make_event(false, false);
    EXPECT_EQ(handles::open_count(), count_before + 3);

    const auto open = handles::open_handles();
    ASSERT_GE(open.size(), 3u);
    // Handles opened before the test may come first in the list, so only the last three entries
    // are compared.
    const auto tail = std::vector<handles::OpenHandle>(open.end() - 3, open.end());
    EXPECT_EQ(tail[0].value, reinterpret_cast<std::uintptr_t>(first.get()));
    EXPECT_EQ(tail[0].kind, "event");
    EXPECT_EQ(tail[1].kind, "thread");
    EXPECT_EQ(tail[2].kind, "event");
    EXPECT_LT(tail[0].serial, tail[1].serial);
    EXPECT_LT(tail[1].serial, tail[2].serial);

    // Kept purely as a number to compare with; after the reset it no longer names an open handle.
    const HANDLE old_value = second.get();
    second.reset();
    ScopedHandle replacement = make_event(false, false);
    EXPECT_NE(replacement.get(), old_value);
    // One handle closed and one opened since the last count, so the total is unchanged.
    EXPECT_EQ(handles::open_count(), count_before + 3);
    EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
}

// Pairs a fault site with the call that reaches it. The lambdas in the table capture nothing,
// which is what lets them convert to plain function pointers.
struct CreateFaultCase {
    const char* site;
    HANDLE (*create)();
};

TEST_F(HandleTest, InjectedCreateFailuresReturnNullWithNoResources) {
    const std::vector<CreateFaultCase> cases = {
        {"CreateEventW", [] { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }},
        {"CreateThread",
         [] { return CreateThread(nullptr, 0, sleep_then_return, nullptr, 0, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        faults::reset();
        // Only call 2 fails, so the calls on either side of it must succeed. The third shows that
        // one failure does not spoil later creations.
        faults::fail_nth(c.site, 2);
        ScopedHandle first(c.create());
        const std::size_t open_after_first = handles::open_count();
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(c.create(), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
        EXPECT_EQ(handles::open_count(), open_after_first);
        ScopedHandle third(c.create());
        EXPECT_NE(first.get(), nullptr);
        EXPECT_NE(third.get(), nullptr);
        // The failed call counts as reached, giving 3 calls in all with 1 injected.
        EXPECT_EQ(faults::reached().at(c.site), 3u);
        EXPECT_EQ(faults::injected(), 1u);
    }
    // Let the threads of the thread case finish inside this test.
    while (threads::running_count() != 0) {
        // The scoped handles are gone by now, so the running count is what is left to watch.
        // Sleeping blocks this thread, which lets the clock reach the end of the threads' 250 ms.
        Sleep(50);
    }
}

TEST_F(HandleTest, InjectedWaitFailuresReturnWaitFailed) {
    // Manual reset and already set, so an unfaulted wait returns at once however often it is
    // repeated, even with INFINITE. Any WAIT_FAILED below therefore comes from the plan.
    ScopedHandle event = make_event(true, true);
    const HANDLE one = event.get();
    const std::vector<std::pair<const char*, DWORD (*)(HANDLE)>> cases = {
        {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, INFINITE); }},
        {"WaitForMultipleObjects",
         [](HANDLE h) { return WaitForMultipleObjects(1, &h, FALSE, INFINITE); }},
        {"WaitForMultipleObjectsEx",
         [](HANDLE h) { return WaitForMultipleObjectsEx(1, &h, FALSE, INFINITE, FALSE); }},
    };
    for (const auto& [site, wait] : cases) {
        SCOPED_TRACE(site);
        faults::reset();
        // Unlike fail_nth, this keeps failing from the given call onwards: of three waits the
        // first succeeds and the other two are injected failures.
        faults::fail_from(site, 2);
        EXPECT_EQ(wait(one), WAIT_OBJECT_0);
        EXPECT_EQ(wait(one), WAIT_FAILED);
        EXPECT_EQ(wait(one), WAIT_FAILED);
        EXPECT_EQ(faults::reached().at(site), 3u);
        EXPECT_EQ(faults::injected(), 2u);
    }
}

} // namespace
} // namespace hidcfu::platform::testing
