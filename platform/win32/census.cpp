// The threads the clock knows of, and virtual time moving on.
//
// The census is two atomic counts: the threads the clock knows and, of those,
// the ones running right now (not blocked in the clock). Virtual time needs
// nothing more to see the world idle: the thread whose block takes the count
// of running threads to zero moves time to the earliest deadline and wakes
// whoever is due. The deadlines of timed waits in virtual time sit in one
// ordered list under a lock of their own, which nothing else takes. Real time
// keeps the counts too, so that a switch of mode between tests finds them
// right, but never looks at them.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/clock.h"
#include "platform/win32/waiter.h"

namespace hidcfu::platform {

namespace {

struct Census {
    // Registration only ever holds time back, so it needs no lock; leaving
    // and blocking can be the step that lets time advance.
    std::atomic<int> known{0};
    std::atomic<int> running{0};
};

struct Deadlines {
    std::mutex mutex;
    // Equal deadlines keep the order their waits began in.
    std::multimap<Nanos, detail::Waiter*> waiting;
    bool warned_stuck = false;
};

// What join_thread needs to know about a spawned thread: whether its body has
// returned. Guarded by the spawn books' lock.
struct SpawnRecord {
    bool body_done = false;
    WaitList done;
};

struct SpawnBooks {
    std::mutex mutex;
    std::map<std::thread::id, std::shared_ptr<SpawnRecord>> spawned;
};

// Never destroyed: detached platform threads may still touch them while the
// process runs its static destructors.
Census& census() {
    static Census* const instance = new Census;
    return *instance;
}

Deadlines& deadlines() {
    static Deadlines* const instance = new Deadlines;
    return *instance;
}

SpawnBooks& spawn_books() {
    static SpawnBooks* const instance = new SpawnBooks;
    return *instance;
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

void join_census() {
    census().known.fetch_add(1);
    census().running.fetch_add(1);
}

void leave_census() {
    census().known.fetch_sub(1);
    detail::census_block();
    detail::make_deferred_wakes();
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

// Caller holds the deadlines' lock. Every counted thread is blocked: time
// moves to the earliest deadline, and the waits due then of the lowest rank
// end. Wake-ups of an instant run first; the time-outs of the same instant
// expire once those threads are all blocked again, so they see whatever the
// wake-ups did; a settling thread goes on last of all.
void advance_locked(Deadlines& d) {
    // Woken waiters stay listed until they run and leave; they are not due.
    auto first = d.waiting.begin();
    while (first != d.waiting.end() &&
           first->second->state.load() != detail::WaiterState::waiting) {
        ++first;
    }
    if (first == d.waiting.end()) {
        // Not fatal: a thread outside the census may still signal one of them.
        if (!d.warned_stuck) {
            d.warned_stuck = true;
            std::fputs("virtual clock: every known thread is blocked with no deadline\n", stderr);
        }
        return;
    }
    if (first->first > now()) {
        detail::set_virtual_now(first->first);
    }
    const Nanos current = now();
    int first_rank = detail::kSettleRank;
    for (auto at = first; at != d.waiting.end() && at->first <= current; ++at) {
        if (at->second->state.load() == detail::WaiterState::waiting) {
            first_rank = std::min(first_rank, at->second->rank);
        }
    }
    for (auto at = first; at != d.waiting.end() && at->first <= current; ++at) {
        if (at->second->rank == first_rank) {
            (void)detail::wake(*at->second, true);
        }
    }
}

} // namespace

namespace detail {

bool this_thread_counted() {
    return !t_state_gone && t_state.counted();
}

void ensure_registered() {
    if (t_state_gone) {
        return;
    }
    if (!t_state.counted()) {
        t_state.lazy = true;
        join_census();
    }
}

void census_resume() {
    census().running.fetch_add(1);
}

void census_block() {
    Census& c = census();
    if (c.running.fetch_sub(1) != 1 || clock_mode() != ClockMode::virtual_time) {
        return;
    }
    Deadlines& d = deadlines();
    std::lock_guard lock(d.mutex);
    // Looked at again under the lock: a thread that another advance woke
    // meanwhile counts as running, and this advance is not due any more.
    if (c.running.load() != 0 || c.known.load() <= 0) {
        return;
    }
    advance_locked(d);
}

void add_deadline(Waiter& waiter) {
    Deadlines& d = deadlines();
    std::lock_guard lock(d.mutex);
    waiter.deadline_entry = d.waiting.emplace(*waiter.deadline, &waiter);
}

void remove_deadline(Waiter& waiter) {
    Deadlines& d = deadlines();
    std::lock_guard lock(d.mutex);
    d.waiting.erase(*waiter.deadline_entry);
    waiter.deadline_entry.reset();
}

void reset_stuck_warning() {
    Deadlines& d = deadlines();
    std::lock_guard lock(d.mutex);
    d.warned_stuck = false;
}

} // namespace detail

ThreadRegistration::ThreadRegistration() {
    if (t_state_gone) {
        return;
    }
    if (!t_state.counted()) {
        join_census();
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
    detail::ensure_registered();
    auto record = std::make_shared<SpawnRecord>();
    // Counted from here, in the parent, so time cannot jump before the child
    // gets to run its first line.
    join_census();
    std::thread thread([body = std::move(body), record]() mutable {
        ++t_state.explicit_registrations;
        struct Leave {
            std::shared_ptr<SpawnRecord>& record;
            ~Leave() {
                SpawnBooks& books = spawn_books();
                {
                    auto lock = lock_state(books.mutex);
                    record->body_done = true;
                    record->done.wake_all();
                    auto found = books.spawned.find(std::this_thread::get_id());
                    if (found != books.spawned.end() && found->second == record) {
                        books.spawned.erase(found);
                    }
                }
                --t_state.explicit_registrations;
                if (!t_state.counted()) {
                    leave_census();
                }
            }
        } leave{record};
        body();
    });
    {
        std::lock_guard lock(spawn_books().mutex);
        // A child that already finished must not leave a record behind: its id
        // may be reused by a later thread.
        if (!record->body_done) {
            spawn_books().spawned[thread.get_id()] = record;
        }
    }
    return thread;
}

void join_thread(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    {
        SpawnBooks& books = spawn_books();
        auto lock = lock_state(books.mutex);
        auto found = books.spawned.find(thread.get_id());
        if (found != books.spawned.end()) {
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
    const int known = census().known.load();
    const int running = census().running.load();
    return ClockCensus{known, known - running};
}

} // namespace hidcfu::platform
