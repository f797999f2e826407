#!/usr/bin/env bash
# Sets up, builds and runs the tests of one preset (debug unless named):
#   bash scripts/test.sh [debug|release|asan|tsan|windows-driver] [LABEL]
# Without a label it runs the default suite: every test but the long stress
# runs, the fault sweep, which CI runs on its own (label "sweep"), and the
# kernel tests; the plain builds then run the kernel tests (label "kernel")
# as a step of their own, since each boots a virtual machine and they take
# minutes where the rest takes seconds.
# windows-driver compiles the driver layer as Windows code and runs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
hidcfu_setup test

preset=${1:-debug}
label=${2:-}
jobs=$(nproc)
hidcfu_build "$preset" -j "$jobs"
if [ "$preset" = windows-driver ]; then
    exit 0
fi
if [ -n "$label" ]; then
    ctest --preset "$preset" -j "$jobs" --label-regex "^${label}\$"
else
    ctest --preset "$preset" -j "$jobs" --label-exclude "^(stress-long|sweep|kernel)\$"
    if [ "$preset" = debug ] || [ "$preset" = release ]; then
        ctest --preset "$preset" -j "$jobs" --label-regex "^kernel\$"
    fi
fi
