#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# integrators.sh: configures, builds and installs the project the way
# embedded build systems and debhelper call CMake, with no preset, each on a
# fresh copy of the sources and with the build host's /usr/src hidden (a
# private mount namespace with an empty tmpfs there), then checks what each
# installed:
#
#   buildroot-host  Buildroot's host package (host-cmake-package): in source,
#                   BUILD_TESTING=OFF, no libdeflate; create, list and try run
#                   from its install, and make the package the device tools
#                   below run on
#   buildroot       Buildroot's target package: in source, Unix Makefiles, its
#                   toolchain file with hardening flags, make install/fast
#   yocto           Yocto's cmake class: out of tree, Ninja, no build type, its
#                   toolchain file with assembler flags and a prefix map to
#                   /usr/src/debug, cmake --build --target install
#   debhelper       dh_auto_configure's cross build: no toolchain file, the
#                   system and compilers on the command line, build type None
#   asm-other-arch  assembler flags naming another -march than the C flags:
#                   builds and works, or stops at configure saying why
#   c-older-arch    C flags below ARMv5TE: the portable loops, no assembly
#
# Every device tool: installs bin/sorvane and nothing else, needs the C
# library (and at most the program's own loader), imports fopen64, holds no
# path of the source or build tree, configured with BUILD_TESTING used and
# without GoogleTest or Threads, and unpacks a package under qemu-arm in the
# device sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly root=$PWD

# Into a private mount namespace, where /usr/src is an empty tmpfs: a
# configure that reached for the host's GoogleTest sources would fail.
if [ -z "${SORVANE_INTEGRATORS_INSIDE:-}" ]; then
    flags=(--mount)
    [ "$(id -u)" -eq 0 ] || flags=(--user --map-root-user --mount)
    if ! unshare "${flags[@]}" true 2>/dev/null; then
        echo "integrators.sh: no private mount namespace here (unshare ${flags[*]})" >&2
        [ "${CI:-}" = true ] && exit 1
        exit 77
    fi
    SORVANE_INTEGRATORS_INSIDE=1 exec unshare "${flags[@]}" bash "$0" "$@"
fi
mount --make-rprivate /
mount -t tmpfs -o mode=0755 sorvane-no-src /usr/src
[ -z "$(ls -A /usr/src)" ] || { echo "integrators.sh: /usr/src is not hidden" >&2; exit 1; }

