#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tool unpacks a package of any size in the same memory: a 1 GiB package
# must need no more than a 1 MiB one of the same shape, within 64 KiB of peak
# resident memory, and the heap allocations (the C library's stream buffers)
# must be the same ones. For each shape of make_package this builds both
# packages on a tmpfs, unpacks each twice in the device sandbox and prints:
#
#   peak RSS     GNU time's maximum resident set size of the run (the tool
#                and the factory-mode probe it waits for, whichever is larger)
#   own peak     the tool's own VmHWM at exit, from the allocation counter
#   allocations  heap allocations, their bytes, and how many came from code
#                outside the C library ("own"; the tool allocates nothing)
#
# and fails if a figure grows with the package or the tool allocates. Needs
# GNU time (Debian package "time") and about 2.2 GiB of free memory (a 1 GiB
# package on one tmpfs, its 1 GiB of output on another).
#
#   cmake --preset bench && cmake --build --preset bench && bench/memory.sh
#   bench/memory.sh [HOST_BENCH_BUILD [SHAPE...]]
#
# SHAPEs are make_package's (default: all of them); $MEMORY_BIG_BYTES
# replaces the 1 GiB for a quick look.
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:-build/bench}
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(bare-list flash embedded web files)
small=$((1024 * 1024))
big=${MEMORY_BIG_BYTES:-$((1024 * 1024 * 1024))}
tolerance_kib=64

for file in "$host/sorvane" "$host/bench/make_package" "$host/bench/liballoc_count.so"; do
    [ -e "$file" ] || { echo "memory.sh: no $file; build the bench preset first" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "memory.sh: needs GNU time: apt-get install time" >&2; exit 2; }

if [ -z "${SORVANE_SANDBOX:-}" ]; then
    exec sandbox/sandbox.sh "$0" "$host" "${shapes[@]}"
fi

work=$SORVANE_SANDBOX/tmp/memory
mkdir -p "$work"
trap 'rm -rf "$work" /mnt/ramdisk/*' EXIT
# make_package's sectioned packages carry this version.
echo "BENCH-1.0-01" >/etc/firmware-version
tool=$(readlink -f "$host/sorvane")
counter=$(readlink -f "$host/bench/liballoc_count.so")
# Without address space randomisation the peak is the same from run to run;
# with it, where the mappings fall moves it by up to about 150 KiB.
fixed_layout=(setarch "$(uname -m)" -R)

fail() {
    echo "memory.sh: $*" >&2
    exit 1
}

# measure SHAPE SIZE: writes "PEAK_RSS OWN_PEAK ALLOCATIONS OWN BYTES" to
# $work/figures.SHAPE.SIZE and the allocating callers to $work/sites.SHAPE.SIZE.
measure() {
    local shape=$1 size=$2
    "$host/bench/make_package" "$shape" "$size" "$work/package"
    rm -rf /mnt/ramdisk/*
    "${fixed_layout[@]}" /usr/bin/time -f %M -o "$work/rss" "$tool" "$work/package" >"$work/out" ||
        fail "$shape, $size bytes: status $? ($(tail -n 1 "$work/out"))"
    rm -rf /mnt/ramdisk/*
    "${fixed_layout[@]}" env ALLOC_COUNT_OUT="$work/count" LD_PRELOAD="$counter" "$tool" \
        "$work/package" >"$work/out" ||
        fail "$shape, $size bytes, counted: status $? ($(tail -n 1 "$work/out"))"
    rm -rf /mnt/ramdisk/* "$work/package"
    local totals
    totals=$(head -n 1 "$work/count")
    value() { sed -n "s/.*\b$1=\([0-9]*\).*/\1/p" <<<"$totals"; }
    echo "$(cat "$work/rss") $(value peak_rss_kib) $(value allocations) $(value own) $(value bytes)" \
        >"$work/figures.$shape.$size"
    tail -n +2 "$work/count" >"$work/sites.$shape.$size"
}

printf '%-10s %10s %12s %12s %12s %6s %12s\n' shape package "peak RSS" "own peak" allocations \
    own "alloc bytes"
status=0
for shape in "${shapes[@]}"; do
    measure "$shape" "$small"
    measure "$shape" "$big"
    read -r rss_s own_peak_s count_s own_s bytes_s <"$work/figures.$shape.$small"
    read -r rss_b own_peak_b count_b own_b bytes_b <"$work/figures.$shape.$big"
    for row in "$small $rss_s $own_peak_s $count_s $own_s $bytes_s" \
        "$big $rss_b $own_peak_b $count_b $own_b $bytes_b"; do
        read -r size rss own_peak count own bytes <<<"$row"
        printf '%-10s %6d MiB %8d KiB %8d KiB %12d %6d %12d\n' "$shape" $((size >> 20)) "$rss" \
            "$own_peak" "$count" "$own" "$bytes"
    done
    for pair in "peak RSS $rss_s $rss_b" "own peak $own_peak_s $own_peak_b"; do
        read -r what1 what2 s b <<<"$pair"
        if [ $((b - s)) -gt $tolerance_kib ] || [ $((s - b)) -gt $tolerance_kib ]; then
            echo "  $shape: $what1 $what2 differs by more than $tolerance_kib KiB" >&2
            status=1
        fi
    done
    if [ "$count_s" != "$count_b" ] || [ "$bytes_s" != "$bytes_b" ]; then
        echo "  $shape: the allocations grow with the package" >&2
        status=1
    fi
    if ! cmp -s "$work/sites.$shape.$small" "$work/sites.$shape.$big"; then
        echo "  $shape: the allocating callers differ between the two sizes" >&2
        status=1
    fi
    if [ "$own_s" != 0 ] || [ "$own_b" != 0 ]; then
        echo "  $shape: allocations from outside the C library:" >&2
        grep ' (own)$' "$work/sites.$shape.$big" >&2 || true
        status=1
    fi
done
echo
echo "allocations of the $((big >> 20)) MiB runs by caller (an offset is one within the object):"
for shape in "${shapes[@]}"; do
    echo "  $shape"
    sed 's/^site /    /' "$work/sites.$shape.$big"
done
exit $status
