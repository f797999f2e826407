// Events, waits, threads, Sleep, the last-error value and CloseHandle.
//
// Each object's signalled state lives under the object's own lock, and every
// wait blocks through the clock, so virtual time sees a waiting thread as
// idle; the worker of one device and the threads of another never wait for
// each other's locks.
#include "platform/win32/clock.h"
#include "platform/win32/faults.h"
#include "platform/win32/handles.h"
#include "platform/win32/threads.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

namespace hidcfu::platform {

namespace {

// Kept per thread, so a failure on one thread never overwrites the value another is about to read.
// SetEvent, ResetEvent, CloseHandle and the waits leave it alone when they succeed, so read it
// only after a call has reported failure.
thread_local DWORD t_last_error = ERROR_SUCCESS;

// The flag is read and changed under state_mutex(), which SetEvent, ResetEvent and the wait loops
// take first. A wait tests is_signalled() and calls consume() under one hold of that lock, so two
// waits can't both take a single auto-reset signal. Signals aren't counted: two sets before a wait
// release one auto-reset waiter, not two.
class Event final : public handles::Waitable {
public:
    Event(bool manual_reset, bool signalled) : manual_reset_(manual_reset), signalled_(signalled) {}
    const char* kind_name() const override { return "event"; }
    bool is_signalled() const override { return signalled_; }
    void consume() override {
        if (!manual_reset_) {
            signalled_ = false;
        }
    }
    // Caller holds the object's lock.
    void set() {
        signalled_ = true;
        // Wakes all waiters even for an auto-reset event. The first to get the lock consumes the
        // signal; the others find the flag clear and block again.
        waiters().wake_all();
    }
    void reset() { signalled_ = false; }

private:
    const bool manual_reset_;
    bool signalled_;
};

// Inherits the empty consume(), so once finished it stays signalled and each later wait on it
// returns at once. The running thread and the handle table share ownership, so closing the handle
// early neither stops the thread nor frees this object under it.
class ThreadObject final : public handles::Waitable {
public:
    const char* kind_name() const override { return "thread"; }
    bool is_signalled() const override { return finished_; }
    // Caller holds the object's lock.
    void finish(DWORD exit_code) {
        exit_code_ = exit_code;
        finished_ = true;
        waiters().wake_all();
    }
    DWORD exit_code() const { return finished_ ? exit_code_ : STILL_ACTIVE; }

private:
    bool finished_ = false;
    DWORD exit_code_ = STILL_ACTIVE;
};

// Raised by CreateThread before the spawn and lowered once, either by the thread as it ends or by
// CreateThread when the spawn fails.
std::atomic<std::size_t> g_running_threads{0};
std::atomic<DWORD> g_next_thread_id{1};

// Gives an absolute time, so a wait woken without a signal goes back to sleep for the remainder
// and not for the full timeout again. No value means wait for ever; 0 ms gives the present moment,
// which makes the wait a single poll.
std::optional<Nanos> deadline_after(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        return std::nullopt;
    }
    // The cast comes before the product: 5000 ms is 5,000,000,000 ns, which a 32-bit DWORD can't
    // hold.
    return now() + static_cast<Nanos>(milliseconds) * kNanosPerMilli;
}

// A wait on one object, the common case (every wait of an exchange): the
// same as wait_any's without its tables for MAXIMUM_WAIT_OBJECTS objects.
DWORD wait_one(HANDLE handle, DWORD milliseconds, const char* site) {
    // Declared before the lock, so it is destroyed after it: the mutex inside the object must
    // outlive its unlocking, even if the handle is closed during the wait.
    const std::shared_ptr<handles::Waitable> object = handles::lookup_as<handles::Waitable>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (faults::should_fail(site)) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return WAIT_FAILED;
    }
    WaitLock lock = lock_state(object->state_mutex());
    const std::optional<Nanos> deadline = deadline_after(milliseconds);
    for (;;) {
        // Tested before the deadline, so a wait of 0 ms still takes an object that is already
        // signalled, and a signal arriving right at the deadline wins over the timeout.
        if (object->is_signalled()) {
            object->consume();
            return WAIT_OBJECT_0;
        }
        if (deadline && now() >= *deadline) {
            return WAIT_TIMEOUT;
        }
        // A return from here proves nothing about the state, since another waiter may have
        // consumed the signal first; the loop tests both conditions again.
        block(lock, object->waiters(), deadline);
    }
}

