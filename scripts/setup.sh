#!/usr/bin/env bash
# Installs what hidcfu needs on a Debian 12 machine, only what is missing.
# Sourced by the run and test commands; safe to run again.
set -euo pipefail

HIDCFU_PACKAGES=(
    cmake ninja-build g++ clang libclang-rt-14-dev binutils pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev nlohmann-json3-dev libfmt-dev libsrecord-dev libboost-dev
    tshark
)

hidcfu_missing_packages() {
    local p
    for p in "${HIDCFU_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            printf '%s\n' "$p"
        fi
    done
}

hidcfu_setup() {
    local missing
    missing=$(hidcfu_missing_packages)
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

# Configures and builds one preset; the build tree is build/<preset>.
hidcfu_build() {
    local preset=$1
    shift
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    hidcfu_setup
fi
