#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# memcheck.sh SUITE [ARGS...]
#
# Runs a GoogleTest suite with every run of the tool under valgrind's
# memcheck. Runs inside the device sandbox:
#
#   sandbox/sandbox.sh tests/memcheck.sh build/host/tests/flash_test --gtest_filter='Gate.*'
#
# Each run of the tool logs to a file of its own. An error (an invalid read or
# write, a jump on an uninitialised value, a bad system call argument, a
# definite or possible leak) makes that run exit with status 99, which the
# case sees, and leaves a non-empty log, which fails this script even where a
# case looks at the output alone. The tool's children (the factory-mode
# probe's shell) are not traced.
#
# $SORVANE_VALGRIND names valgrind (default: valgrind on PATH); $SORVANE_TOOL
# the tool, as for every suite. Exit status: the suite's, or 1 when a log
# holds an error or the tool never ran.
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 SUITE [ARGS...]" >&2
    exit 2
fi
if [ -z "${SORVANE_SANDBOX:-}" ]; then
    echo "memcheck.sh: run inside the device sandbox (sandbox/sandbox.sh)" >&2
    exit 2
fi

logs=$SORVANE_SANDBOX/memcheck
rm -rf "$logs"
mkdir -p "$logs"
# run_tool splits this on spaces; the sandbox's state dir has none.
export SORVANE_EMULATOR="${SORVANE_VALGRIND:-valgrind} --quiet --error-exitcode=99 \
--leak-check=full --errors-for-leak-kinds=definite,possible --log-file=$logs/run.%p.log"

status=0
"$@" || status=$?

processes=$(find "$logs" -name 'run.*.log' | wc -l)
failed=$(find "$logs" -name 'run.*.log' -size +0c | sort)
if [ -n "$failed" ]; then
    for log in $failed; do
        echo "== memcheck: $log"
        cat "$log"
    done
    echo "memcheck: errors in $(echo "$failed" | wc -l) of $processes processes"
    exit 1
fi
if [ "$processes" -eq 0 ]; then
    echo "memcheck: the tool never ran"
    exit 1
fi
echo "memcheck: no error in $processes processes (runs of the tool and the children they forked)"
exit "$status"
