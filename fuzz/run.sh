#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fuzz/run.sh BUILD_DIR (SECONDS | --runs=N) [TARGET] [LIBFUZZER_FLAGS...]
#
# Fuzzes inside the device sandbox, starting from the committed seeds
# (fuzz/corpus) and every past finding (fuzz/regressions,
# fuzz/regressions-diff), either
#
#   SECONDS       for that long, from a random seed: a campaign, which may
#                 find something new on one run and not on the next;
#   --runs=N      for exactly N inputs from the fixed seed $SORVANE_FUZZ_SEED
#                 (default 1): the same inputs on every run and every
#                 machine, so the same verdict for the same commit (the test
#                 command's runs; fuzz/README.md says what keeps them alike).
#
# TARGET is one of
#
#   unpack        the package reader alone (unpack_fuzzer)
#   differential  `sorvane-pack list` against the package reader
#                 (differential_fuzzer)
#   all           both, one after the other, each with that bound (the default)
#
# A signing device's build (build/fuzz-signing) starts from the seeds signed
# as well; its unpack target also fails on an accepted input that does not
# verify under OpenSSL, and its differential target lists with `list --key`.
#
# Fails when a target finds a crash, a leak, a sanitizer report, a
# difference, a timeout or an out-of-memory; the reproducer is kept in
# BUILD_DIR/fuzz-artifacts, named after its target.
#
# First checks that fuzz/corpus is what make_seeds writes now. The fuzzer
# works on a copy in a temporary dir, so the tree stays clean; set
# SORVANE_FUZZ_CORPUS to a dir of your own to keep what it finds (fuzz/README.md).
#
# Exit status: 0 when nothing was found (or, outside CI, when the sandbox is
# unavailable here), 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
# The bound on a counted run (see fuzz_one).
readonly HANG_SECONDS=1800

usage() {
    echo "usage: $0 BUILD_DIR (SECONDS | --runs=N) [unpack|differential|all] [LIBFUZZER_FLAGS...]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
build=$(readlink -f "$1")
case $2 in
    --runs=*)
        runs=${2#--runs=}
        seed=${SORVANE_FUZZ_SEED:-1}
        [[ $runs =~ ^[1-9][0-9]*$ && $seed =~ ^[1-9][0-9]*$ ]] || usage
        # Nothing timed: no per-input alarm (its signal interrupts the
        # target's reads and writes at moments that differ from run to
        # run) and no reloading of the corpus dir once a second. And no
        # mutations from the values the target compares: among them are
        # addresses, which move with the checkout's path (compiled into
        # the sanitizers' data), and the device and inode numbers of the
        # files extract writes, which differ between machines and between
        # runs side by side. On the seeds and dictionary here the runs
        # reach the same coverage without them.
        limit=(-runs="$runs" -seed="$seed" -timeout=0 -reload=0 -use_cmp=0)
        bound="$runs runs from seed $seed"
        counted=1
        ;;
    *)
        [[ $2 =~ ^[1-9][0-9]*$ ]] || usage
        limit=(-max_total_time="$2" -timeout=10)
        bound="$2 s"
        counted=0
        ;;
esac
shift 2
targets=(unpack differential)
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
    case $1 in
        unpack | differential) targets=("$1") ;;
        all) ;;
        *)
            echo "$0: unknown target '$1' (unpack, differential or all)" >&2
            exit 2
            ;;
    esac
    shift
fi

