#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install-deps.sh GROUP...: installs the Debian packages of these groups of
# scripts/packages.txt that are missing, with apt-get (through sudo when not
# root). Installed ones are left alone, so a prepared machine runs no apt-get
# at all.
set -euo pipefail
list="$(dirname "$0")/packages.txt"
[ $# -gt 0 ] || { echo "usage: install-deps.sh GROUP..." >&2; exit 2; }
packages=()
for group in "$@"; do
    names=$(awk -v want="[$group]" '
        { sub(/#.*/, ""); gsub(/[ \t]+/, "") }
        $0 == "" { next }
        /^\[/ { in_group = ($0 == want); found = found || in_group; next }
        in_group { print }
        END { if (!found) exit 1 }' "$list") ||
        { echo "install-deps.sh: no group [$group] in $list" >&2; exit 2; }
    packages+=($names)
done
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -gt 0 ] || exit 0
echo "== installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