work=$(mktemp -d)
trap '[ -n "${SORVANE_INTEGRATORS_KEEP:-}" ] || rm -rf "$work"' EXIT
version=$(sed -n 's/^project(sorvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
jobs=$(nproc)
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# Toolchain files as the build systems write them, for the cross compiler
# here. $1: C and C++ flags; $2: assembler flags (empty: none set).
buildroot_toolchain() {
    cat <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_FLAGS "$1" CACHE STRING "Buildroot CFLAGS")
set(CMAKE_CXX_FLAGS "$1" CACHE STRING "Buildroot CXXFLAGS")
set(CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro -Wl,-z,now" CACHE STRING "Buildroot LDFLAGS")
EOF
    [ -z "$2" ] || echo "set(CMAKE_ASM_FLAGS \"$2\" CACHE STRING \"Buildroot ASFLAGS\")"
    cat <<'EOF'
set(CMAKE_INSTALL_SO_NO_EXE 0)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
EOF
}

# Its roots are the target's and the native sysroot (here: /).
yocto_toolchain() {  # SOURCE_DIR BUILD_DIR
    local map="-ffile-prefix-map=$1=/usr/src/debug/sorvane/$version -ffile-prefix-map=$2=/usr/src/debug/sorvane/$version"
    local cflags="-march=armv5te -marm -mfloat-abi=soft -O2 -pipe -g -feliminate-unused-debug-types $map -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Wformat-security -Werror=format-security"
    cat <<EOF
set( CMAKE_SYSTEM_NAME Linux )
set( CMAKE_SYSTEM_PROCESSOR arm )
set( CMAKE_C_COMPILER arm-linux-gnueabi-gcc )
set( CMAKE_CXX_COMPILER arm-linux-gnueabi-g++ )
set( CMAKE_ASM_COMPILER arm-linux-gnueabi-gcc )
set( CMAKE_C_FLAGS "$cflags" CACHE STRING "CFLAGS" )
set( CMAKE_CXX_FLAGS "$cflags -fvisibility-inlines-hidden" CACHE STRING "CXXFLAGS" )
set( CMAKE_ASM_FLAGS "$cflags" CACHE STRING "ASM FLAGS" )
set( CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CFLAGS for release" )
set( CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CXXFLAGS for release" )
set( CMAKE_ASM_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional ASM FLAGS for release" )
set( CMAKE_EXE_LINKER_FLAGS "-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -fstack-protector-strong -Wl,-z,relro,-z,now" CACHE STRING "LDFLAGS" )
set( CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi / )
set( CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY )
EOF
}

readonly hardening="-D_FORTIFY_SOURCE=1 -fstack-protector-strong"
readonly br_cflags="-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -Os -g0 $hardening -march=armv5te -mtune=arm926ej-s -marm -msoft-float"
# The options Buildroot's cmake-package gives every package.
readonly br_common=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_COLOR_MAKEFILE=OFF -DBUILD_DOC=OFF
    -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF -DBUILD_TESTS=OFF
    -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON)

# The host package first: its sorvane-pack makes the package the device
# tools run on.
host_pack=""
build_buildroot_host() {
    local src=$work/host-sorvane-$version host=$work/host
    "$root/scripts/copy-sources.sh" "$src"
    (cd "$src" && cmake . "${br_common[@]}" -DCMAKE_INSTALL_PREFIX="$host" \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_RPATH="$host/lib" -DSORVANE_WITH_LIBDEFLATE=OFF -DSORVANE_BUILD_MAN=OFF &&
        cmake --build . -j "$jobs" && cmake --install .) >"$work/buildroot-host.log" 2>&1 ||
        { fail "buildroot-host: configure, build or install (log below)"; tail -20 "$work/buildroot-host.log"; return; }
    if readelf -d "$host/bin/sorvane-pack" | grep 'NEEDED.*libdeflate' >/dev/null; then
        fail "buildroot-host: sorvane-pack needs libdeflate with SORVANE_WITH_LIBDEFLATE=OFF"
    fi
    local out
    if ! "$host/bin/sorvane-pack" create -o "$work/sample.pkg" examples/sample.toml >/dev/null ||
        ! "$host/bin/sorvane-pack" create -o "$work/list.pkg" examples/image-list.toml >/dev/null ||
        ! "$host/bin/sorvane-pack" list "$work/sample.pkg" >/dev/null ||
        ! out=$("$host/bin/sorvane-pack" try "$work/sample.pkg" --installed DEMO-X1-05 2>&1); then
        fail "buildroot-host: create, list or try from its install: ${out:-}"
        return
    fi
    host_pack=$host/bin/sorvane-pack
    echo "ok: buildroot-host builds without libdeflate; create, list and try run from its install"
}

# build_device CASE: configures, builds and installs one device build into
# $work/CASE/dest, as CASE's build system does. Prints nothing; 1 on failure.
build_device() {
    local case=$1 src=$work/$1/sorvane-$version build=$work/$1/build dest=$work/$1/dest
    "$root/scripts/copy-sources.sh" "$src"
    case $case in
        buildroot)
            buildroot_toolchain "$br_cflags" "" >"$work/$case/toolchainfile.cmake"
            (cd "$src" && rm -f CMakeCache.txt &&
                cmake . -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$work/$case/toolchainfile.cmake" \
                    "${br_common[@]}" -DCMAKE_BUILD_TYPE=Release &&
                make -j "$jobs" && make install/fast DESTDIR="$dest") || return 1
            ln -s "$src" "$build"
            ;;
        yocto)
            mkdir -p "$build"
            yocto_toolchain "$src" "$build" >"$work/$case/toolchain.cmake"
            (cd "$build" && cmake --no-warn-unused-cli -G Ninja \
                -DCMAKE_TOOLCHAIN_FILE="$work/$case/toolchain.cmake" \
                -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin \
                -DCMAKE_INSTALL_SBINDIR:PATH=sbin -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec \
                -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var \
                -DCMAKE_INSTALL_LIBDIR:PATH=lib -DCMAKE_INSTALL_INCLUDEDIR:PATH=include \
                -DCMAKE_INSTALL_DATAROOTDIR:PATH=share -DCMAKE_INSTALL_SO_NO_EXE=0 \
                -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
                -DFETCHCONTENT_FULLY_DISCONNECTED=ON -DBUILD_TESTING=OFF \
                -DCMAKE_MAKE_PROGRAM="$(command -v ninja)" -Wno-dev "$src" &&
                cmake --build . -- -j "$jobs" && DESTDIR="$dest" cmake --build . --target install --) ||
                return 1
            ;;
        debhelper)
            # Its build directory lies in the source tree, which the flags map.
            mkdir -p "$src/obj-arm-linux-gnueabi"
            ln -s "$src/obj-arm-linux-gnueabi" "$build"
            local flags="-g -O2 -ffile-prefix-map=$src=. -fstack-protector-strong -Wformat -Werror=format-security"
            (cd "$build" && CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="-Wl,-z,relro" \
                cmake -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_VERBOSE_MAKEFILE=ON \
                -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_SYSCONFDIR=/etc \
                -DCMAKE_INSTALL_LOCALSTATEDIR=/var -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
                -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
                -DCMAKE_INSTALL_RUNSTATEDIR=/run -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
                -DCMAKE_INSTALL_LIBDIR=lib/arm-linux-gnueabi -DCMAKE_SYSTEM_NAME=Linux \
                -DCMAKE_SYSTEM_PROCESSOR=arm -DCMAKE_C_COMPILER=arm-linux-gnueabi-gcc \
                -DCMAKE_CXX_COMPILER=arm-linux-gnueabi-g++ -DBUILD_TESTING=OFF "$src" &&
                cmake --build . -j "$jobs" && DESTDIR="$dest" cmake --install .) || return 1
            ;;
        asm-other-arch | c-older-arch)
            local c=-march=armv5te asm=-march=armv4t
            [ "$case" = asm-other-arch ] || { c=-march=armv4t; asm=-march=armv5te; }
            buildroot_toolchain "$c -mfloat-abi=soft $hardening" "$asm -mfloat-abi=soft" \
                >"$work/$case/toolchainfile.cmake"
            (cd "$src" && cmake . -DCMAKE_TOOLCHAIN_FILE="$work/$case/toolchainfile.cmake" \
                "${br_common[@]}" -DCMAKE_BUILD_TYPE=Release &&
                make -j "$jobs" && make install/fast DESTDIR="$dest") || return 1
            ln -s "$src" "$build"
            ;;
    esac
}

