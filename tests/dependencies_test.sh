#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# dependencies_test.sh SOURCE_DIR: a configure that lacks a dependency stops
# with a message naming it and its Debian package (cmake/dependencies.cmake),
# one dependency missing at a time, the others present: find_package's
# packages turned off with CMAKE_DISABLE_FIND_PACKAGE_NAME, pkg-config's
# modules left out of a directory of this machine's .pc files. A cross build
# of a signing device never takes this machine's libsodium: with the
# project's toolchain file and no private armel root it stops saying where
# it looked; with a toolchain file that leaves pkg-config on this machine's
# files it stops naming the .pc file it read.
set -uo pipefail
src=$1
work=$(mktemp -d /tmp/sorvane-dependencies.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# A pkg-config directory of every .pc file of this machine but $1's.
pc_without() {
    local dir=$work/pc-without-$1
    mkdir -p "$dir"
    local pc
    for pc in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
        [ -d "$pc" ] || continue
        find "$pc" -maxdepth 1 -name '*.pc' ! -name "$1.pc" -exec ln -sf {} "$dir/" \;
    done
    echo "$dir"
}

# expect WHAT TEXT [ENV=VALUE...] -- CMAKE_ARGS...: the configure fails with
# a message holding TEXT (CMake wraps its messages: the lines are joined).
expect() {
    local what=$1 text=$2
    shift 2
    local -a env=()
    while [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
    rm -rf "$work/build"
    if env "${env[@]}" cmake -S "$src" -B "$work/build" -G Ninja "$@" >"$work/log" 2>&1; then
        echo "FAIL: $what: the configure passed"
        failures=$((failures + 1))
    elif ! tr '\n' ' ' <"$work/log" | tr -s ' ' | grep -qF -- "$text"; then
        echo "FAIL: $what: no \"$text\" in:"
        cat "$work/log"
        failures=$((failures + 1))
    else
        echo "ok: $what: $text"
    fi
}

for row in "tomlplusplus libtomlplusplus-dev" "CLI11 libcli11-dev" \
    "nlohmann_json nlohmann-json3-dev" "GTest libgtest-dev" "ZLIB zlib1g-dev"; do
    set -- $row
    expect "without $1" "$1 not found (Debian package $2)" -- "-DCMAKE_DISABLE_FIND_PACKAGE_$1=ON"
done
for row in "libcrypto libssl-dev" "libdeflate libdeflate-dev" "libsodium libsodium-dev"; do
    set -- $row
    expect "without $1" "$1 not found by pkg-config (Debian package $2)" \
        "PKG_CONFIG_LIBDIR=$(pc_without "$1")" -- -DSORVANE_WITH_LIBDEFLATE=ON \
        -DSORVANE_SIGNING_KEYS="tests/keys/a.pub"
done

if ! command -v arm-linux-gnueabi-g++ >/dev/null; then
    echo "note: no arm-linux-gnueabi-g++ (Debian package g++-arm-linux-gnueabi): the cross cases are left out"
    exit $((failures > 0))
fi
device=(-DBUILD_TESTING=OFF -DSORVANE_SIGNING_KEYS="tests/keys/a.pub")
expect "cross signing device, no armel root" "SORVANE_ARMEL_ROOT is not set" \
    -u PKG_CONFIG_LIBDIR -- -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-linux-gnueabi.cmake" "${device[@]}"
expect "cross signing device, an empty armel root" "SORVANE_ARMEL_ROOT ($work/empty-root)" \
    -u PKG_CONFIG_LIBDIR -- -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-linux-gnueabi.cmake" \
    -DSORVANE_ARMEL_ROOT="$work/empty-root" "${device[@]}"
cat >"$work/foreign.cmake" <<'EOF'
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
pc_dir=$(pkg-config --variable pcfiledir libsodium) || { echo "FAIL: no libsodium.pc here"; exit 1; }
expect "cross signing device, this machine's libsodium.pc" \
    "$pc_dir/libsodium.pc, whose library \"sodium\"" \
    -u PKG_CONFIG_LIBDIR -- -DCMAKE_TOOLCHAIN_FILE="$work/foreign.cmake" "${device[@]}"
exit $((failures > 0))
