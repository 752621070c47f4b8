#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tests/run.sh [--full]: the test command, from a fresh Debian machine.
#
# Without an option, the gate that every change passes before it is
# committed (minutes on two cores):
#   - installs what is missing (apt-get; scripts/packages.txt),
#   - checks the formatting and the licence lines,
#   - builds and tests the host build (every suite, each case a CTest case of
#     its own, and the replay of both fuzz targets' seeds and past findings),
#   - builds and tests the device build under qemu-arm,
#   - builds signing devices (host and ARM) with the test keys and runs their
#     signing suite and the replays of their seeds, signed as well, and signs
#     packages with each signer command of examples/signing/ for the ARM
#     signing device.
#
# With --full (CI: .ci/run), the gate and then the long checks:
#   - the sanitizer builds: the host build under AddressSanitizer and
#     UndefinedBehaviorSanitizer (asan), the device build under qemu-arm with
#     UndefinedBehaviorSanitizer on the device code (arm-ubsan), the signing
#     device under both sanitizers (asan-signing),
#   - a selection of the end-to-end cases again with every run of the tool
#     under valgrind (label memcheck),
#   - installs each build and checks the installed files, moved elsewhere
#     (tests/install_test.sh); configures, builds and installs the project as
#     embedded build systems and debhelper call CMake (tests/integrators.sh);
#     checks that two device builds with the same SOURCE_DATE_EPOCH are
#     byte-identical, and that two source releases (scripts/release.sh) are,
#   - fuzzes both targets, of a default and of a signing device, for a fixed
#     number of inputs from a fixed seed (fuzz/run.sh --runs=N: the same
#     inputs on every machine; random campaigns: fuzz/README.md).
#
# Every suite runs inside the device sandbox (sandbox/sandbox.sh). Each step
# prints its name, then its wall and CPU time; the last line names the
# command and its total.
set -euo pipefail
cd "$(dirname "$0")/.."

full=0
case ${1:-} in
    "") ;;
    --full) full=1 ;;
    *)
        echo "usage: $0 [--full]" >&2
        exit 2
        ;;
