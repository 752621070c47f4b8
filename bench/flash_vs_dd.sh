#!/usr/bin/env bash
# Unpacking a large plain flash image should cost what a copy costs. Builds a
# sectioned package with a 1 GiB flash image on a tmpfs and times the host
# sorvane on it against `dd bs=4096` (the tool's own pattern of 4 KiB reads
# and writes) copying the same package into the same RAM-disk, in
# interleaved runs, and prints the median ratio. Runs inside the device
# sandbox. Goal: at most 1.25.
#
#   bench/flash_vs_dd.sh [HOST_BENCH_BUILD [RUNS [SIZE]]]
#
#   cmake --preset bench && cmake --build --preset bench && bench/flash_vs_dd.sh
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:-build/bench}
runs=${2:-7}
size=${3:-$((1024 * 1024 * 1024))}

if [ -z "${SORVANE_SANDBOX:-}" ]; then
    exec sandbox/sandbox.sh "$0" "$host" "$runs" "$size"
fi

work=$SORVANE_SANDBOX/tmp/flash-vs-dd
mkdir -p "$work"
echo "BENCH-1.0-01" >/etc/firmware-version
"$host/bench/make_package" flash "$size" "$work/flash.pkg"

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

tool_times=()
dd_times=()
for ((i = 0; i < runs; i++)); do
    rm -f /mnt/ramdisk/*
    tool_times+=("$(seconds "$host/sorvane" "$work/flash.pkg")")
    [ "$(stat -c %s /mnt/ramdisk/flash.bin)" -eq $((size + 8)) ] || {
        echo "flash.bin has the wrong size" >&2
        exit 1
    }
    rm -f /mnt/ramdisk/*
    dd_times+=("$(seconds dd if="$work/flash.pkg" of=/mnt/ramdisk/copy.bin bs=4096)")
done
rm -f /mnt/ramdisk/*

median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
tool=$(median "${tool_times[@]}")
copy=$(median "${dd_times[@]}")
printf 'image %d bytes, %d interleaved runs\n' "$size" "$runs"
printf 'sorvane   median %.3f s  (%s)\n' "$tool" "${tool_times[*]}"
printf 'dd 4096   median %.3f s  (%s)\n' "$copy" "${dd_times[*]}"
printf 'ratio     %.3f\n' "$(echo "$tool / $copy" | bc -l)"
