// The smoke run (bench/smoke.cmake) only proves that every benchmark still
// runs to its end, on a Debug build, inside the default test suite on CI's
// two cores. It sets HIDCFU_BENCH_SMOKE, and a benchmark whose workload would
// take seconds there runs the same code over a workload a few times smaller.
#pragma once

#include <cstdlib>

namespace hidcfu::bench {

inline bool smoke_run() {
    const char* value = std::getenv("HIDCFU_BENCH_SMOKE");
    return value != nullptr && *value != '\0' && *value != '0';
}

// `full` in a measurement, `smoke` in the smoke run.
template <typename T> T scaled(T full, T smoke) {
    return smoke_run() ? smoke : full;
}

} // namespace hidcfu::bench
