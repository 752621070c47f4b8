#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite, from a fresh Debian machine:
#   1. installs what is missing (apt-get; scripts/packages.txt),
#   2. checks the formatting,
#   3. builds and tests the host build (with a selection of the end-to-end
#      cases once more under valgrind), the host build under AddressSanitizer
#      and UndefinedBehaviorSanitizer, and the device build under qemu-arm,
#      plain and with UndefinedBehaviorSanitizer on the device code, and
#      signing devices (host, sanitizers, ARM) with their signing suite, and
#      packages signed by each signer command of examples/signing/ on the
#      ARM signing device,
#   4. installs each of those builds and checks the installed files, moved
#      elsewhere (tests/install_test.sh), configures, builds and installs the
#      project as embedded build systems and debhelper call CMake
#      (tests/integrators.sh), checks that two device builds with the same
#      SOURCE_DATE_EPOCH are byte-identical, and that two source releases
#      (scripts/release.sh) are,
#   5. fuzzes the package reader for a minute, then `sorvane-pack list`
#      against the package reader for 45 seconds, from the committed seeds
#      (clang build, fuzz/README.md), then a signing device's reader and
#      `list --key` against it for 30 seconds each (longer runs: fuzz/run.sh).
# Every suite runs inside the device sandbox (sandbox/sandbox.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build pack docs tests device checks fuzz integrators signers

echo "== formatting"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror

echo "== licence lines"
# Every source, script and build file carries the licence's SPDX line; data,
# documents, JSON (which has no comments) and the test keys (whose formats
# have no room for one) do not.
missing=$(git ls-files | grep -vE '^(fuzz/corpus|fuzz/regressions-diff|examples/(files|images|web)|tests/keys)/' |
    grep -vE '(\.md|\.json|^LICENSE|^\.clang-format|^debian/(changelog|copyright|source/format))$' |
    while read -r file; do grep -q 'SPDX-License-Identifier: MIT' "$file" || echo "$file"; done)
if [ -n "$missing" ]; then
    echo "no SPDX-License-Identifier line in:" $missing
    exit 1
fi

jobs=$(nproc)
for preset in host asan arm arm-ubsan; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

# Signing devices (the test keys): the device tool and its signing suite
# alone, the rest of the suite being the same code as above. The ARM build
# takes libsodium from a private root of unpacked armel packages.
scripts/armel-root.sh
for preset in host-signing asan-signing arm-signing; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

echo "== external signers on the ARM signing device"
tests/signers_on_device.sh build/host build/arm-signing

echo "== install"
tests/install_test.sh host asan arm arm-ubsan

echo "== integrator builds"
tests/integrators.sh

echo "== reproducible device build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for copy in a b; do
    SOURCE_DATE_EPOCH=1700000000 cmake -S . -B "$work/$copy" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabi.cmake" -DBUILD_TESTING=OFF >/dev/null
    SOURCE_DATE_EPOCH=1700000000 cmake --build "$work/$copy" --target sorvane >/dev/null
done
cmp "$work/a/sorvane" "$work/b/sorvane"
echo "ok: two builds are byte-identical ($(sha256sum <"$work/a/sorvane" | cut -c1-16))"

echo "== reproducible source release"
(umask 077 && TZ=UTC scripts/release.sh "$work/release-a" >/dev/null)
(umask 022 && TZ=Asia/Tokyo scripts/release.sh "$work/release-b" >/dev/null)
cmp "$work"/release-{a,b}/sorvane-*.tar.gz
cmp "$work"/release-{a,b}/sorvane-*.tar.gz.sha256
echo "ok: two releases are byte-identical ($(cut -c1-16 "$work"/release-a/*.sha256))"

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzz/run.sh build/fuzz 60 unpack
fuzz/run.sh build/fuzz 45 differential
# The signing device's reader, from the seeds signed as well: no input it
# accepts may fail OpenSSL's verification, and `list --key` with the same
# keys must follow it.
cmake --preset fuzz-signing >/dev/null
cmake --build --preset fuzz-signing -j "$jobs"
fuzz/run.sh build/fuzz-signing 30 unpack
fuzz/run.sh build/fuzz-signing 30 differential
echo "== all tests passed"
