#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the binaries to be installed hold no absolute path of the
# source or the build tree (from __FILE__, debug information or anything
# else), so that what is installed does not tell where it was built.
# usage: check_no_build_paths.sh SOURCE_DIR BINARY_DIR BINARY...
set -euo pipefail
source_dir=$1
binary_dir=$2
shift 2

status=0
for binary in "$@"; do
    for dir in "$source_dir" "$binary_dir"; do
        # grep reads all of strings' output (no -q), so pipefail never sees a SIGPIPE.
        found=$(strings -a "$binary" | grep -F -- "$dir" || true)
        if [ -n "$found" ]; then
            echo "$binary holds $dir:"
            sed -n 's/^/    /;1,5p' <<<"$found"
            status=1
        fi
    done
done
[ "$status" -ne 0 ] || echo "ok: no source or build tree path in $*"
exit "$status"