esac
[ $# -le 1 ] || { echo "usage: $0 [--full]" >&2; exit 2; }
command_name="tests/run.sh${1:+ $1}"

# Minutes and seconds, for the progress lines.
duration() {
    local s=$1
    if [ "$s" -ge 60 ]; then echo "$((s / 60)) min $((s % 60)) s"; else echo "$s s"; fi
}
# CPU seconds of this shell's waited-for children so far (user + system).
ticks=$(getconf CLK_TCK)
children_cpu() {
    local stat fields
    stat=$(</proc/$$/stat)
    read -r -a fields <<<"${stat##*) }"
    echo $(((fields[13] + fields[14]) / ticks))
}

started=$SECONDS
current=""
work=""
finish() {
    local status=$? total
    [ -z "$work" ] || rm -rf "$work"
    total=$(duration $((SECONDS - started)))
    if [ "$status" -eq 0 ]; then
        echo "== $command_name: all tests passed in $total (CPU $(duration "$(children_cpu)"))"
    else
        echo "== $command_name: FAILED${current:+ in step '$current'} after $total"
    fi
}
trap finish EXIT

# step NAME COMMAND [ARGS...]: runs COMMAND as the step NAME.
step() {
    local name=$1 t0=$SECONDS cpu0
    shift
    cpu0=$(children_cpu)
    current=$name
    echo "== $name"
    "$@"
    echo "-- $name: $(duration $((SECONDS - t0))) (CPU $(duration $(($(children_cpu) - cpu0))))"
    current=""
}

jobs=$(nproc)

# build_and_test PRESET [CTEST_ARGS...]: configures, builds and tests one
# preset.
build_and_test() {
    local preset=$1
    shift
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" "$@"
}

formatting() {
    git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror
}

# Every source, script and build file carries the licence's SPDX line; data
# (the fuzz seeds and findings, the examples' files, the golden outputs),
# documents, JSON (which has no comments) and the test keys (whose formats
# have no room for one) do not.
licence_lines() {
    local missing
    missing=$(git ls-files | grep -vE '^(fuzz/corpus|fuzz/regressions-diff|examples/(files|images|web)|tests/keys|tests/golden)/' |
        grep -vE '(\.md|\.json|^LICENSE|^\.clang-format|^debian/(changelog|copyright|source/format))$' |
        while read -r file; do grep -q 'SPDX-License-Identifier: MIT' "$file" || echo "$file"; done)
    if [ -n "$missing" ]; then
        echo "no SPDX-License-Identifier line in:" $missing
        return 1
    fi
}

reproducible_device_build() {
    local copy
    for copy in a b; do
        SOURCE_DATE_EPOCH=1700000000 cmake -S . -B "$work/$copy" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabi.cmake" -DBUILD_TESTING=OFF >/dev/null
        SOURCE_DATE_EPOCH=1700000000 cmake --build "$work/$copy" --target sorvane >/dev/null
    done
    cmp "$work/a/sorvane" "$work/b/sorvane"
    echo "ok: two builds are byte-identical ($(sha256sum <"$work/a/sorvane" | cut -c1-16))"
}

reproducible_release() {
    (umask 077 && TZ=UTC scripts/release.sh "$work/release-a" >/dev/null)
    (umask 022 && TZ=Asia/Tokyo scripts/release.sh "$work/release-b" >/dev/null)
    cmp "$work"/release-{a,b}/sorvane-*.tar.gz
    cmp "$work"/release-{a,b}/sorvane-*.tar.gz.sha256
    echo "ok: two releases are byte-identical ($(cut -c1-16 "$work"/release-a/*.sha256))"
}

# The fuzz runs: a fixed number of inputs from the fixed seed, so that a
# finding shows on every machine at once; about as many inputs as a minute
# of each target on one core. The signing device's build lists with
# `list --key` and the device's own keys, and its reader's accepted inputs
# must verify under OpenSSL; its SHA-256 is held to libsodium's (no device
# path, so no sandbox). Each run has a sandbox of its own, so they run side
# by side; each one's result is printed when it ends.
fuzz_runs() {
    local preset status=0 i
    for preset in fuzz fuzz-signing; do
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "$jobs"
    done
    # fuzz/run.sh names its target in its line; the build is said first.
    local -a names=("fuzz" "fuzz" "fuzz-signing" "fuzz-signing" "fuzz-signing sha256")
    local -a pids=()
    fuzz/run.sh build/fuzz --runs=1800000 unpack >"$work/fuzz-0.log" 2>&1 &
    pids+=($!)
    fuzz/run.sh build/fuzz --runs=25000 differential >"$work/fuzz-1.log" 2>&1 &
    pids+=($!)
    fuzz/run.sh build/fuzz-signing --runs=1000000 unpack >"$work/fuzz-2.log" 2>&1 &
    pids+=($!)
    fuzz/run.sh build/fuzz-signing --runs=9000 differential >"$work/fuzz-3.log" 2>&1 &
    pids+=($!)
    # Counted as fuzz/run.sh counts (no address randomisation, no alarm,
    # no mutations from compared values), so it explores alike every time.
    setarch "$(uname -m)" -R build/fuzz-signing/fuzz/sha256_fuzzer -runs=2000000 -seed=1 \
        -timeout=0 -use_cmp=0 -print_final_stats=1 \
        >"$work/fuzz-4.log" 2>&1 &
    pids+=($!)
    for i in "${!names[@]}"; do
        if wait "${pids[i]}"; then
            echo "${names[i]}: $(grep -E 'DONE|no crash' "$work/fuzz-$i.log" | tail -n 1)"
        else
            cat "$work/fuzz-$i.log"
            status=1
        fi
    done
    return "$status"
}

groups=(build pack docs tests device checks signers)
[ "$full" -eq 0 ] || groups+=(fuzz integrators)
step "dependencies" scripts/install-deps.sh "${groups[@]}"
step "formatting" formatting
step "licence lines" licence_lines
# Every suite of the host build and the fuzz replays; the valgrind
# selection (label memcheck) runs with --full.
step "host" build_and_test host -LE memcheck
step "arm" build_and_test arm
# Signing devices (the test keys): the device tool with its signing suite
# and the replays. The ARM build takes libsodium from a private root of
# unpacked armel packages.
step "armel root" scripts/armel-root.sh
step "host-signing" build_and_test host-signing
step "arm-signing" build_and_test arm-signing
step "external signers on the ARM signing device" \
    tests/signers_on_device.sh build/host build/arm-signing

if [ "$full" -eq 1 ]; then
    work=$(mktemp -d)
    step "asan" build_and_test asan
    step "arm-ubsan" build_and_test arm-ubsan
    step "asan-signing" build_and_test asan-signing
    step "memcheck" ctest --preset host -j "$jobs" -L memcheck
    step "install" tests/install_test.sh host asan arm arm-ubsan
    step "integrator builds" tests/integrators.sh
    step "reproducible device build" reproducible_device_build
    step "reproducible source release" reproducible_release
    step "fuzz" fuzz_runs
fi
