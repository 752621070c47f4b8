#!/bin/sh
# SPDX-License-Identifier: MIT
# in_sandbox.sh SANDBOX COMMAND [ARGS...]: how CTest starts a suite's cases.
# Runs COMMAND (a suite, under its emulator on a cross build) inside the
# device sandbox SANDBOX (sandbox/sandbox.sh). A listing of the suite's cases
# (--gtest_list_tests), which is how CTest learns them, touches no device
# path and runs as is, so that the cases are known, and each one skipped,
# where no sandbox can be made.
sandbox=$1
shift
for arg in "$@"; do
    if [ "$arg" = --gtest_list_tests ]; then
        exec "$@"
    fi
done
exec "$sandbox" "$@"
