#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR SECONDS [LIBFUZZER_FLAGS...]
#
# Fuzzes the package reader for SECONDS inside the device sandbox, starting
# from the committed seeds (fuzz/corpus) and every past crash
# (fuzz/regressions). Fails when the fuzzer finds a crash, a leak, a
# sanitizer report, a timeout or an out-of-memory; the reproducer is kept in
# BUILD_DIR/fuzz-artifacts.
#
# First checks that fuzz/corpus is what make_seeds writes now. The fuzzer
# works on a copy in a temporary dir, so the tree stays clean; set
# SORVANE_FUZZ_CORPUS to a dir of your own to keep what it finds (fuzz/README.md).
#
# Exit status: 0 when nothing was found (or, outside CI, when the sandbox is
# unavailable here), 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS [LIBFUZZER_FLAGS...]" >&2
    exit 2
fi
build=$(readlink -f "$1")
seconds=$2
shift 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/artifacts"

"$build/fuzz/make_seeds" "$work/seeds"
if ! diff -r "$work/seeds" fuzz/corpus >/dev/null; then
    echo "fuzz/corpus is not what make_seeds writes; regenerate it:" >&2
    echo "  rm -f fuzz/corpus/* && $build/fuzz/make_seeds fuzz/corpus" >&2
    exit 1
fi

corpus=${SORVANE_FUZZ_CORPUS:-$work/corpus}
mkdir -p "$corpus"
cp fuzz/corpus/* "$corpus/"
if [ -d fuzz/regressions ]; then
    find fuzz/regressions -maxdepth 1 -type f ! -name '*.md' -exec cp {} "$corpus/" \;
fi

# Inputs stay small: the fuzzer's RAM-disk is a tmpfs of twelve pages, which
# inputs of this size can fill but not flood.
status=0
sandbox/sandbox.sh "$build/fuzz/unpack_fuzzer" \
    -dict=fuzz/sorvane.dict -max_len=16384 -rss_limit_mb=1024 -timeout=10 \
    -max_total_time="$seconds" -print_final_stats=1 \
    -error_exitcode=71 -timeout_exitcode=72 \
    -artifact_prefix="$work/artifacts/" "$@" "$corpus" >"$work/log" 2>&1 || status=$?

if [ "$status" -eq 77 ]; then
    # The sandbox script's "unavailable here" (it exits 1 instead under CI).
    tail -n 3 "$work/log" >&2
    echo "fuzz: skipped, the device sandbox is unavailable"
    exit 0
fi

done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1 || true)
execs=$(sed -n 's/^stat::number_of_executed_units:[[:space:]]*//p' "$work/log")
rate=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$work/log")
cov=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' <<<"$done_line")
ft=$(sed -n 's/.* ft: \([0-9]*\) .*/\1/p' <<<"$done_line")
units=$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\) .*/\1/p' <<<"$done_line")

if [ "$status" -ne 0 ] || [ -z "$done_line" ]; then
    tail -n 60 "$work/log" >&2
    if [ -n "$(ls -A "$work/artifacts")" ]; then
        mkdir -p "$build/fuzz-artifacts"
        cp "$work/artifacts"/* "$build/fuzz-artifacts/"
        echo "fuzz: FAILED (status $status); reproducers:" >&2
        ls "$work/artifacts" | sed "s|^|  $build/fuzz-artifacts/|" >&2
        echo "  add each under fuzz/regressions/ (see fuzz/README.md)" >&2
    else
        echo "fuzz: FAILED (status $status)" >&2
    fi
    exit 1
fi
echo "fuzz: ${execs:-?} executions in ${seconds} s (${rate:-?}/s), cov ${cov:-?}, ft ${ft:-?}," \
    "corpus ${units:-?}, no crash"
