#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks a built sorvane binary for what the device needs of it:
#   - it asks the dynamic linker for the C library alone (no libstdc++, no
#     libgcc_s), and for nothing else but the program's own dynamic loader
#     (its PT_INTERP), which hardening flags bring in on some targets (the
#     stack protector's __stack_chk_guard lives in ld-linux.so.3 on ARM);
#   - it carries the ident line "$Id: VERSION sorvane DATE TIME $" (as
#     "Dec 19 2026 18:30:00", UTC), or, built from a git checkout,
#     "$Id: VERSION sorvane DATE TIME COMMIT $" (COMMIT in hex digits).
# usage: check_device_binary.sh READELF BINARY VERSION
set -euo pipefail
readelf=$1
binary=$2
version=$3

needed=$("$readelf" -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
interp=$("$readelf" -l "$binary" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
loader=${interp##*/}
have_libc=0
others=()
while IFS= read -r library; do
    case $library in
        '') ;;
        libc.so.6) have_libc=1 ;;
        *)
            if [ -n "$loader" ] && [ "$library" = "$loader" ]; then
                continue
            fi
            others+=("$library")
            ;;
    esac
done <<<"$needed"
if [ "$have_libc" -ne 1 ] || [ ${#others[@]} -ne 0 ]; then
    echo "expected only libc.so.6 (and the loader ${loader:-none}) to be needed, got: ${needed//$'\n'/ }"
    exit 1
fi
pattern='^\$Id: '"${version//./\\.}"' sorvane [A-Z][a-z][a-z] [0-9][0-9] [0-9]\{4\} [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\( [0-9a-f]\{7,40\}\)\? \$$'
# grep reads all of strings' output (no -q), so pipefail never sees a SIGPIPE.
ident=$(strings "$binary" | grep "$pattern" || true)
if [ -z "$ident" ]; then
    echo "no ident line in $binary"
    exit 1
fi
echo "ok: needs ${needed//$'\n'/ }, ident: $ident"
