#!/usr/bin/env bash
# The bash completion against the built command: completion_test.sh BIN_DIR
# COMPLETION_FILE SCRATCH_DIR. Each case is the words typed, the cursor on
# the last one, and the completions expected.
set -u
PATH=$1:$PATH
# shellcheck source=/dev/null
source "$2"
rm -rf "$3" && mkdir -p "$3/images" && cd "$3" && touch imagine.txt offer0.dat

failed=0
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _hidcfu
    local got="${COMPREPLY[*]}"
    if [ "$got" != "$want" ]; then
        echo "completing '$*': got '$got', expected '$want'"
        failed=1
    fi
}

expect "offer" hidcfu o
expect "build show" hidcfu offer ""
expect "--json" hidcfu offer show --j
expect "offer0.dat" hidcfu offer show off
expect "--time --trace --timeline" hidcfu run --t
expect "real virtual" hidcfu run --time ""
expect "hs" hidcfu run --link h
# A folder option completes folders only, a file option files too.
expect "images" hidcfu run --images im
expect "offer0.dat" hidcfu run --pcap o
# A number is the user's to type.
expect "" hidcfu offer build --component ""
expect "--device" hidcfu package check offer0.dat --dev
exit $failed
