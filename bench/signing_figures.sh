#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The signing device's figures on armv5te, beside the device built without
# keys, in the device sandbox (bench/README.md, "The signing device"):
#
#   - guest instructions per payload byte of the whole tool (copy, checks
#     and, on the signing device, the SHA-256 of every byte), for a plain
#     flash image and a named file of 16 MiB, signed packages on both, and
#     the hashing's share (the difference) per byte and per 64-byte block;
#   - guest instructions of one verification: the same small signed package
#     with its key id and with a key id that names no key (no Ed25519 check,
#     no final hash), and the whole run against the device without keys;
#   - the deepest stack of a run (bench/stack_depth.c preloaded);
#   - the stripped size and the libraries the tool needs;
#   - heap allocations of the host builds (bench/alloc_count.c).
#
#   bench/signing_figures.sh [HOST_BENCH_BUILD [ARM_BUILD [ARM_SIGNING_BUILD]]]
#
# Needs: the bench preset (make_package, the plugin, the allocation
# counter), the arm preset's and the arm-signing preset's sorvane, the
# host and host-signing presets' sorvane, and the openssl command.
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:-build/bench}
arm=${2:-build/arm}
signing=${3:-build/arm-signing}

if [ -z "${SORVANE_SANDBOX:-}" ]; then
    exec sandbox/sandbox.sh "$0" "$host" "$arm" "$signing"
fi

sysroot=/usr/arm-linux-gnueabi
libs=$sysroot/lib:$PWD/build/armel-root/usr/lib/arm-linux-gnueabi
plugin=$(readlink -f "$host/bench/libinsn_count.so")
work=$SORVANE_SANDBOX/tmp/signing-figures
mkdir -p "$work"
trap 'rm -rf "$work" /mnt/ramdisk/*' EXIT
echo "BENCH-1.0-01" >/etc/firmware-version
size=$((16 * 1024 * 1024))
key=tests/keys/a.pem

arm-linux-gnueabi-gcc -std=c11 -O2 -Wall -Wextra -Werror -fPIC -shared -march=armv5te \
    -mfloat-abi=soft -o "$work/libstack_depth.so" bench/stack_depth.c

# package SHAPE PAYLOAD NAME: a signed package of make_package's SHAPE.
package() {
    local shape=$1 payload=$2 name=$3 own=()
    [ "$shape" = files ] || own=(--own-section)
    "$host/bench/make_package" "$shape" "$payload" "$work/$name.unsigned"
    bench/sign_package.sh "${own[@]}" "$key" "$work/$name.unsigned" "$work/$name"
    rm -f "$work/$name.unsigned"
}

# insns TOOL PACKAGE: guest instructions of one run (whatever its status).
insns() {
    rm -rf /mnt/ramdisk/*
    qemu-arm -L "$sysroot" -E LD_LIBRARY_PATH="$libs" -plugin "$plugin,outfile=$work/count" \
        "$1" "$2" >/dev/null 2>&1 || true
    cat "$work/count"
}

# stack TOOL PACKAGE: the deepest stack of one run, in bytes.
stack() {
    rm -rf /mnt/ramdisk/*
    qemu-arm -L "$sysroot" -E LD_LIBRARY_PATH="$libs" -E LD_PRELOAD="$work/libstack_depth.so" \
        -E STACK_DEPTH_OUT="$work/depth" "$1" "$2" >/dev/null 2>&1 || true
    sed -n 's/^stack_depth=//p' "$work/depth"
}

echo "== guest instructions per payload byte (16 MiB, signed packages); hashing per 64-byte block"
printf '%-8s %12s %12s %12s %12s\n' shape "no keys" signing hashing "per block"
for shape in flash files; do
    small=0
    [ "$shape" = flash ] && small=4
    package "$shape" "$size" big
    package "$shape" "$small" small
    row=() grown=()
    for tool in "$arm/sorvane" "$signing/sorvane"; do
        big_count=$(insns "$tool" "$work/big")
        small_count=$(insns "$tool" "$work/small")
        grown+=($((big_count - small_count)))
        row+=("$(echo "scale=3; ${grown[-1]} / ($size - $small)" | bc)")
    done
    extra=$((grown[1] - grown[0]))
    printf '%-8s %12s %12s %12s %12s\n' "$shape" "${row[0]}" "${row[1]}" \
        "$(echo "scale=3; $extra / ($size - $small)" | bc)" \
        "$(echo "scale=1; 64 * $extra / ($size - $small)" | bc)"
    rm -f "$work/big"
done

echo "== guest instructions of a small signed package (flash image of 4 bytes)"
# The key id's last byte changed: "Signature key unknown", after the key id
# hashes and before the final hash and the Ed25519 check.
cp "$work/small" "$work/unknown"
at=$(($(stat -c %s "$work/small") - 64 - 1))
byte=$(xxd -s "$at" -l 1 -p "$work/small")
printf '%02x' $((0x$byte ^ 1)) | xxd -r -p | dd of="$work/unknown" bs=1 seek="$at" conv=notrunc \
    status=none
plain=$(insns "$arm/sorvane" "$work/small")
verified=$(insns "$signing/sorvane" "$work/small")
unknown=$(insns "$signing/sorvane" "$work/unknown")
echo "no keys: $plain; signing: $verified (whole run +$((verified - plain)))"
echo "one verification (final hash, statement, Ed25519): $((verified - unknown))"

echo "== deepest stack of a run, bytes (bench/stack_depth.c)"
package embedded 4096 embedded
package files 4096 files
printf '%-10s %10s %10s\n' package "no keys" signing
for name in small embedded files; do
    printf '%-10s %10s %10s\n' "$name" "$(stack "$arm/sorvane" "$work/$name")" \
        "$(stack "$signing/sorvane" "$work/$name")"
done

echo "== stripped size and needed libraries"
for tool in "$arm/sorvane" "$signing/sorvane"; do
    arm-linux-gnueabi-strip -o "$work/stripped" "$tool"
    echo "$tool: $(stat -c %s "$work/stripped") bytes;" \
        "$(arm-linux-gnueabi-readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
done

echo "== heap allocations (host builds, the small signed package)"
for tool in build/host/sorvane build/host-signing/sorvane; do
    [ -x "$tool" ] || { echo "$tool: not built"; continue; }
    rm -rf /mnt/ramdisk/*
    ALLOC_COUNT_OUT="$work/allocs" LD_PRELOAD=$(readlink -f "$host/bench/liballoc_count.so") \
        "$tool" "$work/small" >/dev/null || true
    echo "$tool: $(head -n 1 "$work/allocs")"
done
