#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# update_procedure_test.sh SOURCE_DIR TOOL SORVANE_PACK KEY_COUNT: runs
# examples/update-procedure.sh in the device sandbox (sandbox/sandbox.sh)
# with dash and with busybox's sh, on packages made by SORVANE_PACK, around
# the device tool TOOL (KEY_COUNT > 0: a signing device with the keys of
# tests/keys, a.pub among them).
#
# What it holds: the RAM-disk is emptied before the tool runs (stale files,
# dot files and directories of an earlier run go); a refused package's files
# are gone when the procedure ends, so that a good package after it hands
# its hook its own files and nothing of the refused one; COMMAND runs on exit
# status 0 alone; a failing COMMAND, a cut package and an interruption empty
# the RAM-disk as well; a wrong command line touches nothing.
set -euo pipefail
root=$1
tool=$2
pack=$3
keys=$4
procedure=$root/examples/update-procedure.sh
[ -n "${SORVANE_SANDBOX:-}" ] || { echo "update_procedure_test.sh: run it in sandbox/sandbox.sh" >&2; exit 1; }

work=$SORVANE_SANDBOX/tmp/update-procedure
mkdir -p "$work"
status=0
fail() {
    echo "FAIL [$shell]: $*"
    status=1
}

# The packages. good: a plain image and the web archive. refused: every
# section kind, with files the good one lacks, signed (a signing device
# checks the signature, then the gate), refused at its end by the version
# gate (a device with code 06 installed), so that all of its files are
# written first.
"$pack" create -o "$work/good.pkg" "$root/examples/plain.toml" 2>/dev/null
"$pack" create -o "$work/refused.pkg" --sign "$root/tests/keys/a.pem" "$root/examples/sample.toml" 2>/dev/null
"$pack" create -o "$work/signed.pkg" --sign "$root/tests/keys/a.pem" "$root/examples/plain.toml" 2>/dev/null
printf 'motd of config/\n' >"$work/motd"
"$pack" create -o "$work/subdir.pkg" --firmware-version DEMO-X1-05 \
    --image "$root/examples/images/system.img" --file "config/motd=$work/motd" 2>/dev/null
# The good package cut in its web payload: flash.bin is complete, then
# "read fail".
head -c "$(($(stat -c %s "$work/good.pkg") - 10))" "$work/good.pkg" >"$work/cut.pkg"
# The signed package with the last byte of its signature changed.
cp "$work/signed.pkg" "$work/forged.pkg"
last=$(($(stat -c %s "$work/forged.pkg") - 1))
printf "$(printf '\\%03o' $(($(od -An -tu1 -j "$last" -N1 "$work/forged.pkg") ^ 1)))" |
    dd of="$work/forged.pkg" bs=1 seek="$last" conv=notrunc status=none

# The hook: records the files it was handed (the directory is its last
# argument) in hook.log.
cat >"$work/hook" <<'EOF'
#!/bin/sh
cd "$2" && find . -type f | sort | sed 's|^\./||' >"$1"
exit "${HOOK_STATUS:-0}"
EOF
chmod +x "$work/hook"

