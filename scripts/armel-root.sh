#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# armel-root.sh [DIR]: unpacks Debian's armel libsodium (the run-time library
# and its development files) into a private root, DIR (default
# build/armel-root), for the signing device build (preset arm-signing):
# pkg-config finds it there, and qemu-arm's loader finds libsodium.so.23 there
# through LD_LIBRARY_PATH.
#
# The packages are fetched with apt-get download through a private apt state
# (its own lists, for armel alone) and unpacked with dpkg -x: nothing is
# installed, no architecture is added to dpkg, and the machine's
# /lib/arm-linux-gnueabi and loader cache stay as they are. Installing armel
# packages through multiarch would put a second armel C library there, which
# the ARM suites under qemu-arm -L would then pick up.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(realpath -m "${1:-build/armel-root}")
packages=(libsodium23 libsodium-dev)
stamp="$root/.unpacked"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then
    exit 0
fi

state=$(mktemp -d /tmp/sorvane-armel-apt.XXXXXX)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
# apt-get fetches as its own user where it can.
chmod 755 "$state" && chmod 777 "$state/debs"
apt_options=(
    -o "APT::Architecture=armel" -o "APT::Architectures::=armel"
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
    -o "Dir::State::status=/dev/null" -o "Debug::NoLocking=1"
)
echo "== armel root: fetching ${packages[*]} (armel) into $root"
apt-get "${apt_options[@]}" update -q >"$state/update.log" 2>&1 ||
    { cat "$state/update.log" >&2; exit 1; }
(cd "$state/debs" && apt-get "${apt_options[@]}" download "${packages[@]/%/:armel}")
rm -rf "$root"
mkdir -p "$root"
for deb in "$state"/debs/*.deb; do
    dpkg -x "$deb" "$root"
done
# The development link points at the run-time library by a relative name; the
# pkg-config file names /usr, which PKG_CONFIG_SYSROOT_DIR maps into the root.
test -e "$root/usr/lib/arm-linux-gnueabi/libsodium.so.23"
test -e "$root/usr/lib/arm-linux-gnueabi/pkgconfig/libsodium.pc"
echo "${packages[*]}" >"$stamp"
