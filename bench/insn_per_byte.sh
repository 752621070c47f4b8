#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guest instructions per byte of an ARM program, counted under qemu-arm.
#
#   insn_per_byte.sh [options] 'BIG COMMAND' 'EMPTY COMMAND'
#
# Runs both command lines under qemu-arm with the insn_count plugin and
# prints (insns(BIG) - insns(EMPTY)) / BYTES. The two commands should do the
# same work except for BYTES more bytes of input in BIG, e.g. unpacking a
# package with a 16 MiB component and the same package with an empty one.
#
# Each command line is run by bash as "exec qemu-arm ... COMMAND", so it may
# hold arguments, quotes and redirections:
#
#   insn_per_byte.sh './sorvane unpack big.pkg -o /tmp/o1' './sorvane unpack empty.pkg -o /tmp/o2'
#   insn_per_byte.sh './crc_insn crc32 16777216' './crc_insn crc32 0'
#
# Options:
#   -b BYTES    bytes BIG has beyond EMPTY (default 16777216, 16 MiB)
#   -p PLUGIN   path of libinsn_count.so (default: $INSN_COUNT_PLUGIN, else
#               next to this script, else ./libinsn_count.so)
#   -q QEMU     qemu user emulator (default: $QEMU, else qemu-arm)
#   -L SYSROOT  guest library root (default: $QEMU_LD_PREFIX, else
#               /usr/arm-linux-gnueabi)
#   -s          print only the number
#   -v          show the commands' own output (default: hidden)
#
# Exits 1 if a command fails or the plugin writes no count, 2 on bad usage.
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2
    exit 2
}

bytes=16777216
plugin="${INSN_COUNT_PLUGIN:-}"
qemu="${QEMU:-qemu-arm}"
sysroot="${QEMU_LD_PREFIX:-/usr/arm-linux-gnueabi}"
short=0
verbose=0
while getopts "b:p:q:L:svh" opt; do
    case "$opt" in
        b) bytes="$OPTARG" ;;
        p) plugin="$OPTARG" ;;
        q) qemu="$OPTARG" ;;
        L) sysroot="$OPTARG" ;;
        s) short=1 ;;
        v) verbose=1 ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[[ $# -eq 2 ]] || usage
if ! [[ "$bytes" =~ ^[0-9]+$ && "$bytes" -gt 0 ]]; then
    echo "insn_per_byte: bad -b '$bytes'" >&2
    exit 2
fi

if [[ -z "$plugin" ]]; then
    here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
    for candidate in "$here/libinsn_count.so" "./libinsn_count.so"; do
        if [[ -f "$candidate" ]]; then
            plugin="$candidate"
            break
        fi
    done
fi
if [[ -z "$plugin" || ! -f "$plugin" ]]; then
    echo "insn_per_byte: libinsn_count.so not found; build the insn_count target or pass -p" >&2
    exit 2
fi
plugin="$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")"

workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT

# count NAME COMMAND: runs COMMAND under the plugin, echoes the count.
count() {
    local name="$1" cmd="$2" out="$workdir/$1.count" prefix
    prefix="$(printf '%q ' "$qemu" -L "$sysroot" -plugin "$plugin,outfile=$out")"
    local rc=0
    if [[ $verbose -eq 1 ]]; then
        bash -c "exec $prefix$cmd" >&2 || rc=$?
    else
        bash -c "exec $prefix$cmd" >"$workdir/$name.log" 2>&1 || rc=$?
    fi
    if [[ $rc -ne 0 ]]; then
        echo "insn_per_byte: '$cmd' exited with $rc" >&2
        [[ $verbose -eq 1 ]] || sed 's/^/  | /' "$workdir/$name.log" >&2
        exit 1
    fi
    if [[ ! -s "$out" ]]; then
        echo "insn_per_byte: no count from '$cmd' (is it an ARM program?)" >&2
        exit 1
    fi
    cat "$out"
}

big="$(count big "$1")"
empty="$(count empty "$2")"
per_byte="$(awk -v b="$big" -v e="$empty" -v n="$bytes" 'BEGIN { printf "%.3f", (b - e) / n }')"
if [[ $short -eq 1 ]]; then
    echo "$per_byte"
else
    echo "$per_byte guest insns/byte  (big $big, empty $empty, $bytes bytes)"
fi
