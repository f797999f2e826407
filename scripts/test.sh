#!/usr/bin/env bash
# Sets up, builds and runs every test of one preset (debug unless named):
#   bash scripts/test.sh [debug|release|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
hidcfu_setup

preset=${1:-debug}
jobs=$(nproc)
hidcfu_build "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" --label-exclude "stress-long"