# A path of the same length on every machine: see fuzz_one.
work=$(mktemp -d /tmp/sorvane-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds"

"$build/fuzz/make_seeds" "$work/seeds"
if ! diff -r "$work/seeds" fuzz/corpus >/dev/null; then
    echo "fuzz/corpus is not what make_seeds writes; regenerate it:" >&2
    echo "  rm -f fuzz/corpus/* && $build/fuzz/make_seeds fuzz/corpus" >&2
    exit 1
fi

# Both targets take whole packages, so they may share one corpus dir.
corpus=${SORVANE_FUZZ_CORPUS:-$work/corpus}
mkdir -p "$corpus"
corpus=$(readlink -f "$corpus")
cp fuzz/corpus/* "$corpus/"
# A signing device's build (preset fuzz-signing) adds every sectioned seed
# signed with the test keys, which the device accepts.
if [ -x "$build/fuzz/make_signed_seeds" ]; then
    "$build/fuzz/make_signed_seeds" fuzz/corpus "$corpus"
fi
for dir in fuzz/regressions fuzz/regressions-diff; do
    if [ -d "$dir" ]; then
        find "$dir" -maxdepth 1 -type f ! -name '*.md' -exec cp {} "$corpus/" \;
    fi
done

# fuzz_one TARGET [LIBFUZZER_FLAGS...]: one bounded run of TARGET_fuzzer;
# returns 0, 1 (found something) or 77 (no sandbox here).
fuzz_one() {
    local target=$1 log=$work/$1.log artifacts=$work/$1-artifacts status=0
    shift
    mkdir "$artifacts"
    # Inputs stay small: the unpack target's RAM-disk is a tmpfs of twelve
    # pages, which inputs of this size can fill but not flood; the
    # differential target's RAM-disk is unlimited, and they cannot flood it
    # either.
    local binary=$build/fuzz/${target}_fuzzer dict=fuzz/sorvane.dict
    if [ "$counted" -eq 1 ]; then
        # Run from $work (see below): the binary through a link, the
        # dictionary copied.
        ln -s "$binary" "$work/$target"
        cp "$dict" "$work/dict"
        binary=./$target
        dict=dict
    fi
    local -a fuzzer=("$binary" -dict="$dict" -max_len=16384
                     -rss_limit_mb=1024 "${limit[@]}" -print_final_stats=1
                     -error_exitcode=71 -timeout_exitcode=72
                     -artifact_prefix="$artifacts/$target-" "$@" "$corpus")
    if [ "$counted" -eq 0 ]; then
        sandbox/sandbox.sh "${fuzzer[@]}" >"$log" 2>&1 || status=$?
    else
        # A counted run explores alike wherever it runs. Some of the code
        # it covers takes its branches by addresses (the TOML library's
        # lookups, for one), so the target runs without address
        # randomisation and with a stack that starts alike: the same
        # environment, and arguments and working dir of the same lengths
        # (everything under $work, the binary through a link).
        # With no alarm, a hang is caught by the bound on the whole run,
        # some ten times what a slow machine takes.
        sandbox/sandbox.sh true >/dev/null 2>"$log" || status=$?
        if [ "$status" -eq 0 ]; then
            (cd "$work" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin CI=true \
                timeout --kill-after=10 "$HANG_SECONDS" \
                setarch "$(uname -m)" -R "$repo/sandbox/sandbox.sh" "${fuzzer[@]}") \
                >"$log" 2>&1 || status=$?
            if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
                echo "fuzz $target: still running after $HANG_SECONDS s, taken as a hang" >>"$log"
            fi
        fi
    fi

    if [ "$status" -eq 77 ]; then
        # The sandbox script's "unavailable here" (it exits 1 instead under CI).
        tail -n 3 "$log" >&2
        echo "fuzz $target: skipped, the device sandbox is unavailable"
        return 77
    fi

    local done_line execs rate cov ft units
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    execs=$(sed -n 's/^stat::number_of_executed_units:[[:space:]]*//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log")
    cov=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' <<<"$done_line")
    ft=$(sed -n 's/.* ft: \([0-9]*\) .*/\1/p' <<<"$done_line")
    units=$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\) .*/\1/p' <<<"$done_line")

    if [ "$status" -ne 0 ] || [ -z "$done_line" ]; then
        tail -n 60 "$log" >&2
        if [ -n "$(ls -A "$artifacts")" ]; then
            mkdir -p "$build/fuzz-artifacts"
            cp "$artifacts"/* "$build/fuzz-artifacts/"
            echo "fuzz $target: FAILED (status $status); reproducers:" >&2
            ls "$artifacts" | sed "s|^|  $build/fuzz-artifacts/|" >&2
            if [ "$target" = differential ]; then
                echo "  add each under fuzz/regressions-diff/ (see fuzz/README.md)" >&2
            else
                echo "  add each under fuzz/regressions/ (see fuzz/README.md)" >&2
            fi
        else
            echo "fuzz $target: FAILED (status $status)" >&2
        fi
        return 1
    fi
    echo "fuzz $target: ${execs:-?} executions ($bound, ${rate:-?}/s), cov ${cov:-?}," \
        "ft ${ft:-?}, corpus ${units:-?}, no crash"
}

result=0
for target in "${targets[@]}"; do
    status=0
    fuzz_one "$target" "$@" || status=$?
    case $status in
        0) ;;
        77) exit "$result" ;; # no sandbox for any target
        *) result=1 ;;
    esac
done
exit "$result"
