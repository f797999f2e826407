// A whole firmware update in real time, as `hidcfu run` does it with no
// arguments: the module loaded into the framework host, the built-in default
// headset brought up, its image offered and streamed, the reset and second
// arrival, removal and unload. The device's own latencies (1, 2 and 3 ms per
// answer) and the worker's pauses are part of the time, as they are for a user.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "sim/scenario.h"
#include "sim/session/session.h"

namespace {

namespace sim = hidcfu::sim;

void BM_DefaultUpdate(benchmark::State& state) {
    sim::SessionOptions options;
    options.scenario = sim::default_scenario();
    options.clock = hidcfu::platform::ClockMode::real;
    options.module = sim::default_module_path();

    std::uint64_t streamed_bytes = 0;
    hidcfu::platform::Nanos stream_time = 0;
    for (auto _ : state) {
        sim::SessionResult result;
        try {
            result = sim::run_session(options);
        } catch (const sim::SessionError& error) {
            state.SkipWithError(error.what());
            break;
        }
        if (!result.complete()) {
            const auto& problems = result.devices.empty() ? std::vector<std::string>{}
                                                          : result.devices.front().problems;
            state.SkipWithError(problems.empty() ? "the update did not complete"
                                                 : problems.front().c_str());
            break;
        }
        for (const sim::DeviceResult& device : result.devices) {
            for (const sim::SlotResult& slot : device.slots) {
                if (slot.accepted) {
                    streamed_bytes += slot.bytes;
                    stream_time += slot.stream_time;
                }
            }
        }
    }
    // Over the wall time of the whole update, and over the streams alone (first
    // packet out to last answer in).
    state.counters["update_bytes_per_second"] =
        benchmark::Counter(static_cast<double>(streamed_bytes), benchmark::Counter::kIsRate);
    state.counters["stream_bytes_per_second"] =
        stream_time > 0
            ? static_cast<double>(streamed_bytes) * 1e9 / static_cast<double>(stream_time)
            : 0;
}
// Process CPU time: the worker, the framework threads and the device model
// all work for the update, not only the thread that runs the session.
BENCHMARK(BM_DefaultUpdate)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace
