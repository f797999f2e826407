// The platform's one scheduler: real time over the monotonic clock, or virtual
// time that jumps to the earliest deadline once every known thread is blocked.
//
// Every blocked thread waits on a waiter of its own with its own wake-up
// word, so a hand-off wakes exactly one thread, not a broadcast to every
// sleeper, and the system call that wakes a sleeper is made after the waker
// has let the world lock go. A thread about to sleep first spins a moment, without the world
// lock, for its wake-up: in a tight exchange between two threads the answer
// usually comes within microseconds, and catching it awake saves a sleep and
// a scheduler round trip on every hand-off.
#include "platform/win32/clock.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace hidcfu::platform {

namespace {

struct Waiter {
    // Set to 1 exactly once, by whoever wakes this waiter; the sleeper spins
    // on it first and then sleeps on it in the kernel (a futex) until it is
    // set. A futex of the waiter's own rather than a semaphore or a
    // condition: the library's timed semaphore wait sleeps in growing steps
    // of half the time waited so far, so it overshot a real-time deadline by
    // a good part of a millisecond; and a condition must not be touched once
    // its waiter may have returned, while a futex wake-up is a system call on
    // an address, harmless even then, so it can wait until the waker has let
    // the world lock go.
    std::atomic<std::uint32_t> released{0};
    // 1 while the sleeper is, or is about to be, asleep on `released`; a
    // waker that sees 0 after setting `released` owes no system call.
    std::atomic<std::uint32_t> sleeping{0};
    std::optional<Nanos> deadline;
    // Which deadlines of one instant go first: lower ranks expire, and their
    // threads run and block again, before the next rank is looked at.
    int rank = 0;
    // Whether this thread is in the clock's census; a thread whose
    // thread-local state is already gone (late in its exit) still blocks
    // correctly but is invisible to virtual time.
    bool counted = false;
    bool woken = false;
    bool timed_out = false;
};

// What join_thread needs to know about a spawned thread: whether its body has
// returned. Guarded by the world lock.
struct SpawnRecord {
    bool body_done = false;
    WaitList done;
};

struct World {
    std::mutex mutex;
    std::atomic<ClockMode> mode{ClockMode::real};
    std::atomic<Nanos> virtual_now{0};
    std::atomic<std::int64_t> real_base_ns{0};
    // Threads known to the clock. Registration only ever holds time back, so
    // it may happen without the world lock; leaving needs the lock because it
    // can be the step that lets time advance.
    std::atomic<int> known{0};
    // Guarded by `mutex` from here on.
    int blocked = 0;
    std::vector<Waiter*> timed; // blocked waiters that have a deadline
    bool warned_stuck = false;
    std::map<std::thread::id, std::shared_ptr<SpawnRecord>> spawned;
};

// Never destroyed: detached platform threads may still touch the world while
// the process runs its static destructors.
World& world() {
    static World* const instance = new World;
    return *instance;
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct ThreadState {
    int explicit_registrations = 0; // ThreadRegistration scopes and spawn_thread
    bool lazy = false;              // registered on first use, until thread exit
    bool counted() const { return explicit_registrations > 0 || lazy; }
    ~ThreadState();
};

// Trivially destructible, so it stays readable after ThreadState is gone.
thread_local bool t_state_gone = false;
thread_local ThreadState t_state;

void maybe_advance_locked(World& w);
void make_deferred_wakes();

void leave_census() {
    World& w = world();
    {
        std::lock_guard lock(w.mutex);
        w.known.fetch_sub(1);
        maybe_advance_locked(w);
    }
    make_deferred_wakes();
}

ThreadState::~ThreadState() {
    const bool was_counted = counted();
    explicit_registrations = 0;
    lazy = false;
    t_state_gone = true;
    if (was_counted) {
        leave_census();
    }
}

void ensure_registered() {
    if (t_state_gone) {
        return;
    }
    if (!t_state.counted()) {
        t_state.lazy = true;
        world().known.fetch_add(1);
    }
}

bool this_thread_counted() {
    return !t_state_gone && t_state.counted();
}

// Wake-ups owed by this thread, made once it lets the world lock go. Plain
// storage with no destructor: a thread late in its exit still takes the lock.
constexpr int kMaxDeferredWakes = 32;
thread_local std::atomic<std::uint32_t>* t_deferred_wakes[kMaxDeferredWakes];
thread_local int t_deferred_count = 0;

void futex_wake(std::atomic<std::uint32_t>* word) {
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1,
                    nullptr, nullptr, 0);
}

// Caller holds the world lock.
void defer_wake(std::atomic<std::uint32_t>* word) {
    if (t_deferred_count == kMaxDeferredWakes) {
        futex_wake(word); // more than a hand-off ever owes: made at once
        return;
    }
    t_deferred_wakes[t_deferred_count++] = word;
}

// Caller no longer holds the world lock. A waiter woken by one of these may
// have returned meanwhile and another taken its place at that address; that
// one only wakes up, finds its own flag unset, and sleeps again.
void make_deferred_wakes() {
    const int count = t_deferred_count;
    t_deferred_count = 0;
    for (int i = 0; i < count; ++i) {
        futex_wake(t_deferred_wakes[i]);
    }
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

// Makes a blocked waiter runnable. It counts as running from this moment, under
// the world lock, so time cannot jump before it actually gets to run.
void wake_locked(World& w, Waiter& waiter, bool timed_out) {
    if (waiter.woken) {
        return;
    }
    waiter.woken = true;
    waiter.timed_out = timed_out;
    if (waiter.counted) {
        --w.blocked;
    }
    if (waiter.deadline) {
        std::erase(w.timed, &waiter);
    }
    // Both sides store, then look at the other's flag, all sequentially
    // consistent: either the sleeper sees `released` and never sleeps, or this
    // sees `sleeping` and wakes it. The waiter cannot be gone yet: its thread
    // needs the world lock, which the caller holds, before it returns.
    waiter.released.store(1);
    if (waiter.sleeping.load() != 0) {
        defer_wake(&waiter.released);
    }
}

constexpr int kWakeUpRank = 0;
constexpr int kTimeOutRank = 1;
constexpr int kSettleRank = 2;

int rank_of(Deadline kind) {
    return kind == Deadline::wake_up ? kWakeUpRank : kTimeOutRank;
}

void maybe_advance_locked(World& w) {
    if (w.mode.load() != ClockMode::virtual_time) {
        return;
    }
    const int known = w.known.load();
    if (known <= 0 || w.blocked < known) {
        return;
    }
    if (w.timed.empty()) {
        // Not fatal: a thread outside the census may still signal one of them.
        if (!w.warned_stuck) {
            w.warned_stuck = true;
            std::fputs("virtual clock: every known thread is blocked with no deadline\n", stderr);
        }
        return;
    }
    Nanos earliest = *w.timed.front()->deadline;
    for (const Waiter* waiter : w.timed) {
        earliest = std::min(earliest, *waiter->deadline);
    }
    if (earliest > w.virtual_now.load()) {
        w.virtual_now.store(earliest);
    }
    const Nanos current = w.virtual_now.load();
    std::vector<Waiter*> due;
    int first_rank = kSettleRank;
    for (Waiter* waiter : w.timed) {
        if (*waiter->deadline <= current) {
            due.push_back(waiter);
            first_rank = std::min(first_rank, waiter->rank);
        }
    }
    // Wake-ups of this instant run first; the time-outs of the same instant
    // expire once those threads are all blocked again, so they see whatever
    // the wake-ups did; a settling thread goes on last of all.
    for (Waiter* waiter : due) {
        if (waiter->rank == first_rank) {
            wake_locked(w, *waiter, true);
        }
    }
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

// The world lock is held only for short bookkeeping; a thread that finds it
// taken usually gets it within a few spins, which beats going to sleep.
void relock(std::unique_lock<std::mutex>& lock) {
    for (int spin = 0; spin < kSpinsBeforeLock; ++spin) {
        if (lock.try_lock()) {
            return;
        }
        cpu_relax();
    }
    lock.lock();
}

} // namespace

struct WaitList::Impl {
    std::vector<Waiter*> waiters;
};

WaitList::WaitList() : impl_(new Impl) {}
WaitList::~WaitList() {
    delete impl_;
}

void WaitList::wake_all() {
    World& w = world();
    for (Waiter* waiter : impl_->waiters) {
        wake_locked(w, *waiter, false);
    }
    // Woken waiters leave every other list themselves when they run.
    impl_->waiters.clear();
}

void WaitList::wake_one() {
    World& w = world();
    auto& waiters = impl_->waiters;
    // A waiter blocked on several lists may have been woken through another
    // one and not yet have left this one; waking it again would wake nobody.
    auto first = std::find_if(waiters.begin(), waiters.end(),
                              [](const Waiter* waiter) { return !waiter->woken; });
    if (first == waiters.end()) {
        return;
    }
    Waiter* waiter = *first;
    waiters.erase(first);
    wake_locked(w, *waiter, false);
}

void reset_clock(ClockMode mode) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    w.mode.store(mode);
    w.virtual_now.store(0);
    w.real_base_ns.store(steady_ns());
    w.warned_stuck = false;
}

ClockMode clock_mode() {
    return world().mode.load();
}

Nanos now() {
    ensure_registered();
    World& w = world();
    if (w.mode.load() == ClockMode::virtual_time) {
        return w.virtual_now.load();
    }
    return steady_ns() - w.real_base_ns.load();
}

WorldLock::~WorldLock() {
    if (owns_lock()) {
        unlock();
    }
}

void WorldLock::unlock() {
    std::unique_lock<std::mutex>::unlock();
    make_deferred_wakes();
}

WorldLock lock_world() {
    ensure_registered();
    WorldLock lock(world().mutex, std::defer_lock);
    relock(lock);
    return lock;
}

namespace {

// Blocks as block_any does, but a deadline already reached still waits for its
// turn among the deadlines of this instant.
bool block_ranked(std::unique_lock<std::mutex>& world_lock, std::span<WaitList* const> lists,
                  std::optional<Nanos> deadline, int rank) {
    World& w = world();
    const bool virtual_mode = w.mode.load() == ClockMode::virtual_time;
    Waiter waiter;
    waiter.deadline = deadline;
    waiter.rank = rank;
    waiter.counted = this_thread_counted();
    for (WaitList* list : lists) {
        list->impl()->waiters.push_back(&waiter);
    }
    if (deadline) {
        w.timed.push_back(&waiter);
    }
    if (waiter.counted) {
        ++w.blocked;
    }
    if (virtual_mode) {
        maybe_advance_locked(w);
    }

    if (!waiter.woken) {
        world_lock.unlock();
        make_deferred_wakes();
        const bool real_deadline = !virtual_mode && deadline.has_value();
        const auto until = real_deadline
                               ? std::chrono::steady_clock::time_point(
                                     std::chrono::nanoseconds(w.real_base_ns.load() + *deadline))
                               : std::chrono::steady_clock::time_point::max();
        const auto released = [&waiter] { return waiter.released.load(std::memory_order_acquire); };
        bool done = false;
        const auto spin_end = std::chrono::steady_clock::now() + kSpinBeforeSleep;
        for (int spin = 1; !released(); ++spin) {
            if (spin % kSpinsPerClockRead == 0) {
                const auto clock = std::chrono::steady_clock::now();
                if (real_deadline && clock >= until) {
                    break; // the wake-up check below decides
                }
                if (clock >= spin_end) {
                    break;
                }
                // The thread this one woke last may be waiting for this very
                // processor, where the scheduler tends to put it; letting it
                // run here is how the answer comes soonest. With nothing else
                // to run the yield returns at once. Under load it took a
                // content exchange from about 120 to 45 us.
                std::this_thread::yield();
            }
            cpu_relax();
        }
        done = released() || (real_deadline && std::chrono::steady_clock::now() >= until);
        if (!done) {
            if (real_deadline) {
                ask_for_exact_wake_ups();
            }
            waiter.sleeping.store(1);
            // A time-out here is one unless a wake raced it; the woken flag,
            // read under the world lock below, decides. The flag is read
            // sequentially consistent here, after `sleeping` was set, so
            // that this and the waker cannot both miss the other's store.
            while (waiter.released.load() == 0) {
                if (!futex_sleep(&waiter.released,
                                 real_deadline ? std::optional(until) : std::nullopt)) {
                    break;
                }
            }
            waiter.sleeping.store(0);
        }
        relock(world_lock);
        if (!waiter.woken) {
            // Only a real-time deadline ends a wait without a waker.
            wake_locked(w, waiter, true);
        }
    }
    for (WaitList* list : lists) {
        std::erase(list->impl()->waiters, &waiter);
    }
    return !waiter.timed_out;
}

} // namespace

bool block_any(std::unique_lock<std::mutex>& world_lock, std::span<WaitList* const> lists,
               std::optional<Nanos> deadline, Deadline kind) {
    ensure_registered();
    if (deadline && *deadline <= now()) {
        return false;
    }
    return block_ranked(world_lock, lists, deadline, rank_of(kind));
}

void settle() {
    ensure_registered();
    if (clock_mode() != ClockMode::virtual_time) {
        return;
    }
    auto lock = lock_world();
    block_ranked(lock, {}, now(), kSettleRank);
}

bool block(std::unique_lock<std::mutex>& world_lock, std::initializer_list<WaitList*> lists,
           std::optional<Nanos> deadline, Deadline kind) {
    return block_any(world_lock, std::span<WaitList* const>(lists.begin(), lists.size()), deadline,
                     kind);
}

void sleep_until(Nanos deadline) {
    auto lock = lock_world();
    while (now() < deadline) {
        block_any(lock, {}, deadline, Deadline::wake_up);
    }
}

void sleep_for(Nanos duration) {
    if (duration <= 0) {
        return;
    }
    sleep_until(now() + duration);
}

ThreadRegistration::ThreadRegistration() {
    if (t_state_gone) {
        return;
    }
    if (!t_state.counted()) {
        world().known.fetch_add(1);
    }
    ++t_state.explicit_registrations;
}

ThreadRegistration::~ThreadRegistration() {
    if (t_state_gone || t_state.explicit_registrations == 0) {
        return;
    }
    --t_state.explicit_registrations;
    if (!t_state.counted()) {
        leave_census();
    }
}

std::thread spawn_thread(std::function<void()> body) {
    ensure_registered();
    World& w = world();
    auto record = std::make_shared<SpawnRecord>();
    // Counted from here, in the parent, so time cannot jump before the child
    // gets to run its first line.
    w.known.fetch_add(1);
    std::thread thread([body = std::move(body), record]() mutable {
        ++t_state.explicit_registrations;
        struct Leave {
            std::shared_ptr<SpawnRecord>& record;
            ~Leave() {
                World& wd = world();
                {
                    std::lock_guard lock(wd.mutex);
                    record->body_done = true;
                    record->done.wake_all();
                    auto found = wd.spawned.find(std::this_thread::get_id());
                    if (found != wd.spawned.end() && found->second == record) {
                        wd.spawned.erase(found);
                    }
                }
                make_deferred_wakes();
                --t_state.explicit_registrations;
                if (!t_state.counted()) {
                    leave_census();
                }
            }
        } leave{record};
        body();
    });
    {
        std::lock_guard lock(w.mutex);
        // A child that already finished must not leave a record behind: its id
        // may be reused by a later thread.
        if (!record->body_done) {
            w.spawned[thread.get_id()] = record;
        }
    }
    return thread;
}

void join_thread(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    {
        auto lock = lock_world();
        World& w = world();
        auto found = w.spawned.find(thread.get_id());
        if (found != w.spawned.end()) {
            std::shared_ptr<SpawnRecord> record = found->second;
            while (!record->body_done) {
                block(lock, record->done, std::nullopt);
            }
        }
    }
    // The body has returned; what is left of the thread's exit takes no
    // platform time.
    thread.join();
}

ClockCensus clock_census() {
    World& w = world();
    std::lock_guard lock(w.mutex);
    return ClockCensus{w.known.load(), w.blocked};
}

} // namespace hidcfu::platform
