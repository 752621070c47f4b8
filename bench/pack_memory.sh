#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/pack_memory.sh [BUILD_DIR [SIZE]]
#
# Peak memory (maximum resident set size, GNU time) of sorvane-pack on a
# system image of SIZE (default 2G, anything truncate(1) takes) against the
# same runs on a 64 MiB one: `create` streams its inputs and `list` reads the
# package block by block, so both must stay flat whatever the image size.
# Both images are past the size from which payloads are digested on a second
# thread, so both runs hold the same buffers. The images are sparse files, so
# no disk space is used, and each package is piped straight into `list`.
#
# BUILD_DIR is a build with sorvane-pack (default build/bench: cmake --preset
# bench && cmake --build --preset bench; build/host does as well). Not part
# of the test suite. Exit status 1 when a run on SIZE needs over 1 MiB more
# than the same run on 64 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
size=${2:-2G}
limit_kib=1024
pack=$(realpath "$build/sorvane-pack" 2>/dev/null || true)
[ -n "$pack" ] && [ -x "$pack" ] || {
    echo "no $build/sorvane-pack; build first (cmake --preset bench && cmake --build --preset bench)" >&2
    exit 2
}
scripts/install-deps.sh bench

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

read -r small_create small_list < <(measure 64M)
start=$(date +%s)
read -r big_create big_list < <(measure "$size")
seconds=$(($(date +%s) - start))

printf '%-10s %18s %16s\n' image "create peak RSS" "list peak RSS"
printf '%-10s %14s KiB %12s KiB\n' 64M "$small_create" "$small_list" "$size" "$big_create" "$big_list"
echo "($size: create piped into list in ${seconds}s)"
for run in 64M "$size"; do
    echo "list of the $run package: $(tail -n 1 "$work/list-$run.out" | sed 's/^ *//')"
done

status=0
for pair in "create $small_create $big_create" "list $small_list $big_list"; do
    read -r what small big <<<"$pair"
    if [ $((big - small)) -gt $limit_kib ]; then
        echo "$what grows with the image: $small KiB -> $big KiB (limit: $limit_kib KiB more)" >&2
        status=1
    fi
done
exit $status
