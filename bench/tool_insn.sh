#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guest instructions per payload byte of the whole device tool on armv5te,
# counted exactly under qemu-arm with the insn_count plugin: the difference
# between unpacking a package with a 16 MiB payload and the same package
# with an empty one, divided by 16 MiB. Runs inside the device sandbox.
#
#   bench/tool_insn.sh [HOST_BENCH_BUILD [ARM_BUILD]]
#
# HOST_BENCH_BUILD (default build/bench) provides make_package and the
# plugin; ARM_BUILD (default build/arm) provides the ARM sorvane:
#
#   cmake --preset bench && cmake --build --preset bench
#   cmake --preset arm && cmake --build --preset arm
#   bench/tool_insn.sh
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:-build/bench}
arm=${2:-build/arm}

if [ -z "${SORVANE_SANDBOX:-}" ]; then
    exec sandbox/sandbox.sh "$0" "$host" "$arm"
fi

size=$((16 * 1024 * 1024))
work=$SORVANE_SANDBOX/tmp/tool-insn
mkdir -p "$work"
echo "BENCH-1.0-01" >/etc/firmware-version

# shape, payload of the empty package
measure() {
    local shape=$1 small=$2
    "$host/bench/make_package" "$shape" "$size" "$work/big.pkg"
    "$host/bench/make_package" "$shape" "$small" "$work/small.pkg"
    local per_byte
    per_byte=$(bench/insn_per_byte.sh -s -b $((size - small)) -p "$host/bench/libinsn_count.so" \
        "$arm/sorvane $work/big.pkg" "$arm/sorvane $work/small.pkg")
    rm -rf /mnt/ramdisk/*
    printf '%-10s %s guest instructions per payload byte\n' "$shape" "$per_byte"
}

# A plain flash image is at least 4 bytes: its first word is read before the copy.
measure bare-list 0
measure flash 4
measure embedded 0
measure web 0
measure files 0
