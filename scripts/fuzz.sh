#!/usr/bin/env bash
# Sets up, builds the fuzz preset and runs fuzz targets, each for SECONDS
# seconds, starting from its seed corpus:
#   bash scripts/fuzz.sh SECONDS [target...]
# Without targets it runs every one. Each run works on a copy of the seed
# corpus in a scratch directory, so the corpus in the repository stays as it
# is. Prints the executions of every target; an input that crashes a target,
# breaks one of its invariants, leaks, or runs out of time or memory is a
# find: it is kept under build/fuzz/finds/<target>/ and the script exits 1.
# FUZZ_JOBS=N runs N targets at once (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
hidcfu_setup test

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -eq 0 ]; then
    echo "usage: scripts/fuzz.sh SECONDS [target...]" >&2
    exit 2
fi
seconds=$1
shift

root=$(pwd)
mapfile -t all_targets < <(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=("${all_targets[@]}")
fi
for target in "${targets[@]}"; do
    if [ ! -f "fuzz/$target.cpp" ]; then
        echo "fuzz.sh: no target '$target' (targets: ${all_targets[*]})" >&2
        exit 2
    fi
done

hidcfu_build fuzz -j "${FUZZ_BUILD_JOBS:-2}" >/dev/null

# The longest input each target is given: room for its structure to grow as
# a hostile file's does (nesting tens of thousands deep, long tables), not
# more than teaches it something a shorter one cannot.
max_len() {
    case $1 in
    version_report_fuzz) echo 128 ;;
    descriptor_fuzz) echo 8192 ;;
    transaction_fuzz) echo 16384 ;;
    payload_stream_fuzz | tool_readers_fuzz) echo 65536 ;;
    # Nesting: a key 20,000 levels deep is 40 KB of text, 70,000 brackets 140 KB.
    registry_fuzz) echo 65536 ;;
    scenario_fuzz) echo 262144 ;;
    # Device tables and item lists long enough to show a cost that grows
    # faster than the file.
    package_fuzz) echo 262144 ;;
    *) echo 4096 ;;
    esac
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hidcfu-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
finds_root="$root/build/fuzz/finds"

run_target() {
    local target=$1
    local work="$scratch/$target"
    mkdir -p "$work/corpus" "$work/artifacts"
    # Finds of an earlier run of this target would read as this run's.
    rm -rf "${finds_root:?}/$target"
    cp "$root/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
    local dictionary=()
    if [ -f "$root/fuzz/dict/$target.dict" ]; then
        dictionary=("-dict=$root/fuzz/dict/$target.dict")
    fi
    local status=0
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$root/build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "${dictionary[@]}" "$work/corpus" \
        >"$work/log" 2>&1 || status=$?
    local executions
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    local corpus
    corpus=$(find "$work/corpus" -type f | wc -l)
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
        mkdir -p "$finds_root/$target"
        cp "$work/artifacts/"* "$finds_root/$target/" 2>/dev/null || true
        cp "$work/log" "$finds_root/$target/log.txt"
        printf '%-22s FIND after %s executions (exit %d); inputs and log in %s\n' "$target" \
            "${executions:-?}" "$status" "$finds_root/$target"
        grep -E "invariant broken|ERROR: |SUMMARY: " "$work/log" | head -n 5 | sed 's/^/    /'
        return 1
    fi
    printf '%-22s %12s executions in %ss, corpus %d inputs\n' "$target" "${executions:-?}" \
        "$seconds" "$corpus"
}

jobs=${FUZZ_JOBS:-1}
failed=0
running=0
for target in "${targets[@]}"; do
    run_target "$target" >"$scratch/$target.result" 2>&1 &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
for target in "${targets[@]}"; do
    cat "$scratch/$target.result"
done
if [ "$failed" -ne 0 ]; then
    echo "fuzz.sh: finds above" >&2
    exit 1
fi
