// The platform's waits in real time: how fast two threads hand work to each
// other through events, and what a wait that nobody answers costs the
// processor while it waits out its time-out.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <time.h>

#include <atomic>
#include <chrono>

#include "platform/win32/clock.h"

namespace {

using hidcfu::platform::ClockMode;
using hidcfu::platform::reset_clock;

// A round trip that takes this long means the partner is gone; the benchmark
// stops with an error instead of hanging.
constexpr DWORD kLostPartnerMs = 5000;

struct Rally {
    HANDLE ping = nullptr;
    HANDLE pong = nullptr;
    std::atomic<bool> stop{false};
};

// The partner thread: answers every ping with a pong until told to stop.
DWORD WINAPI ReturnEveryPing(LPVOID parameter) {
    auto* rally = static_cast<Rally*>(parameter);
    for (;;) {
        if (WaitForSingleObject(rally->ping, INFINITE) != WAIT_OBJECT_0) {
            return 1;
        }
        if (rally->stop.load()) {
            return 0;
        }
        SetEvent(rally->pong);
    }
}

void BM_EventHandOff(benchmark::State& state) {
    reset_clock(ClockMode::real);
    Rally rally;
    rally.ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    rally.pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE partner = rally.ping && rally.pong
                         ? CreateThread(nullptr, 0, ReturnEveryPing, &rally, 0, nullptr)
                         : nullptr;
    if (partner == nullptr) {
        state.SkipWithError("could not create the events or the partner thread");
    } else {
        for (auto _ : state) {
            SetEvent(rally.ping);
            if (WaitForSingleObject(rally.pong, kLostPartnerMs) != WAIT_OBJECT_0) {
                state.SkipWithError("the partner thread stopped answering");
                break;
            }
        }
        rally.stop.store(true);
        SetEvent(rally.ping);
        WaitForSingleObject(partner, INFINITE);
        CloseHandle(partner);
    }
    CloseHandle(rally.ping);
    CloseHandle(rally.pong);
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Process CPU time shows what both threads burn per round trip, spinning
// included.
BENCHMARK(BM_EventHandOff)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// An event nobody sets: every wait runs into its time-out. The CPU column is
// the processor time one such wait costs; cpu_share is that over the wall
// time of the wait, so 1 means the waiter spun the whole time-out away.
void BM_UnansweredWait(benchmark::State& state) {
    reset_clock(ClockMode::real);
    const auto timeout = static_cast<DWORD>(state.range(0));
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (never == nullptr) {
        state.SkipWithError("could not create the event");
        return;
    }
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (WaitForSingleObject(never, timeout) != WAIT_TIMEOUT) {
            state.SkipWithError("a wait on an event nobody sets did not time out");
            break;
        }
    }
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    CloseHandle(never);
    state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_UnansweredWait)
    ->ArgName("timeout_ms")
    ->Arg(1)
    ->Arg(10)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
