#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job on a simulated device: builds the tools, makes the sample
# package from examples/sample.toml, lists it, and runs the real sorvane on
# it in the device sandbox (a private /mnt/ramdisk and /etc/firmware-version,
# never the host's), showing its output lines, exit status and files.
#
#   scripts/demo.sh [INSTALLED_VERSION]    (default DEMO-X1-05, the sample's own)
set -euo pipefail
cd "$(dirname "$0")/.."
installed=${1:-DEMO-X1-05}

scripts/install-deps.sh build pack docs tests

cmake --preset host >/dev/null
cmake --build --preset host

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo
echo "== sorvane-pack create -o sample.pkg examples/sample.toml"
build/host/sorvane-pack create -o "$work/sample.pkg" examples/sample.toml
echo
echo "== sorvane-pack list sample.pkg"
build/host/sorvane-pack list "$work/sample.pkg"
echo
echo "== sorvane-pack try sample.pkg --installed $installed"
build/host/sorvane-pack try "$work/sample.pkg" --installed "$installed"