DWORD wait_any(DWORD count, const HANDLE* handles_in, BOOL wait_all, DWORD milliseconds,
               const char* site) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles_in == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (wait_all) {
        // Nothing in the driver waits for all; refusing is clearer than a
        // half-right emulation.
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (count == 1) {
        return wait_one(handles_in[0], milliseconds, site);
    }
    // These references keep the objects, and with them the mutexes and waiter lists pointed to
    // below, alive until the locks have been released: locals are destroyed in reverse order, so
    // this array outlives the locks.
    std::array<std::shared_ptr<handles::Waitable>, MAXIMUM_WAIT_OBJECTS> objects;
    std::array<WaitList*, MAXIMUM_WAIT_OBJECTS> lists{};
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = handles::lookup_as<handles::Waitable>(handles_in[i]);
        // One handle that is closed, unknown or not waitable fails the whole wait, before a lock
        // is taken or a signal consumed.
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        lists[i] = &objects[i]->waiters();
    }
    if (faults::should_fail(site)) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return WAIT_FAILED;
    }

    // Every object's lock, each once, in the order of their addresses, so
    // that two waits on the same objects can never hold one each.
    std::array<std::mutex*, MAXIMUM_WAIT_OBJECTS> mutexes{};
    for (DWORD i = 0; i < count; ++i) {
        mutexes[i] = &objects[i]->state_mutex();
    }
    std::sort(mutexes.begin(), mutexes.begin() + count);
    // The same handle may be passed twice, and locking a std::mutex twice from one thread is
    // undefined. For A, B, A the sorted list holds A's mutex twice and B's once, and distinct
    // becomes 2.
    const auto distinct = static_cast<std::size_t>(
        std::unique(mutexes.begin(), mutexes.begin() + count) - mutexes.begin());
    std::array<std::optional<WaitLock>, MAXIMUM_WAIT_OBJECTS> locks;
    // Points into locks, which therefore has to stay in place until the wait returns.
    std::array<std::unique_lock<std::mutex>*, MAXIMUM_WAIT_OBJECTS> held{};
    for (std::size_t i = 0; i < distinct; ++i) {
        held[i] = &locks[i].emplace(lock_state(*mutexes[i]));
    }

    const std::optional<Nanos> deadline = deadline_after(milliseconds);
    for (;;) {
        // Lowest index first: callers rank their events by position.
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->is_signalled()) {
                // Only the returned object is consumed. With objects 1 and 2 both signalled the
                // result is WAIT_OBJECT_0 + 1, and event 2 keeps its signal for a later wait.
                objects[i]->consume();
                return WAIT_OBJECT_0 + i;
            }
        }
        if (deadline && now() >= *deadline) {
            return WAIT_TIMEOUT;
        }
        // The two spans differ in length when handles repeat: one lock for each distinct object,
        // but one list entry for each handle passed.
        block_any(std::span<std::unique_lock<std::mutex>* const>(held.data(), distinct),
                  std::span<WaitList* const>(lists.data(), count), deadline);
    }
}

} // namespace

namespace threads {
std::size_t running_count() {
    return g_running_threads.load();
}
} // namespace threads

} // namespace hidcfu::platform

using namespace hidcfu::platform;

