// The one clock of the platform, real or virtual, and the one blocking
// primitive every platform wait is built on.
//
// Every timed wait, Sleep, framework time-out and simulated latency reads this
// clock. In virtual mode no thread really sleeps: time jumps to the earliest
// deadline once every thread the clock knows of is blocked in `block`. The
// clock itself keeps only a count of the threads that run and, for virtual
// time, the deadlines of timed waits; each wait list sits behind the lock of
// whatever it belongs to, so threads that share nothing take no common lock.
// Platform code never blocks on a bare std::condition_variable or sleeps with
// std::this_thread: it blocks here, so virtual time can see it idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace hidcfu::platform {

enum class ClockMode { real, virtual_time };

// Platform time in nanoseconds since the clock was last reset.
using Nanos = std::int64_t;
constexpr Nanos kNanosPerMilli = 1'000'000;

// Switches mode and resets time to 0. Call only while no other platform thread
// runs (process start, or between tests).
void reset_clock(ClockMode mode);
ClockMode clock_mode();
Nanos now();

// A lock over platform wait state, as lock_world() and lock_state() hand it
// out. Waking a thread that sleeps in the kernel is a system call; a wake-up
// made while the lock is held is only noted then and made when the holder
// lets the lock go, so that no other thread waits for the lock behind that
// call. Pass it wherever a std::unique_lock of wait state is asked for.
class WaitLock : public std::unique_lock<std::mutex> {
public:
    using std::unique_lock<std::mutex>::unique_lock;
    WaitLock(WaitLock&&) noexcept = default;
    WaitLock& operator=(WaitLock&&) = delete;
    ~WaitLock();
    void unlock();
};
using WorldLock = WaitLock;

// The lock of the platform's shared synchronisation state that has no lock
// of its own (request books, device call queues, device model queues). Hold
// it briefly; never call out to driver code while holding it.
WaitLock lock_world();

// An object's own lock over its wait state (an event's signal and waiters),
// taken as lock_world takes the world's: objects of different devices never
// wait for each other's locks.
WaitLock lock_state(std::mutex& mutex);

// A set of threads blocked on one condition, guarded by one lock: the world
// lock or the lock of the object it belongs to. Every call below names it
// "the list's lock".
class WaitList {
public:
    WaitList();
    ~WaitList();
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    // Wakes every thread blocked on this list (they re-check their condition).
    // Caller holds the list's lock.
    void wake_all();
    // Wakes the longest-blocked thread of this list that nobody has woken
    // yet, if any, and leaves the others asleep: for a list whose every
    // thread would do the same one thing (take one job from a queue), so a
    // hand-off wakes one thread instead of a herd that finds nothing left.
    // Caller holds the list's lock.
    void wake_one();
    // Implementation detail, opaque to callers.
    struct Impl;
    Impl* impl() { return impl_; }

private:
    Impl* impl_;
};

// What reaching a deadline means to the thread that set it. In virtual time
// several deadlines can fall on one instant; everything due to happen at that
// instant happens before any wait gives up at it, so a reply scheduled for the
// very moment a time-out expires always arrives, run after run.
enum class Deadline {
    // The wait gives up: it did not get what it waited for in time.
    time_out,
    // The thread has something to do at that moment (a sleep ends, a
    // simulated latency is over).
    wake_up,
};

// Blocks the calling thread on `lists` until one of them is woken or the
// absolute `deadline` passes (nullopt: no deadline). `held` must hold the
// lock of every list; it is released while blocked and held again on return.
// Returns false when the deadline passed, true when woken. Callers loop on
// their own condition: a true return only means "look again".
bool block(std::unique_lock<std::mutex>& held, std::initializer_list<WaitList*> lists,
           std::optional<Nanos> deadline, Deadline kind = Deadline::time_out);
inline bool block(std::unique_lock<std::mutex>& held, WaitList& list, std::optional<Nanos> deadline,
                  Deadline kind = Deadline::time_out) {
    return block(held, {&list}, deadline, kind);
}
// The same over a list of lists built at run time (a wait on many objects).
bool block_any(std::unique_lock<std::mutex>& held, std::span<WaitList* const> lists,
               std::optional<Nanos> deadline, Deadline kind = Deadline::time_out);
// The same for lists guarded by several locks (objects of their own): every
// lock of `held` is taken, in the caller's order, and let go while blocked.
bool block_any(std::span<std::unique_lock<std::mutex>* const> held,
               std::span<WaitList* const> lists, std::optional<Nanos> deadline,
               Deadline kind = Deadline::time_out);

// Returns once every other thread the clock knows of is blocked, without
// letting time move: in virtual time, whatever the other threads do at this
// instant (the wake-ups and then the time-outs due now) is done when it
// returns. A thread that looks at state other threads change (a session
// watching its devices) calls it first, so it sees the same thing run after
// run instead of however far the scheduler let the others get. In real time
// there is no instant to finish and it returns at once. Call without a lock
// held.
void settle();

// Sleeps in platform time (virtual: costs no wall time). The end of a sleep is
// a wake-up deadline. Call without a lock held.
void sleep_for(Nanos duration);
void sleep_until(Nanos deadline);

// Threads the platform did not create (a test's main thread, a tool's main
// thread) register for as long as they use the platform, so that virtual time
// does not advance while they are running. A thread that first touches the
// clock unregistered is registered on the spot until it exits.
class ThreadRegistration {
public:
    ThreadRegistration();
    ~ThreadRegistration();
    ThreadRegistration(const ThreadRegistration&) = delete;
    ThreadRegistration& operator=(const ThreadRegistration&) = delete;
};

// Starts a platform thread. It is known to the clock from before it starts
// until `body` returns, so time cannot jump between creation and first run.
std::thread spawn_thread(std::function<void()> body);

// Joins a thread started by `spawn_thread`, counting the caller as blocked
// until the thread's body has returned, so virtual time can still advance for
// the thread being joined. A plain std::thread::join from a known thread would
// freeze virtual time while the joined thread sleeps in it. Call without the
// world lock.
void join_thread(std::thread& thread);

// Diagnostics for tests: how many threads the clock knows and how many of them
// are blocked right now.
struct ClockCensus {
    int known = 0;
    int blocked = 0;
};
ClockCensus clock_census();

} // namespace hidcfu::platform