check_device() {  # CASE
    local case=$1 src=$work/$1/sorvane-$version build=$work/$1/build dest=$work/$1/dest log=$work/$1.log
    mkdir -p "$work/$case"
    if ! build_device "$case" >"$log" 2>&1; then
        if [ "$case" = asm-other-arch ] && grep -q "hand-written loops" "$log"; then
            echo "ok: $case stops at configure: $(grep -m1 -A1 'target little-endian' "$log" | tr -s ' \n' ' ')"
            return
        fi
        fail "$case: configure, build or install (log below)"
        tail -30 "$log"
        return
    fi
    local files
    files=$(cd "$dest" && find . \( -type f -o -type l \) -printf '%P\n')
    [ "$files" = usr/bin/sorvane ] || fail "$case: installed ${files//$'\n'/ }, not usr/bin/sorvane alone"
    local tool=$dest/usr/bin/sorvane
    [ -x "$tool" ] || return
    tests/check_device_binary.sh readelf "$tool" "$version" >/dev/null ||
        fail "$case: $(tests/check_device_binary.sh readelf "$tool" "$version")"
    readelf --dyn-syms "$tool" | grep ' fopen64@' >/dev/null || fail "$case: the tool does not import fopen64"
    tests/check_no_build_paths.sh "$src" "$(readlink -f "$build")" "$tool" >/dev/null ||
        fail "$case: the tool holds a path of the source or build tree"
    if grep -qiE '^(GTest|gtest|SORVANE_GTEST)|CMAKE_HAVE_LIBC_PTHREAD|Threads' "$build/CMakeCache.txt"; then
        fail "$case: the configure looked for GoogleTest or Threads"
    fi
    if sed -n '/Manually-specified variables were not used/,/Build files have been written/p' "$log" |
        grep -w BUILD_TESTING >/dev/null; then
        fail "$case: BUILD_TESTING was not used"
    fi
    case $case in
        yocto)
            grep -q '^CMAKE_BUILD_TYPE:.*=Release$' "$build/CMakeCache.txt" ||
                fail "yocto: no build type did not become Release"
            strings -a "$tool" | grep "^/usr/src/debug/sorvane/$version" >/dev/null ||
                fail "yocto: the debug information does not name /usr/src/debug/sorvane/$version"
            ;;
        debhelper)
            # The size tuning holds with build type None: the device code's
            # last -O is -Os, the CRC-32's -O2.
            local commands
            commands=$(ninja -C "$build" -t commands sorvane)
            last_level() { grep -F "$1" <<<"$commands" | grep -o -- ' -O[^ ]*' | tail -n 1; }
            [ "$(last_level package/dispatcher.cpp)" = " -Os" ] &&
                [ "$(last_level package/crc32.cpp)" = " -O2" ] ||
                fail "debhelper: no size tuning with build type None"
            ;;
        asm-other-arch)
            arm-linux-gnueabi-nm "$tool" | grep sorvane_crc32_accumulate_arm5te >/dev/null ||
                fail "asm-other-arch: the ARMv5TE loops are missing"
            ;;
        c-older-arch)
            ! arm-linux-gnueabi-nm "$tool" | grep _arm5te >/dev/null ||
                fail "c-older-arch: the ARMv5TE loops are linked into an armv4t build"
            ;;
    esac
    local out
    if [ -n "$host_pack" ] && ! out=$("$root/sandbox/sandbox.sh" bash -c \
        'qemu-arm -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabi/lib "$0" "$1" && test -s /mnt/ramdisk/kernel.mkimg' \
        "$tool" "$work/list.pkg" 2>&1); then
        fail "$case: the installed tool under qemu-arm: $out"
    fi
    echo "ok: $case installs usr/bin/sorvane ($(arm-linux-gnueabi-size "$tool" | awk 'NR == 2 { print $1 }') bytes of text, needs $(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' '))"
}

# The device binary check takes the program's own loader, and nothing else
# beside the C library: a hardened program that needs libstdc++ fails it.
check_binary_check() {
    local program=$work/needs-libstdcxx
    printf 'int main() { return 0; }\n' >"$program.cpp"
    arm-linux-gnueabi-g++ -fstack-protector-strong -o "$program" "$program.cpp" \
        -Wl,--no-as-needed -lstdc++
    if tests/check_device_binary.sh readelf "$program" "$version" >/dev/null; then
        fail "check_device_binary.sh passes a program that needs libstdc++"
    else
        echo "ok: check_device_binary.sh fails a program that needs libstdc++"
    fi
}

check_binary_check
build_buildroot_host
for case in ${SORVANE_INTEGRATORS_CASES:-buildroot yocto debhelper asm-other-arch c-older-arch}; do
    check_device "$case"
done
exit "$status"