extern "C" {

DWORD WINAPI GetLastError(void) {
    return t_last_error;
}

VOID WINAPI SetLastError(DWORD dwErrCode) {
    t_last_error = dwErrCode;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName) {
    // Security attributes and names have no meaning inside one process here.
    UNREFERENCED_PARAMETER(lpEventAttributes);
    UNREFERENCED_PARAMETER(lpName);
    try {
        if (faults::should_fail("CreateEventW")) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        HANDLE handle =
            handles::insert(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
        if (handle == nullptr) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        // Windows callers may look for ERROR_ALREADY_EXISTS after a successful create, so a stale
        // value must not survive.
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    // The lookup is by kind, so a thread's handle is refused here with ERROR_INVALID_HANDLE just
    // as a closed one is.
    auto event = handles::lookup_as<Event>(hEvent);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto lock = lock_state(event->state_mutex());
    event->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto event = handles::lookup_as<Event>(hEvent);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto lock = lock_state(event->state_mutex());
    event->reset();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    try {
        return wait_any(1, &hHandle, FALSE, dwMilliseconds, "WaitForSingleObject");
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    try {
        return wait_any(nCount, lpHandles, bWaitAll, dwMilliseconds, "WaitForMultipleObjects");
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL bAlertable) {
    // No asynchronous procedure calls are ever queued here, so an alertable
    // wait is an ordinary wait.
    UNREFERENCED_PARAMETER(bAlertable);
    try {
        return wait_any(nCount, lpHandles, bWaitAll, dwMilliseconds, "WaitForMultipleObjectsEx");
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
}

VOID WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        // Never returns. With no waiter list and no deadline nothing ends the sleep, and the loop
        // blocks again should block_any come back.
        auto world = lock_world();
        for (;;) {
            block_any(world, {}, std::nullopt);
        }
    }
    sleep_for(static_cast<Nanos>(dwMilliseconds) * kNanosPerMilli);
}

ULONGLONG WINAPI GetTickCount64(void) {
    // Reads the same clock as the wait deadlines, so the two agree, and rounds down: 1,999,999 ns
    // is still tick 1.
    return static_cast<ULONGLONG>(now() / kNanosPerMilli);
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
    UNREFERENCED_PARAMETER(lpThreadAttributes);
    UNREFERENCED_PARAMETER(dwStackSize); // the host's default stack is ample
    constexpr DWORD kCreateSuspended = 0x00000004;
    // Suspended creation is refused outright, as the thread would otherwise start at once; other
    // flags are ignored.
    if (lpStartAddress == nullptr || (dwCreationFlags & kCreateSuspended) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        if (faults::should_fail("CreateThread")) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        auto object = std::make_shared<ThreadObject>();
        // Inserted before the spawn, so a full table is reported while no thread is running yet.
        HANDLE handle = handles::insert(object);
        if (handle == nullptr) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        const DWORD id = g_next_thread_id.fetch_add(1);
        // Has to come before the spawn: a short thread could otherwise do its own subtraction
        // first and wrap the unsigned count below zero.
        g_running_threads.fetch_add(1);
        try {
            // The lambda holds its own reference to the object, so finish() has something to write
            // to even when the caller has already closed the handle.
            std::thread thread = spawn_thread([object, lpStartAddress, lpParameter] {
                const DWORD exit_code = lpStartAddress(lpParameter);
                auto lock = lock_state(object->state_mutex());
                // Before the handle is signalled, so a waiter that sees the
                // thread ended also sees it gone from the count.
                g_running_threads.fetch_sub(1);
                object->finish(exit_code);
            });
            thread.detach();
        } catch (...) {
            // Undoes the count and the table entry, since no thread will run to do it. The thread
            // id stays used up.
            g_running_threads.fetch_sub(1);
            handles::close(handle);
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        if (lpThreadId != nullptr) {
            *lpThreadId = id;
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto thread = handles::lookup_as<ThreadObject>(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The code is STILL_ACTIVE until finish() has run. A thread may also return that very value,
    // so a wait on the handle is the sure way to learn that it ended.
    auto lock = lock_state(thread->state_mutex());
    *lpExitCode = thread->exit_code();
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    try {
        if (!handles::close(hObject)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
}

} // extern "C"
