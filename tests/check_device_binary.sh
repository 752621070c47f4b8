#!/usr/bin/env bash
# Checks a built sorvane binary for what the device needs of it:
#   - it asks the dynamic linker for the C library alone (no libstdc++, no libgcc_s);
#   - it carries the ident line "$Id: VERSION sorvane <date> <time> $".
# usage: check_device_binary.sh READELF BINARY VERSION
set -euo pipefail
readelf=$1
binary=$2
version=$3

needed=$("$readelf" -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
    echo "expected only libc.so.6 to be needed, got: ${needed//$'\n'/ }"
    exit 1
fi
pattern='^\$Id: '"${version//./\\.}"' sorvane [A-Z][a-z][a-z] [ 0-9][0-9] [0-9]\{4\} [0-9:]\{8\} \$$'
# grep reads all of strings' output (no -q), so pipefail never sees a SIGPIPE.
ident=$(strings "$binary" | grep "$pattern" || true)
if [ -z "$ident" ]; then
    echo "no ident line in $binary"
    exit 1
fi
echo "ok: needs only libc.so.6, ident: $ident"
