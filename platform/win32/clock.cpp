// The platform's one clock: real time over the monotonic clock, or virtual
// time that the census moves on once every known thread is blocked
// (census.cpp); how threads block and wake is waiting.cpp.
#include "platform/win32/clock.h"

#include <array>
#include <atomic>

#include "platform/win32/waiter.h"

namespace hidcfu::platform {

namespace {

struct Time {
    std::atomic<ClockMode> mode{ClockMode::real};
    std::atomic<Nanos> virtual_now{0};
    std::atomic<std::int64_t> real_base_ns{0};
};

// Never destroyed, as the census is not.
Time& time() {
    static Time* const instance = new Time;
    return *instance;
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

namespace detail {

std::int64_t real_base_ns() {
    return time().real_base_ns.load();
}

void set_virtual_now(Nanos value) {
    time().virtual_now.store(value);
}

} // namespace detail

void reset_clock(ClockMode mode) {
    Time& t = time();
    t.mode.store(mode);
    t.virtual_now.store(0);
    t.real_base_ns.store(steady_ns());
    detail::reset_stuck_warning();
}

ClockMode clock_mode() {
    return time().mode.load();
}

Nanos now() {
    detail::ensure_registered();
    Time& t = time();
    if (t.mode.load() == ClockMode::virtual_time) {
        return t.virtual_now.load();
    }
    return steady_ns() - t.real_base_ns.load();
}

void settle() {
    detail::ensure_registered();
    if (clock_mode() != ClockMode::virtual_time) {
        return;
    }
    // Nothing signals a settling thread: a lock of its own will do.
    std::mutex own;
    std::unique_lock lock(own);
    const std::array<std::unique_lock<std::mutex>*, 1> held{&lock};
    detail::block_ranked(held, {}, now(), detail::kSettleRank);
}

void sleep_until(Nanos deadline) {
    std::mutex own;
    std::unique_lock lock(own);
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

} // namespace hidcfu::platform
