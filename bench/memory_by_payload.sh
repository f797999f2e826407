#!/bin/bash
# Peak memory of one whole update by payload size: the built-in headset takes
# a payload of each size in virtual time, and the kernel's own accounting of
# the finished process (GNU time's maximum resident set) is set against the
# goal of three times the payload plus 16 MiB.
#
#   bench/memory_by_payload.sh [BUILD_DIR] [KIB ...]
#
# BUILD_DIR defaults to build/release; the sizes to 256 1024 3072 KiB. Each
# size runs three times and prints the median.
set -euo pipefail

build=${1:-build/release}
shift || true
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then
    sizes=(256 1024 3072)
fi
hidcfu="$build/bin/hidcfu"
offer="$(dirname "$0")/../examples/images/typical/offer0.dat"
if [ ! -x "$hidcfu" ] || [ ! -x /usr/bin/time ]; then
    echo "memory_by_payload: needs $hidcfu and /usr/bin/time (package time)" >&2
    exit 2
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

printf '%10s %12s %12s %12s %8s\n' payload_kib peak_rss_kib goal_kib rss_per_byte met
for kib in "${sizes[@]}"; do
    images="$scratch/$kib"
    mkdir -p "$images"
    # Bytes with no pattern, so nothing on the way can make them smaller.
    head -c $((kib * 1024)) /dev/urandom >"$scratch/firmware-$kib.bin"
    "$hidcfu" payload convert --format binary --address 0x10000 \
        -o "$images/payload0.dat" "$scratch/firmware-$kib.bin" >/dev/null
    cp "$offer" "$images/offer0.dat"
    peaks=()
    for run in 1 2 3; do
        peaks+=("$(/usr/bin/time -f '%M' "$hidcfu" run --time virtual --images "$images" \
            --quiet 2>&1 >/dev/null | tail -1)")
    done
    median=$(printf '%s\n' "${peaks[@]}" | sort -n | sed -n 2p)
    goal=$((3 * kib + 16 * 1024))
    met=no
    if [ "$median" -le "$goal" ]; then
        met=yes
    fi
    printf '%10d %12d %12d %12s %8s\n' "$kib" "$median" "$goal" \
        "$(awk -v m="$median" -v k="$kib" 'BEGIN { printf "%.1f", m / k }')" "$met"
done
