#!/usr/bin/env bash
# Sets up, builds and installs the `hidcfu` command, then runs a simulated
# firmware update with the built-in default scenario; any arguments go to
# `hidcfu run`. The command goes to $HIDCFU_PREFIX (/usr/local unless set), so
# the README's `hidcfu ...` lines work as typed from any folder afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
hidcfu_setup

prefix=${HIDCFU_PREFIX:-/usr/local}
hidcfu_build release -j "$(nproc)" --target hidcfu hidcfu_module hidcfu_man
sudo=""
if [ ! -w "$prefix" ] && [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
$sudo cmake --install build/release --prefix "$prefix" >/dev/null
echo "hidcfu: installed $prefix/bin/hidcfu (built as $PWD/build/release/bin/hidcfu)"
exec "$prefix/bin/hidcfu" run "$@"
