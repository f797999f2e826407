#!/usr/bin/env bash
# Installs what hidcfu needs on a Debian 12 machine, only what is missing.
# Sourced by the run and test commands; safe to run again.
set -euo pipefail

# What the command needs to build and install (scripts/run.sh).
HIDCFU_PACKAGES=(
    cmake ninja-build g++ binutils pkg-config
    libcli11-dev nlohmann-json3-dev libfmt-dev libsrecord-dev libboost-dev libudev-dev
    help2man libssl-dev linux-libc-dev
)
# What the suite needs on top (scripts/test.sh): the sanitizer and fuzz
# compiler, the test and benchmark libraries, tshark for the capture test,
# MinGW-w64 for compiling the driver layer as Windows code, and the virtual
# machine the kernel tests boot Debian's own kernel in (scripts/kernel-test.sh).
HIDCFU_TEST_PACKAGES=(
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    tshark g++-mingw-w64-x86-64
    qemu-system-x86 busybox-static cpio python3
)

# Prints those of the packages named that are not installed.
hidcfu_missing_packages() {
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            printf '%s\n' "$p"
        fi
    done
}

# hidcfu_setup [test]: installs what is missing of the command's packages,
# and with "test" of the suite's as well.
hidcfu_setup() {
    local missing
    if [ "${1:-}" = test ]; then
        missing=$(hidcfu_missing_packages "${HIDCFU_PACKAGES[@]}" "${HIDCFU_TEST_PACKAGES[@]}")
    else
        missing=$(hidcfu_missing_packages "${HIDCFU_PACKAGES[@]}")
    fi
    if [ -z "$missing" ]; then
        return 0
    fi
    echo "hidcfu: installing missing packages:" $missing
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    export DEBIAN_FRONTEND=noninteractive
    # tshark asks whether non-root users may capture; the answer does not matter here.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    $sudo apt-get install -y -qq --no-install-recommends $missing
}

hidcfu_build() {
    local preset=$1
    shift
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    hidcfu_setup "$@"
fi
