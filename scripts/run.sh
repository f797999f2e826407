#!/usr/bin/env bash
# Sets up, builds, and runs a simulated firmware update with the built-in
# default scenario; any arguments go to `hidcfu run`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
hidcfu_setup

hidcfu_build release -j "$(nproc)" --target hidcfu hidcfu_module
exec build/release/bin/hidcfu run "$@"
