// A link-bound update in real time: 256 KiB streamed to one headset over the
// full-speed link model (and, for comparison, the high-speed one), against
// the least time that link allows for the same reports from the same start.
// The device answers only on frame starts, so the host's own work and
// wake-ups cost nothing while they fit in the frame after each answer; each
// time they do not, one more frame passes.
//
// The figure is the ratio (duration over the link's least); the time of an
// iteration is the transaction's, from its first report to its last answer.
// Under the benchmark smoke (HIDCFU_BENCH_SMOKE set) the payload is 8 KiB, so
// CI proves the benchmark runs without spending five seconds on it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/scratch_directory.h"
#include "sim/session/bulk_update.h"

namespace {

namespace sim = hidcfu::sim;

void BM_LinkBoundUpdate(benchmark::State& state, sim::LinkSpeed speed) {
    const std::size_t payload =
        std::getenv("HIDCFU_BENCH_SMOKE") != nullptr ? 8 * 1024 : 256 * 1024;
    hidcfu::ScratchDirectory images("hidcfu-bench-link");
    const sim::LinkConfig link{speed, 1, 64, 0};
    sim::SessionOptions options;
    try {
        options = sim::bulk_update_session(images.path(), payload, link,
                                           hidcfu::platform::ClockMode::real);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }

    double duration = 0;
    double least = 0;
    double worst_ratio = 0;
    for (auto _ : state) {
        sim::SessionResult result;
        try {
            result = sim::run_session(options);
        } catch (const sim::SessionError& error) {
            state.SkipWithError(error.what());
            break;
        }
        if (!result.complete() || result.devices.size() != 1 ||
            result.devices[0].transactions.size() != 1 ||
            !result.devices[0].transactions[0].link_minimum) {
            state.SkipWithError("the update did not complete in one transaction");
            break;
        }
        const sim::TransactionTime& timed = result.devices[0].transactions[0];
        const double seconds = static_cast<double>(timed.duration) / 1e9;
        const double minimum = static_cast<double>(*timed.link_minimum) / 1e9;
        state.SetIterationTime(seconds);
        duration += seconds;
        least += minimum;
        worst_ratio = std::max(worst_ratio, seconds / minimum);
    }
    if (least > 0) {
        state.counters["ratio"] = duration / least;
        state.counters["worst_ratio"] = worst_ratio;
        state.counters["link_least_ms"] = least * 1e3 / static_cast<double>(state.iterations());
        // (Micro)frames the host lost on average in a run.
        const double frame = static_cast<double>(sim::frame_length(speed)) / 1e9;
        state.counters["frames_lost"] =
            (duration - least) / frame / static_cast<double>(state.iterations());
    }
    state.counters["payload_kib"] = static_cast<double>(payload) / 1024.0;
}
// Process CPU time: the worker, the framework threads, the class driver and
// the device model all work for the update, not only the session's thread.
// The goal is the full-speed figure. At high speed a microframe leaves the
// host about 120 us from an answer to its next report, less than its usual
// turnaround, so the figure says how far from that link the host is.
BENCHMARK_CAPTURE(BM_LinkBoundUpdate, full_speed, sim::LinkSpeed::full)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinkBoundUpdate, high_speed, sim::LinkSpeed::high)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
