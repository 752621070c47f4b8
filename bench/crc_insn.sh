#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guest instructions per byte of each crc_insn variant on the ARM target.
#
#   crc_insn.sh [-c CHUNK] [CRC_INSN] [-- insn_per_byte options]
#
# CRC_INSN is the crc_insn program built with the ARM toolchain (default:
# ./crc_insn, or next to this script). Each variant is run over 16 MiB and
# over 0 bytes in calls of CHUNK bytes (default 4096) and the difference per
# byte is printed, one line per variant. Options after "--" go to
# insn_per_byte.sh (for instance -p PLUGIN or -q QEMU).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
chunk=4096
prog=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        -c) chunk="$2"; shift 2 ;;
        --) shift; break ;;
        -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2; exit 2 ;;
        *) prog="$1"; shift ;;
    esac
done
if [[ -z "$prog" ]]; then
    for candidate in ./crc_insn "$here/crc_insn"; do
        [[ -x "$candidate" ]] && { prog="$candidate"; break; }
    done
fi
[[ -n "$prog" && -x "$prog" ]] || { echo "crc_insn.sh: crc_insn program not found" >&2; exit 2; }
qprog="$(printf '%q' "$prog")"

bytes=16777216
if [[ "$chunk" == 0 ]]; then calls="one call"; else calls="$chunk-byte calls"; fi
printf '%-16s %s\n' variant "guest insns/byte (16 MiB in $calls)"
for variant in crc32 crc32-portable crc32-bytewise crc32-slice8 sum sum-portable sum-plain \
               sha256 sha256-unaligned sha256-portable; do
    figure="$("$here/insn_per_byte.sh" -s -b "$bytes" "$@" \
        "$qprog $variant $bytes $chunk" "$qprog $variant 0 $chunk")"
    case $variant in
        sha256*) printf '%-16s %s (%s per 64-byte block)\n' "$variant" "$figure" \
                     "$(echo "$figure * 64" | bc)" ;;
        *) printf '%-16s %s\n' "$variant" "$figure" ;;
    esac
done
