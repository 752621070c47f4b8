#!/bin/bash
# bench/pack_memory.sh [BUILD_DIR] [SIZE]
#
# Peak memory of sorvane-pack on a big system image, against the same run on
# a 1 MiB one: `create` streams its inputs and `list` reads the package
# block by block, so both must stay flat whatever the image size. SIZE is
# anything truncate(1) takes (default 2G); the image is a sparse file, so
# no disk space is used, and the package is piped straight into `list`.
#
# Needs GNU time (/usr/bin/time; Debian package "time"). Not part of the
# test suite. Exit status 1 when the big run needs over 4 MiB more than the
# small one.
set -euo pipefail

build=${1:-build/host}
size=${2:-2G}
pack=$build/sorvane-pack
[ -x "$pack" ] || { echo "no $pack; build first (cmake --build --preset host)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Peak RSS in KiB of `create` and of `list` for an image of $1 bytes.
measure() {
    truncate -s "$1" "$work/system.img"
    printf 'firmware_version = "BENCH-X1-05"\n[flash]\nimage = "system.img"\n' >"$work/m.toml"
    /usr/bin/time -f %M -o "$work/create.kb" "$pack" create -o - "$work/m.toml" |
        /usr/bin/time -f %M -o "$work/list.kb" "$pack" list - >"$work/list-$1.out"
    echo "$(cat "$work/create.kb") $(cat "$work/list.kb")"
    rm -f "$work/system.img"
}

read -r small_create small_list < <(measure 1M)
start=$(date +%s)
read -r big_create big_list < <(measure "$size")
seconds=$(($(date +%s) - start))

printf '%-10s %18s %16s\n' image "create peak RSS" "list peak RSS"
printf '%-10s %14s KiB %12s KiB\n' 1M "$small_create" "$small_list" "$size" "$big_create" "$big_list"
echo "($size: create piped into list in ${seconds}s)"
for run in 1M "$size"; do
    echo "list of the $run package: $(tail -n 1 "$work/list-$run.out" | sed 's/^ *//')"
done

status=0
for pair in "create $small_create $big_create" "list $small_list $big_list"; do
    read -r what small big <<<"$pair"
    if [ $((big - small)) -gt 4096 ]; then
        echo "$what grows with the image: $small KiB -> $big KiB" >&2
        status=1
    fi
done
exit $status
