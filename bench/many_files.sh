#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/many_files.sh [BUILD_DIR [DIR [COUNTS...]]]     (RUNS=N: runs per median)
#
# Time per file of sorvane-pack's create, list, extract and try on packages
# of COUNTS (default 1000 10000 100000) one-byte files, in DIR (default
# /dev/shm, a tmpfs, so that the disk does not show): each command must
# cost the same per file whatever the count, within 1.5x of its cost at the
# smallest count.
#
# The package has a flash section and COUNTS files named f0000001, ...,
# each of one byte. The time per file is the command's time (wall clock,
# hyperfine's median of RUNS runs, default 5, and of three times as many
# below 100,000 files, where the jitter of a start is a larger part of it)
# less its time on the same package without files, divided by the count,
# so that a fixed cost (the sandbox try starts, the flash section) is not
# spread over the files. try runs the device tool,
# which writes every file into the sandbox's RAM-disk, so its figure is the
# device tool's as well.
#
# Not part of the test suite. Exit status 1 when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
dir=${2:-/dev/shm}
shift $(($# < 2 ? $# : 2))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 100000)
runs_wanted=${RUNS:-5}
pack=$(realpath "$build/sorvane-pack" 2>/dev/null || true)
[ -n "$pack" ] && [ -x "$pack" ] || {
    echo "no $build/sorvane-pack; build first (cmake --preset host && cmake --build --preset host)" >&2
    exit 2
}
scripts/install-deps.sh bench

work=$(mktemp -d "$dir/many-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 64 /dev/zero >system.img
printf x >one

# manifest N: a manifest of N one-byte files, as m-N.toml.
manifest() {
    {
        printf 'firmware_version = "BENCH-X1-05"\n[flash]\nimage = "system.img"\n'
        awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++) printf "[[files]]\nname = \"f%07d\"\npath = \"one\"\n", i }'
    } >"m-$1.toml"
}

# seconds N CMD...: hyperfine's median wall-clock seconds of CMD on N
# files, with extract's directory removed before each run.
seconds() {
    local count=$((runs_wanted * ($1 < 100000 ? 3 : 1)))
    shift
    hyperfine -N --style none -w 1 -r "$count" --prepare "rm -rf $work/out" \
        --export-csv "$work/t.csv" "$*" >/dev/null 2>&1 || {
        echo "failed: $*" >&2
        exit 1
    }
    awk -F, 'NR == 2 { printf "%.4f\n", $4 }' "$work/t.csv"
}

# times N: the seconds of create, list, extract and try on N files.
times() {
    manifest "$1"
    local create list extract try
    create=$(seconds "$1" "$pack" create -o "p-$1.pkg" "m-$1.toml")
    "$pack" create -o "p-$1.pkg" "m-$1.toml" 2>/dev/null
    list=$(seconds "$1" "$pack" list "p-$1.pkg")
    extract=$(seconds "$1" "$pack" extract -C out "p-$1.pkg")
    try=$(seconds "$1" "$pack" try "p-$1.pkg")
    rm -rf out "m-$1.toml" "p-$1.pkg"
    echo "$create $list $extract $try"
}

echo "== one-byte files in $dir ($(uptime | sed 's/.*load/load/'))"
read -r -a base < <(times 0)
commands=(create list extract try)
printf '%-8s %8s' files ""
for c in "${commands[@]}"; do printf ' %18s' "$c"; done
echo
printf '%-8s %8s' 0 ""
for i in 0 1 2 3; do printf ' %16.3f s' "${base[$i]}"; done
echo
status=0
first=()
missed=()
for n in "${counts[@]}"; do
    read -r -a t < <(times "$n")
    printf '%-8s %8s' "$n" "us/file"
    for i in 0 1 2 3; do
        per=$(awk -v t="${t[$i]}" -v b="${base[$i]}" -v n="$n" 'BEGIN { printf "%.2f", (t - b) / n * 1e6 }')
        printf ' %9.2f (%6.3f s)' "$per" "${t[$i]}"
        if [ ${#first[@]} -lt 4 ]; then
            first+=("$per")
        elif awk -v p="$per" -v f="${first[$i]}" 'BEGIN { exit !(p > 1.5 * f) }'; then
            missed+=("${commands[$i]}: ${per} us per file at $n files, over 1.5x the ${first[$i]} at ${counts[0]}")
            status=1
        fi
    done
    echo
done
[ ${#missed[@]} -eq 0 ] || printf '%s\n' "${missed[@]}" >&2
exit $status
