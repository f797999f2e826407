// What the clock's parts share about one blocked thread. Private to
// platform/win32.
//
// A blocked thread is woken exactly once, by whoever first moves its state
// from waiting: a thread that signals one of its wait lists (holding the lock
// that guards that list), virtual time reaching its deadline (holding the
// deadline list's lock), or, in real time, the thread itself when its own
// deadline passes. The thread does not return before it has taken again
// every lock its wakers may hold, so a waker never touches a waiter that is
// gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "platform/win32/clock.h"

namespace hidcfu::platform::detail {

enum class WaiterState : int { waiting, woken, timed_out };

struct Waiter {
    std::atomic<WaiterState> state{WaiterState::waiting};
    // Set to 1 exactly once, by the waker; the sleeper spins on it first and
    // then sleeps on it in the kernel (a futex) until it is set. A futex of
    // the waiter's own rather than a semaphore or a condition: the library's
    // timed semaphore wait sleeps in growing steps of half the time waited so
    // far, so it overshot a real-time deadline by a good part of a
    // millisecond; and a condition must not be touched once its waiter may
    // have returned, while a futex wake-up is a system call on an address,
    // harmless even then, so it can wait until the waker has let its lock go.
    std::atomic<std::uint32_t> released{0};
    // 1 while the sleeper is, or is about to be, asleep on `released`; a
    // waker that sees 0 after setting `released` owes no system call.
    std::atomic<std::uint32_t> sleeping{0};
    std::optional<Nanos> deadline;
    // Which deadlines of one instant go first: lower ranks expire, and their
    // threads run and block again, before the next rank is looked at.
    int rank = 0;
    // Whether this thread counts in the census; a thread whose thread-local
    // state is already gone (late in its exit) still blocks correctly but is
    // invisible to virtual time.
    bool counted = false;
    // Its place among virtual time's deadlines, while it has one there.
    std::optional<std::multimap<Nanos, Waiter*>::iterator> deadline_entry;
};

// Makes a blocked waiter runnable unless someone already has; true when this
// call did. It counts as running from this moment, so virtual time cannot
// jump before it actually gets to run. The system call that wakes a sleeper
// is left to when the caller lets its lock go.
bool wake(Waiter& waiter, bool timed_out);

// Caller holds the lock that guards the lists.
void register_waiter(Waiter& waiter, std::span<WaitList* const> lists);
void unregister_waiter(Waiter& waiter, std::span<WaitList* const> lists);

// ---- the census and virtual time (census.cpp) ----
bool this_thread_counted();
void ensure_registered();
// A counted thread blocks: once no counted thread runs any more, virtual time
// moves to the earliest deadline and wakes whoever is due.
void census_block();
// A counted thread runs again (its waker calls this on its behalf).
void census_resume();
// Virtual time's deadlines: only a timed wait in virtual time touches them.
void add_deadline(Waiter& waiter);
void remove_deadline(Waiter& waiter);
// Lets the next idle world with no deadline be reported again.
void reset_stuck_warning();

// ---- blocking (waiting.cpp) ----
constexpr int kWakeUpRank = 0;
constexpr int kTimeOutRank = 1;
constexpr int kSettleRank = 2;
// Blocks as block_any does, but a deadline already reached still waits for its
// turn among the deadlines of this instant.
bool block_ranked(std::span<std::unique_lock<std::mutex>* const> held,
                  std::span<WaitList* const> lists, std::optional<Nanos> deadline, int rank);

// ---- time (clock.cpp) ----
std::int64_t real_base_ns();
void set_virtual_now(Nanos value);

// ---- wake-ups owed (waiting.cpp) ----
// Makes the wake-up system calls this thread owes; call with no lock held.
void make_deferred_wakes();

} // namespace hidcfu::platform::detail
