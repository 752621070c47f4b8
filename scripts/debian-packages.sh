#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# debian-packages.sh [OUTDIR]: builds the Debian source package and its two
# binary packages from debian/, both ways the archive builds them, and
# checks them (default OUTDIR: out/debian):
#
#   sorvane_VERSION-REV.dsc ...  the source: the release tarball of HEAD
#                                (scripts/release.sh) as the .orig.tar.gz,
#                                and debian/ of this tree
#   sorvane_VERSION-REV_ARCH.deb       the device tool     } a normal build on this
#   sorvane-pack_VERSION-REV_ARCH.deb  the workstation tool} machine (dpkg-buildpackage)
#   sorvane_VERSION-REV_armel.deb      the device tool     } cross-built
#   sorvane-pack_VERSION-REV_armel.deb the workstation tool} (dpkg-buildpackage -aarmel -B)
#
# The cross build, last, takes its build dependencies for armel through
# multiarch (dpkg --add-architecture armel, apt-get build-dep -aarmel), as
# the archive's cross builders do; it needs an apt whose armel packages are
# the same versions as this machine's (not so on a bookworm machine with
# bookworm-security, which has no armel: there it stops saying so).
# SORVANE_DEBIAN_NATIVE_ONLY=1 leaves it out. Each build's log goes through blhc (the
# build flags reach every compiler and assembler command) and each result
# through lintian --pedantic (failing on errors and warnings). Then
# sorvane-pack is installed with dpkg -i into a scratch root, where create,
# list and try run and the autopkgtest's smoke test runs against it, and
# the device tools run in the device sandbox, the armel one under qemu-arm.
# Uncommitted changes outside debian/ are not in the packages (the release
# is HEAD's).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(mkdir -p "${1:-out/debian}" && cd "${1:-out/debian}" && pwd)

scripts/install-deps.sh build pack docs tests device debian

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}