# run [ENV=VALUE...] -- ARGS...: the procedure under $shell, its standard
# output and error in out, its exit status in rc.
run() {
    local -a env=()
    while [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
    rm -f "$work/hook.log"
    rc=0
    out=$(env SORVANE="$tool" "${env[@]}" $shell "$procedure" "$@" 2>&1) || rc=$?
}

ramdisk_files() {
    (cd /mnt/ramdisk && find . -mindepth 1 | sort | sed 's|^\./||' | tr '\n' ' ')
}

# stale: files of an earlier run, as a refused package leaves them.
stale() {
    mkdir -p /mnt/ramdisk/old
    echo stale >/mnt/ramdisk/kernel.mkimg
    echo stale >/mnt/ramdisk/.hidden
    echo stale >/mnt/ramdisk/old/motd
    ln -sf /etc/hostname /mnt/ramdisk/link
}

expect() {  # WHAT RC WANTED_RC HOOK_LOG_WANTED RAMDISK_WANTED [OUTPUT_PATTERN]
    local what=$1 want_rc=$2 want_hook=$3 want_ramdisk=$4 pattern=${5:-}
    local hook=none
    [ ! -f "$work/hook.log" ] || hook=$(tr '\n' ' ' <"$work/hook.log")
    [ "$rc" = "$want_rc" ] || fail "$what: exit status $rc, not $want_rc: $out"
    [ "$hook" = "$want_hook" ] || fail "$what: the hook saw '$hook', not '$want_hook'"
    [ "$(ramdisk_files)" = "$want_ramdisk" ] ||
        fail "$what: the RAM-disk holds '$(ramdisk_files)', not '$want_ramdisk'"
    [ -z "$pattern" ] || grep -q -- "$pattern" <<<"$out" || fail "$what: no '$pattern' in: $out"
}

readonly good_files="flash.bin www.tar.gz "
signature_files="flash.bin sorvane.sig www.tar.gz "

shells=(dash)
if command -v busybox >/dev/null; then
    shells+=("busybox sh")
elif [ "${CI:-}" = true ]; then
    echo "FAIL: busybox is not installed (scripts/install-deps.sh tests)"
    status=1
else
    echo "note: busybox is not installed: the procedure runs under dash alone"
fi

for shell in "${shells[@]}"; do
    echo DEMO-X1-05 >/etc/firmware-version
    rm -rf /mnt/ramdisk/* /mnt/ramdisk/.hidden

    if [ "$keys" -gt 0 ]; then
        # A signing device: the unsigned package is refused after the
        # tool wrote its files, the forged one after all of them.
        for bad in good forged; do
            stale
            run -- "$work/$bad.pkg" "$work/hook" "$work/hook.log"
            expect "$bad package on a signing device" 1 none "" "refused the package"
        done
        run -- "$work/signed.pkg" "$work/hook" "$work/hook.log"
        expect "signed package" 0 "$signature_files" "$signature_files"
        good=signed
        good_seen=$signature_files
    else
        run -- "$work/signed.pkg" "$work/hook" "$work/hook.log"
        expect "signed package on a device without keys" 0 "$signature_files" "$signature_files"
        good=good
        good_seen=$good_files
    fi

    # A refused package, from a file and from a pipe, then a good one: no
    # file of the refused package or of the stale run reaches the hook.
    echo DEMO-X1-06 >/etc/firmware-version
    stale
    run -- "$work/refused.pkg" "$work/hook" "$work/hook.log"
    expect "refused package" 1 none "" "Invalid firmware version"
    stale
    run -- - "$work/hook" "$work/hook.log" <"$work/refused.pkg"
    expect "refused package from standard input" 1 none "" "Invalid firmware version"
    echo DEMO-X1-05 >/etc/firmware-version
    run -- "$work/$good.pkg" "$work/hook" "$work/hook.log"
    expect "good package after a refused one" 0 "$good_seen" "$good_seen"
    stale
    run -- - "$work/hook" "$work/hook.log" < <(cat "$work/$good.pkg")
    expect "good package through a pipe after stale files" 0 "$good_seen" "$good_seen"

    # Without a COMMAND: the files stay and are named.
    stale
    run -- "$work/$good.pkg"
    expect "no command" 0 none "$good_seen" "^ready: /mnt/ramdisk/flash.bin$"

    # A package cut short, a failing COMMAND, a missing package file.
    stale
    run -- "$work/cut.pkg" "$work/hook" "$work/hook.log"
    expect "cut package" 1 none "" "read fail"
    stale
    run HOOK_STATUS=3 -- "$work/$good.pkg" "$work/hook" "$work/hook.log"
    expect "failing command" 1 "$good_seen" "" "hook failed (exit status 3)"
    stale
    run -- "$work/missing.pkg" "$work/hook" "$work/hook.log"
    expect "missing package" 1 none "" "refused the package (exit status 1)"

    # -d: the directories a package's names need, made after emptying.
    if [ "$keys" -eq 0 ]; then
        stale
        run -- -d config "$work/subdir.pkg" "$work/hook" "$work/hook.log"
        expect "-d config" 0 "config/motd flash.bin " "config config/motd flash.bin "
        stale
        run -- "$work/subdir.pkg" "$work/hook" "$work/hook.log"
        expect "no -d for config/motd" 1 none "" "Open output file fail"
    fi

    # Interrupted while the tool runs (a tool that waits to be killed): the
    # RAM-disk is emptied once it has ended.
    cat >"$work/slow-tool" <<'EOF'
#!/bin/sh
echo partial >/mnt/ramdisk/flash.bin
kill -TERM "$PPID"
exit 1
EOF
    chmod +x "$work/slow-tool"
    stale
    run SORVANE="$work/slow-tool" -- "$work/$good.pkg" "$work/hook" "$work/hook.log"
    expect "interrupted" 1 none "" "interrupted; /mnt/ramdisk emptied"

    # A wrong command line: status 2 and nothing touched.
    stale
    before=$(ramdisk_files)
    for args in "" "-d ../x pkg" "-d /etc pkg" "-x pkg"; do
        # shellcheck disable=SC2086
        run -- $args
        expect "arguments '$args'" 2 none "$before" "usage: update-procedure"
    done
    echo "ok [$shell]: the RAM-disk emptied before each run and after each failure; the hook ran on exit status 0 alone"
done
exit $status
