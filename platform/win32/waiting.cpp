// Blocking and waking: every blocked thread waits on a waiter of its own with
// its own wake-up word, so a hand-off wakes exactly one thread, not a
// broadcast to every sleeper, and the system call that wakes a sleeper is made
// after the waker has let its lock go. A thread about to sleep first spins a
// moment, without any lock, for its wake-up: in a tight exchange between two
// threads the answer usually comes within microseconds, and catching it awake
// saves a sleep and a scheduler round trip on every hand-off.
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/waiter.h"

namespace hidcfu::platform {

namespace detail {

namespace {

// Wake-ups owed by this thread, made once it lets its lock go. Plain storage
// with no destructor: a thread late in its exit still takes locks.
constexpr int kMaxDeferredWakes = 32;
thread_local std::atomic<std::uint32_t>* t_deferred_wakes[kMaxDeferredWakes];
thread_local int t_deferred_count = 0;

void futex_wake(std::atomic<std::uint32_t>* word) {
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1,
                    nullptr, nullptr, 0);
}

void defer_wake(std::atomic<std::uint32_t>* word) {
    if (t_deferred_count == kMaxDeferredWakes) {
        futex_wake(word); // more than a hand-off ever owes: made at once
        return;
    }
    t_deferred_wakes[t_deferred_count++] = word;
}

// Sleeps on `word` while it is 0, until `until` when given (the monotonic
// clock). False when the deadline passed.
bool futex_sleep(std::atomic<std::uint32_t>* word,
                 std::optional<std::chrono::steady_clock::time_point> until) {
    if (!until) {
        (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, 0,
                        nullptr, nullptr, 0);
        return true;
    }
    const auto since_epoch = until->time_since_epoch();
    timespec at{};
    at.tv_sec =
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    at.tv_nsec = static_cast<long>((since_epoch - std::chrono::seconds(at.tv_sec)).count());
    // An absolute deadline on the monotonic clock, as steady_clock keeps it.
    const long result =
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, 0,
                  &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(result == -1 && errno == ETIMEDOUT);
}

// Long enough to catch the reply of a partner thread in a hand-off, short
// enough not to matter much when nobody answers. Bounded by time, not by a
// count of pauses: a pause costs from a few nanoseconds to a quarter of a
// microsecond depending on the processor and the hypervisor under it, and
// 4000 of them ran for a whole millisecond on our virtual machines. That
// mattered more than the processor time: the scheduler puts a thread that
// this one has just woken on this same processor, where it waits until this
// one stops spinning, so every hand-off in a chain paid the full spin.
constexpr std::chrono::nanoseconds kSpinBeforeSleep{std::chrono::microseconds(20)};
// How often a spinning wait looks at the clock.
constexpr int kSpinsPerClockRead = 8;
constexpr int kSpinsBeforeLock = 200;
// How much before a real-time wake-up deadline a sleeping thread wakes to
// spin the rest of the way.
constexpr std::chrono::nanoseconds kWakeEarly{std::chrono::microseconds(30)};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// The kernel lets a timed sleep end up to a thread's timer slack late, 50 us
// by default, so that it can wake several sleepers at once. A platform
// deadline is a moment something happens (a device answers on a frame
// start), not a hint, so a thread that sleeps to one asks for none.
void ask_for_exact_wake_ups() {
    thread_local bool asked = false;
    if (!asked) {
        asked = true;
        (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
}

// A lock over wait state is held only for short bookkeeping; a thread that
// finds it taken usually gets it within a few spins, which beats going to
// sleep.
void relock(std::unique_lock<std::mutex>& lock) {
    for (int spin = 0; spin < kSpinsBeforeLock; ++spin) {
        if (lock.try_lock()) {
            return;
        }
        cpu_relax();
    }
    lock.lock();
}

// Never destroyed: detached platform threads may still take it while the
// process runs its static destructors.
std::mutex& world_mutex() {
    static std::mutex* const instance = new std::mutex;
    return *instance;
}

void unlock_all(std::span<std::unique_lock<std::mutex>* const> held) {
    for (auto lock = held.rbegin(); lock != held.rend(); ++lock) {
        (*lock)->unlock();
    }
}

void relock_all(std::span<std::unique_lock<std::mutex>* const> held) {
    for (std::unique_lock<std::mutex>* lock : held) {
        relock(*lock);
    }
}

// Spins a moment, then sleeps, until the waiter is released or its real-time
// deadline passes. No lock is held.
void await_release(Waiter& waiter, bool virtual_mode) {
    const bool real_deadline = !virtual_mode && waiter.deadline.has_value();
    const auto until = real_deadline
                           ? std::chrono::steady_clock::time_point(
                                 std::chrono::nanoseconds(real_base_ns() + *waiter.deadline))
                           : std::chrono::steady_clock::time_point::max();
    const auto released = [&waiter] { return waiter.released.load(std::memory_order_acquire); };
    const auto spin_end = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    for (int spin = 1; !released(); ++spin) {
        if (spin % kSpinsPerClockRead == 0) {
            const auto clock = std::chrono::steady_clock::now();
            if (real_deadline && clock >= until) {
                return; // the wake-up check of the caller decides
            }
            if (clock >= spin_end) {
                break;
            }
            // The thread this one woke last may be waiting for this very
            // processor, where the scheduler tends to put it; letting it run
            // here is how the answer comes soonest. With nothing else to run
            // the yield returns at once. Under load it took a content
            // exchange from about 120 to 45 us.
            std::this_thread::yield();
        }
        cpu_relax();
    }
    if (released() || (real_deadline && std::chrono::steady_clock::now() >= until)) {
        return;
    }
    if (real_deadline) {
        ask_for_exact_wake_ups();
    }
    // A thread that has something to do at its deadline (Deadline::wake_up:
    // a device's answer on a poll, the end of a transfer) wakes a little
    // before it and spins the rest: the kernel's wake-up from a timed sleep
    // comes tens of microseconds late on a busy virtual machine, and at high
    // speed that lateness is most of what the host has from a poll to its
    // next report. A wait that only gives up at its deadline sleeps to it.
    const bool on_time = real_deadline && waiter.rank == kWakeUpRank;
    const auto sleep_until = on_time ? until - kWakeEarly : until;
    waiter.sleeping.store(1);
    // A time-out here is one unless a wake raced it; the waiter's state, read
    // once the caller holds its locks again, decides. The flag is read
    // sequentially consistent here, after `sleeping` was set, so that this
    // and the waker cannot both miss the other's store.
    while (waiter.released.load() == 0) {
        if (!futex_sleep(&waiter.released,
                         real_deadline ? std::optional(sleep_until) : std::nullopt)) {
            break;
        }
    }
    waiter.sleeping.store(0);
    if (on_time) {
        for (int spin = 1; !released(); ++spin) {
            if (spin % kSpinsPerClockRead == 0 && std::chrono::steady_clock::now() >= until) {
                return;
            }
            cpu_relax();
        }
    }
}

} // namespace

void make_deferred_wakes() {
    // A waiter woken by one of these may have returned meanwhile and another
    // taken its place at that address; that one only wakes up, finds its own
    // flag unset, and sleeps again.
    const int count = t_deferred_count;
    t_deferred_count = 0;
    for (int i = 0; i < count; ++i) {
        futex_wake(t_deferred_wakes[i]);
    }
}

bool wake(Waiter& waiter, bool timed_out) {
    WaiterState expected = WaiterState::waiting;
    if (!waiter.state.compare_exchange_strong(expected, timed_out ? WaiterState::timed_out
                                                                  : WaiterState::woken)) {
        return false;
    }
    if (waiter.counted) {
        census_resume();
    }
    // Both sides store, then look at the other's flag, all sequentially
    // consistent: either the sleeper sees `released` and never sleeps, or
    // this sees `sleeping` and wakes it. The waiter cannot be gone yet: it
    // takes the lock its waker holds before it returns.
    waiter.released.store(1);
    if (waiter.sleeping.load() != 0) {
        defer_wake(&waiter.released);
    }
    return true;
}

bool block_ranked(std::span<std::unique_lock<std::mutex>* const> held,
                  std::span<WaitList* const> lists, std::optional<Nanos> deadline, int rank) {
    const bool virtual_mode = clock_mode() == ClockMode::virtual_time;
    Waiter waiter;
    waiter.deadline = deadline;
    waiter.rank = rank;
    waiter.counted = this_thread_counted();
    register_waiter(waiter, lists);
    if (virtual_mode && deadline) {
        add_deadline(waiter);
    }
    if (waiter.counted) {
        census_block();
    }
    if (waiter.state.load() == WaiterState::waiting) {
        unlock_all(held);
        make_deferred_wakes();
        await_release(waiter, virtual_mode);
        relock_all(held);
        // Only a real-time deadline ends a wait without a waker.
        (void)wake(waiter, true);
    }
    unregister_waiter(waiter, lists);
    if (waiter.deadline_entry) {
        remove_deadline(waiter);
    }
    return waiter.state.load() != WaiterState::timed_out;
}

} // namespace detail

struct WaitList::Impl {
    std::vector<detail::Waiter*> waiters;
};

namespace detail {

void register_waiter(Waiter& waiter, std::span<WaitList* const> lists) {
    for (WaitList* list : lists) {
        list->impl()->waiters.push_back(&waiter);
    }
}

void unregister_waiter(Waiter& waiter, std::span<WaitList* const> lists) {
    for (WaitList* list : lists) {
        std::erase(list->impl()->waiters, &waiter);
    }
}

} // namespace detail

WaitList::WaitList() : impl_(new Impl) {}
WaitList::~WaitList() {
    delete impl_;
}

void WaitList::wake_all() {
    for (detail::Waiter* waiter : impl_->waiters) {
        (void)detail::wake(*waiter, false);
    }
    // Woken waiters leave every other list themselves when they run.
    impl_->waiters.clear();
}

void WaitList::wake_one() {
    auto& waiters = impl_->waiters;
    // A waiter blocked on several lists may have been woken through another
    // one (or by its deadline) and not yet have left this one; waking it
    // again would wake nobody.
    for (auto at = waiters.begin(); at != waiters.end(); ++at) {
        detail::Waiter* waiter = *at;
        if (detail::wake(*waiter, false)) {
            waiters.erase(at);
            return;
        }
    }
}

WaitLock::~WaitLock() {
    if (owns_lock()) {
        unlock();
    }
}

void WaitLock::unlock() {
    std::unique_lock<std::mutex>::unlock();
    detail::make_deferred_wakes();
}

WaitLock lock_state(std::mutex& mutex) {
    detail::ensure_registered();
    WaitLock lock(mutex, std::defer_lock);
    detail::relock(lock);
    return lock;
}

WaitLock lock_world() {
    return lock_state(detail::world_mutex());
}

bool block_any(std::span<std::unique_lock<std::mutex>* const> held,
               std::span<WaitList* const> lists, std::optional<Nanos> deadline, Deadline kind) {
    detail::ensure_registered();
    if (deadline && *deadline <= now()) {
        return false;
    }
    return detail::block_ranked(held, lists, deadline,
                                kind == Deadline::wake_up ? detail::kWakeUpRank
                                                          : detail::kTimeOutRank);
}

bool block_any(std::unique_lock<std::mutex>& held, std::span<WaitList* const> lists,
               std::optional<Nanos> deadline, Deadline kind) {
    const std::array<std::unique_lock<std::mutex>*, 1> one{&held};
    return block_any(std::span<std::unique_lock<std::mutex>* const>(one), lists, deadline, kind);
}

bool block(std::unique_lock<std::mutex>& held, std::initializer_list<WaitList*> lists,
           std::optional<Nanos> deadline, Deadline kind) {
    return block_any(held, std::span<WaitList* const>(lists.begin(), lists.size()), deadline, kind);
}

} // namespace hidcfu::platform
