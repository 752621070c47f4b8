#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# signing_keys_test.sh SOURCE_DIR: configuring a signing device with a key
# file that is not one sound Ed25519 public key stops the configure with an
# error naming the file and giving the reason sorvane-pack gives (the table
# tests/keys/key_files.txt); the accepted files configure.
set -uo pipefail
src=$1
work=$(mktemp -d /tmp/sorvane-signing-keys.XXXXXX)
trap 'rm -rf "$work"' EXIT

# configure KEYS...: a device-only configure with these keys, its output in
# $work/log.
configure() {
    local keys
    keys=$(IFS=';'; echo "$*")
    rm -rf "$work/build"
    cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF -DSORVANE_BUILD_PACK=OFF \
        -DSORVANE_BUILD_MAN=OFF "-DSORVANE_SIGNING_KEYS=$keys" >"$work/log" 2>&1 </dev/null
}

# said TEXT: the configure's messages hold TEXT (CMake wraps them: the
# lines are joined again).
said() { tr '\n' ' ' <"$work/log" | tr -s ' ' | grep -qF "$1"; }

failures=0
# expect_refusal NAME TEXT: configuring with a good key and the key file
# $work/NAME fails, with a message holding TEXT.
expect_refusal() {
    local file="$work/$1"
    if configure "$src/tests/keys/a.pub" "$file"; then
        echo "FAIL: $1 was accepted"
        failures=$((failures + 1))
    elif ! said "$2"; then
        echo "FAIL: $1 refused without naming it:"
        cat "$work/log"
        failures=$((failures + 1))
    else
        echo "ok: $1 refused"
    fi
}

# The table of key files (tests/keys/key_files.txt), which sorvane-pack's
# suite reads too: each refused file with the key a.pub, refused with its
# reason after its name; the accepted ones all together, later.
accepted=()
while IFS=$'\t' read -r name reason; do
    case $name in '#'* | '') continue ;; esac
    if [ "$reason" = accepted ]; then
        accepted+=("tests/keys/$name")
        continue
    fi
    file="$src/tests/keys/$name"
    if configure "$src/tests/keys/a.pub" "$file"; then
        echo "FAIL: $name was accepted"
        failures=$((failures + 1))
    elif ! said "SORVANE_SIGNING_KEYS: $file: ${reason//\{file\}/$file}"; then
        echo "FAIL: $name refused without its reason, \"$reason\":"
        cat "$work/log"
        failures=$((failures + 1))
    else
        echo "ok: $name refused"
    fi
done <"$src/tests/keys/key_files.txt"

# A missing file.
expect_refusal missing.pub "$work/missing.pub: no such file"

# The accepted keys of the table, relative to the source directory,
# configure, with a line for the key count.
if configure "${accepted[@]}" &&
    grep -q "Signing device: ${#accepted[@]} public key(s)" "$work/log"; then
    echo "ok: the ${#accepted[@]} accepted key files configure"
else
    echo "FAIL: the test keys do not configure:"
    cat "$work/log"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