scripts/release.sh "$work/release" >/dev/null
tree() {  # NAME: the unpacked source of build NAME, with its .orig.tar.gz beside it
    mkdir -p "$work/$1"
    cp "$work/release/sorvane-$upstream.tar.gz" "$work/$1/sorvane_$upstream.orig.tar.gz"
    tar -xzf "$work/$1/sorvane_$upstream.orig.tar.gz" -C "$work/$1"
    test ! -e "$work/$1/sorvane-$upstream/debian"
    cp -a debian "$work/$1/sorvane-$upstream/debian"
    # What a build here left in debian/ (git ignores it) stays out.
    (cd "$work/$1/sorvane-$upstream" && rm -rf debian/.debhelper debian/tmp debian/files \
        debian/sorvane debian/sorvane-pack debian/*.substvars debian/*.debhelper.log \
        debian/debhelper-build-stamp)
}

build() {  # NAME DPKG-BUILDPACKAGE-OPTIONS...
    local name=$1
    shift
    echo "== dpkg-buildpackage $*"
    (cd "$work/$name/sorvane-$upstream" && dpkg-buildpackage -us -uc "$@") \
        >"$work/$name.log" 2>&1 || { tail -40 "$work/$name.log"; exit 1; }
    cp "$work/$name.log" "$out/$name.build.log"
    # Its flags include bindnow (debian/rules); PIE is the compiler's default.
    echo "== blhc --bindnow ($name)"
    blhc --bindnow "$work/$name.log"
    echo "== lintian --pedantic ($name)"
    lintian --fail-on error,warning --pedantic --display-info "$work/$name"/*.changes
    cp "$work/$name"/*.deb "$out/"
}

tree native
build native
cp "$work/native"/*.dsc "$work/native"/*.orig.tar.gz "$work/native"/*.debian.tar.* "$out/"

arch=$(dpkg --print-architecture)
pack_deb=$out/sorvane-pack_${version}_$arch.deb

echo "== dpkg -i into a scratch root"
scratch=$work/root
mkdir -p "$scratch/var/lib/dpkg/updates" "$scratch/var/lib/dpkg/info"
: >"$scratch/var/lib/dpkg/status"
# The scratch root has no libc6 or util-linux of its own: the programs run on
# this machine's libraries.
dpkg --root="$scratch" --force-depends --force-not-root --force-script-chrootless \
    -i "$pack_deb" "$out/sorvane_${version}_$arch.deb" >/dev/null 2>&1
"$scratch/usr/bin/sorvane-pack" create -o "$work/sample.pkg" examples/sample.toml >/dev/null
"$scratch/usr/bin/sorvane-pack" create -o "$work/list.pkg" examples/image-list.toml >/dev/null
"$scratch/usr/bin/sorvane-pack" list -q "$work/sample.pkg"
"$scratch/usr/bin/sorvane-pack" try "$work/sample.pkg" --installed DEMO-X1-05 | tail -n 3
test -f "$scratch/usr/share/doc/sorvane-pack/examples/update-procedure.sh"

echo "== the autopkgtest's smoke test, on the scratch root"
mkdir -p "$work/smoke-tmp"
sed -e "s|/usr/share/doc/sorvane-pack|$scratch/usr/share/doc/sorvane-pack|" \
    -e "s|/usr/bin/sorvane |$scratch/usr/bin/sorvane |" \
    -e "s|/usr/libexec/sorvane/sorvane|$scratch/usr/libexec/sorvane/sorvane|" \
    debian/tests/smoke >"$work/smoke.sh"
PATH=$scratch/usr/bin:$PATH AUTOPKGTEST_TMP=$work/smoke-tmp sh "$work/smoke.sh"

echo "== the device package, in the device sandbox"
"$root/sandbox/sandbox.sh" bash -c '"$0" "$1" && ls /mnt/ramdisk | tr "\n" " " && echo' \
    "$scratch/usr/bin/sorvane" "$work/list.pkg"

if [ "${SORVANE_DEBIAN_NATIVE_ONLY:-}" = 1 ]; then
    echo "== the cross build left out (SORVANE_DEBIAN_NATIVE_ONLY=1)"
    exit 0
fi

# The armel build dependencies, through multiarch.
if ! dpkg --print-foreign-architectures | grep -qx armel; then
    echo "== dpkg --add-architecture armel"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo dpkg --add-architecture armel
    $sudo apt-get update -q
fi
tree cross
if ! (cd "$work/cross/sorvane-$upstream" && dpkg-checkbuilddeps -aarmel) 2>/dev/null; then
    echo "== apt-get build-dep -aarmel"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    # apt's resolver finds the build dependencies once the armel run-time
    # libraries they need are named first.
    { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
        libc6:armel libstdc++6:armel libssl3:armel &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -q -aarmel \
            "$work/cross/sorvane-$upstream"; } >"$work/build-dep.log" 2>&1 ||
        { tail -20 "$work/build-dep.log"
          echo "debian-packages.sh: the armel build dependencies cannot be installed here (above)." \
               "Multiarch needs the same version of each Multi-Arch: same package for both" \
               "architectures; where this machine's packages come from an archive that has no armel" \
               "(bookworm-security), cross-build in a chroot of the plain release" \
               "(sbuild --host=armel). The native packages are in $out."
          exit 1; }
fi
build cross -aarmel -B

echo "== the armel device package, under qemu-arm in the device sandbox"
dpkg-deb -x "$out/sorvane_${version}_armel.deb" "$work/device-armel"
"$root/sandbox/sandbox.sh" bash -c \
    'qemu-arm -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabi/lib "$0" "$1" && ls /mnt/ramdisk | tr "\n" " " && echo' \
    "$work/device-armel/usr/bin/sorvane" "$work/list.pkg"

echo "== packages"
for deb in "$out"/*.deb; do
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $6 !~ /\/examples\// { print "    " $6 " (" $3 " bytes)" }'
done
