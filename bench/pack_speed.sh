#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/pack_speed.sh [BUILD_DIR [DIR [SIZE]]]
#
# sorvane-pack against plain copies of the same bytes, on a package with a
# plain system image of SIZE (default 2G, anything head -c takes) of random
# bytes, in DIR (default /dev/shm: a tmpfs, so every file is hot and the
# tools' own work is what shows):
#
#   list PKG           against  cat PKG >/dev/null      goal: at most 1.3x
#   create -o OUT M    against  cp IMAGE COPY           goal: at most 1.5x
#
# Peak memory has a script of its own: bench/pack_memory.sh.
#
# Random bytes, because cp makes a sparse copy of a sparse file without
# copying anything. The times are hyperfine's (Debian package hyperfine)
# medians, the outputs removed before each run of create and cp. DIR needs
# room for the image and two copies of it (6 GiB for the default).
#
# Not part of the test suite. Exit status 1 when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench
build=${1:-build/host}
dir=${2:-/dev/shm}
size=${3:-2G}
pack=$(realpath "$build/sorvane-pack")
[ -x "$pack" ] || {
    echo "no $build/sorvane-pack; build first (cmake --preset host && cmake --build --preset host)" >&2
    exit 2
}
scripts/install-deps.sh bench

work=$(mktemp -d "$dir/pack-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'firmware_version = "BENCH-X1-05"\n[flash]\nimage = "system.img"\n' >m.toml

# medians and ratio, from the bench folder itself (the script runs from a
# work dir by now).
. "$bench/ratios.sh"

echo "== $size of random bytes in $dir ($(uptime | sed 's/.*load/load/'))"
head -c "$size" /dev/urandom >system.img
"$pack" create -o pkg m.toml

hyperfine -N --style basic -w 1 -r 10 --export-csv list.csv "cat pkg" "$pack list pkg" >/dev/null
mapfile -t t < <(medians list.csv)
ratio list "${t[1]}" "${t[0]}" "cat PKG >/dev/null" 1.3
rm -f pkg

hyperfine -N --style basic -w 1 -r 6 --prepare "rm -f copy.img out.pkg" --export-csv create.csv \
    "cp system.img copy.img" "$pack create -o out.pkg m.toml" >/dev/null
mapfile -t t < <(medians create.csv)
ratio create "${t[1]}" "${t[0]}" "cp IMAGE COPY" 1.5
exit $status
