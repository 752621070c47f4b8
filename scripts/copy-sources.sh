#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# copy-sources.sh DIR: copies the source tree as a release has it (the
# tracked files and the new ones git does not ignore, deleted ones left out)
# into DIR, made where missing, so that a build there leaves this tree
# clean.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: copy-sources.sh DIR" >&2; exit 2; }
mkdir -p "$1"
dest=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
        [ -e "$file" ] && printf '%s\0' "$file"
    done |
    tar --null -T - -cf - | tar -xf - -C "$dest"
