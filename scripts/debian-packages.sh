#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# debian-packages.sh [OUTDIR]: builds the two Debian packages from debian/
# and checks them (default OUTDIR: out/debian):
#
#   sorvane-pack_VERSION_ARCH.deb  the workstation tool, for this machine
#                                  (dpkg-buildpackage -b)
#   sorvane_VERSION_armel.deb      the device tool, cross-built
#                                  (dpkg-buildpackage -b -aarmel
#                                  -Ppkg.sorvane.device)
#
# then runs lintian --fail-on error,warning on each, installs sorvane-pack
# with dpkg -i into a scratch root and runs create, list and try from there,
# and unpacks sorvane and runs it under qemu-arm in the device sandbox on a
# package made by the installed sorvane-pack. Each build runs on a fresh
# copy of the sources (tracked and new files), so the tree stays clean.
#
# The cross build needs no armel libraries: the device package's build
# dependencies are host tools (the profile drops the workstation's
# libraries), and the cross compiler comes with crossbuild-essential-armel.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(mkdir -p "${1:-out/debian}" && cd "${1:-out/debian}" && pwd)

scripts/install-deps.sh build pack docs tests device debian

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(dpkg-parsechangelog -l debian/changelog -S Version)

build() {  # NAME DPKG-BUILDPACKAGE-OPTIONS...
    local name=$1
    shift
    "$root/scripts/copy-sources.sh" "$work/$name/sorvane-$version"
    echo "== dpkg-buildpackage $*"
    (cd "$work/$name/sorvane-$version" && dpkg-buildpackage -us -uc "$@") \
        >"$work/$name.log" 2>&1 || { tail -40 "$work/$name.log"; exit 1; }
    echo "== lintian --fail-on error,warning ($name)"
    lintian --fail-on error,warning --display-info "$work/$name"/*.changes
    cp "$work/$name"/*.deb "$out/"
}

build workstation -b
build device -b -aarmel -Ppkg.sorvane.device

arch=$(dpkg --print-architecture)
pack_deb=$out/sorvane-pack_${version}_$arch.deb
device_deb=$out/sorvane_${version}_armel.deb

echo "== dpkg -i into a scratch root"
scratch=$work/root
mkdir -p "$scratch/var/lib/dpkg/updates" "$scratch/var/lib/dpkg/info"
: >"$scratch/var/lib/dpkg/status"
# The scratch root has no libc6 or util-linux of its own: the programs run on
# this machine's libraries.
dpkg --root="$scratch" --force-depends --force-not-root --force-script-chrootless \
    -i "$pack_deb" >/dev/null 2>&1
"$scratch/usr/bin/sorvane-pack" create -o "$work/sample.pkg" examples/sample.toml >/dev/null
"$scratch/usr/bin/sorvane-pack" create -o "$work/list.pkg" examples/image-list.toml >/dev/null
"$scratch/usr/bin/sorvane-pack" list -q "$work/sample.pkg"
"$scratch/usr/bin/sorvane-pack" try "$work/sample.pkg" --installed DEMO-X1-05 | tail -n 3

echo "== the device package unpacked, under qemu-arm"
dpkg-deb -x "$device_deb" "$work/device"
"$root/sandbox/sandbox.sh" bash -c \
    'qemu-arm -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabi/lib "$0" "$1" && ls /mnt/ramdisk | tr "\n" " " && echo' \
    "$work/device/usr/bin/sorvane" "$work/list.pkg"

echo "== packages"
for deb in "$pack_deb" "$device_deb"; do
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print "    " $6 " (" $3 " bytes)" }'
done
