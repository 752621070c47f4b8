#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacking a large payload should cost what a copy costs. Builds a package
# of the given shape (make_package: flash, web or files) with a 1 GiB
# payload on a tmpfs and times the host sorvane on it against `dd bs=4096`
# (the tool's own pattern of 4 KiB reads and writes) copying the same
# package into the same RAM-disk, in interleaved runs, and prints the median
# ratio. Runs inside the device sandbox. Goals: at most 1.15 for a plain
# flash image (the byte sum is the only work beyond the copy), 1.05 for the
# web archive and a named file (plain copies).
#
# A payload starts where its records end, at no page boundary of the
# package, so each 4 KiB read of it spans two pages of the page cache where
# dd's reads from offset 0 span one; with one block of memory the reads and
# the writes cannot both be page-aligned. The script therefore also times
# dd copying only the payload, from its own offset, in the same 4 KiB
# blocks: the same bytes at the same alignment, the cost of the copy
# itself, which the second ratio compares with.
#
#   bench/flash_vs_dd.sh [HOST_BENCH_BUILD [RUNS [SIZE [SHAPE]]]]
#
#   cmake --preset bench && cmake --build --preset bench && bench/flash_vs_dd.sh
#   bench/flash_vs_dd.sh build/bench 9 $((256 << 20)) web
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:-build/bench}
runs=${2:-7}
size=${3:-$((1024 * 1024 * 1024))}
shape=${4:-flash}

if [ -z "${SORVANE_SANDBOX:-}" ]; then
    exec sandbox/sandbox.sh "$0" "$host" "$runs" "$size" "$shape"
fi

# The payload's output file and its size.
# What follows the payload in the package: the flash image's byte sum and
# trailing word; nothing after a web archive or a file.
case $shape in
    flash) output=flash.bin expected=$((size + 8)) tail=8 ;;  # image, byte sum, trailing word
    web) output=www.tar.gz expected=$size tail=0 ;;
    files) output=bench.bin expected=$size tail=0 ;;
    *)
        echo "flash_vs_dd.sh: shape is flash, web or files, not '$shape'" >&2
        exit 2
        ;;
esac

work=$SORVANE_SANDBOX/tmp/flash-vs-dd
mkdir -p "$work"
echo "BENCH-1.0-01" >/etc/firmware-version
"$host/bench/make_package" "$shape" "$size" "$work/$shape.pkg"
offset=$(($(stat -c %s "$work/$shape.pkg") - size - tail))

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

tool_times=()
dd_times=()
payload_times=()
for ((i = 0; i < runs; i++)); do
    rm -f /mnt/ramdisk/*
    tool_times+=("$(seconds "$host/sorvane" "$work/$shape.pkg")")
    [ "$(stat -c %s "/mnt/ramdisk/$output")" -eq "$expected" ] || {
        echo "$output has the wrong size" >&2
        exit 1
    }
    rm -f /mnt/ramdisk/*
    dd_times+=("$(seconds dd if="$work/$shape.pkg" of=/mnt/ramdisk/copy.bin bs=4096)")
    rm -f /mnt/ramdisk/*
    payload_times+=("$(seconds dd if="$work/$shape.pkg" of=/mnt/ramdisk/copy.bin bs=4096 \
        iflag=skip_bytes,count_bytes skip="$offset" count="$size")")
done
rm -f /mnt/ramdisk/*

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
tool=$(median "${tool_times[@]}")
copy=$(median "${dd_times[@]}")
payload=$(median "${payload_times[@]}")
printf '%s payload %d bytes at offset %d, %d interleaved runs\n' "$shape" "$size" "$offset" "$runs"
printf 'sorvane            median %.3f s  (%s)\n' "$tool" "${tool_times[*]}"
printf 'dd 4096            median %.3f s  (%s)\n' "$copy" "${dd_times[*]}"
printf 'dd 4096, payload   median %.3f s  (%s)\n' "$payload" "${payload_times[*]}"
printf 'ratio              %.3f\n' "$(echo "$tool / $copy" | bc -l)"
printf 'ratio to payload   %.3f\n' "$(echo "$tool / $payload" | bc -l)"
