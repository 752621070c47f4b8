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

# configure DIR KEYS...: a device-only configure with these keys in
# $work/DIR, its output in $work/DIR.log. The rows run side by side, each
# in a build dir of its own.
configure() {
    local dir=$work/$1 keys
    shift
    keys=$(IFS=';'; echo "$*")
    cmake -S "$src" -B "$dir" -DBUILD_TESTING=OFF -DSORVANE_BUILD_PACK=OFF \
        -DSORVANE_BUILD_MAN=OFF "-DSORVANE_SIGNING_KEYS=$keys" >"$dir.log" 2>&1 </dev/null
}

# said DIR TEXT: that configure's messages hold TEXT (CMake wraps them: the
# lines are joined again).
said() { tr '\n' ' ' <"$work/$1.log" | tr -s ' ' | grep -qF "$2"; }

# check_refused DIR FILE TEXT: configuring with a good key and FILE fails,
# with a message holding TEXT; prints one "ok:" or "FAIL:" line (and the
# log on a failure).
check_refused() {
    local dir=$1 file=$2 text=$3
    if configure "$dir" "$src/tests/keys/a.pub" "$file"; then
        echo "FAIL: $file was accepted"
    elif ! said "$dir" "$text"; then
        echo "FAIL: $file refused without \"$text\":"
        cat "$work/$dir.log"
    else
        echo "ok: $file refused"
    fi
}

# The table of key files (tests/keys/key_files.txt), which sorvane-pack's
# suite reads too: each refused file with the key a.pub, refused with its
# reason after its name; the accepted ones all together. Every configure
# runs in the background; the results are read in the table's order.
accepted=()
rows=0
while IFS=$'\t' read -r name reason; do
    case $name in '#'* | '') continue ;; esac
    if [ "$reason" = accepted ]; then
        accepted+=("tests/keys/$name")
        continue
    fi
    file="$src/tests/keys/$name"
    rows=$((rows + 1))
    check_refused "row$rows" "$file" "SORVANE_SIGNING_KEYS: $file: ${reason//\{file\}/$file}" \
        >"$work/row$rows.result" &
done <"$src/tests/keys/key_files.txt"

# A missing file.
rows=$((rows + 1))
check_refused "row$rows" "$work/missing.pub" "$work/missing.pub: no such file" \
    >"$work/row$rows.result" &

# The accepted keys of the table, relative to the source directory,
# configure, with a line for the key count.
(
    if configure accepted "${accepted[@]}" &&
        grep -q "Signing device: ${#accepted[@]} public key(s)" "$work/accepted.log"; then
        echo "ok: the ${#accepted[@]} accepted key files configure"
    else
        echo "FAIL: the test keys do not configure:"
        cat "$work/accepted.log"
    fi
) >"$work/accepted.result" &
wait

failures=0
for ((i = 1; i <= rows; i++)); do
    cat "$work/row$i.result"
    grep -q '^FAIL' "$work/row$i.result" && failures=$((failures + 1))
done
cat "$work/accepted.result"
grep -q '^FAIL' "$work/accepted.result" && failures=$((failures + 1))
[ "$failures" -eq 0 ]
