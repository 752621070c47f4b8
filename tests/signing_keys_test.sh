#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# signing_keys_test.sh SOURCE_DIR: configuring a signing device with a key
# that is not an Ed25519 public key stops the configure with an error naming
# the file; the test keys themselves configure.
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
        -DSORVANE_BUILD_MAN=OFF "-DSORVANE_SIGNING_KEYS=$keys" >"$work/log" 2>&1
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

# expect_refused NAME CONTENT: a key file NAME holding CONTENT is refused,
# and the message names it.
expect_refused() {
    printf '%s' "$2" >"$work/$1"
    expect_refusal "$1" "SORVANE_SIGNING_KEYS: $work/$1:"
}

expect_refused rsa.pub '-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC9nNbxdp8NdwIv5oDf0D5LoWOx
2oqQbGK6zJz2xqwLo+fPKhHAjVBB/dIM4A5tqN62u8XTFXsKgjtOu9+beRbFNEvI
VpfXmwpM/RguAFJuvcDPxAVnrQXjxO50ntEsa3e4ORdZb83AOiJsp+evPiuZM2T2
cV8RednKl7z/A2R6vwIDAQAB
-----END PUBLIC KEY-----
'
expect_refused ec.pub '-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEobngIFgSZf4g5lLx5MnMv3xik7ZK
ShZ/bBCF+YjQKGhouXl5oeumBH/x/wNVEmPzdvEkuLNdhRKUQ4shsKB5Tw==
-----END PUBLIC KEY-----
'
# The same size as an Ed25519 key, another algorithm's identifier.
expect_refused x25519.pub '-----BEGIN PUBLIC KEY-----
MCowBQYDK2VuAyEAf34IAykX91+nRR5prbIqyJBb/8MrmuPIlKYwE1TU9h8=
-----END PUBLIC KEY-----
'
expect_refused ecdsa_openssh.pub 'ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBIPJTnLvBbEiBZUuGyDsxzAeQpWi94izpDN9/ybb/8Y1h2OpbmXC23BaRTbAFruHNbR2FEgapRHkjMyHAlBv+5c= x@y
'
# An ssh-ed25519 line whose blob lost its last group, and one with a byte
# changed in the blob's type name.
expect_refused cut_openssh.pub 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIL8oopmzay86GJfo1rekSn7DegxMDUb3uGbzPU7o b
'
expect_refused renamed_openssh.pub 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE4AAAAIL8oopmzay86GJfo1rekSn7DegxMDUb3uGbzPU7orL51 b
'
expect_refused bad_base64.pub '-----BEGIN PUBLIC KEY-----
MCowBQYDK2VwAyEAb+45Rgz4oJ5PMEiHI//LtE2tv0Lb489rWuAfJcezjH*=
-----END PUBLIC KEY-----
'
expect_refused private.pem "$(cat "$src/tests/keys/a.pem")"
expect_refused garbage.pub 'not a key at all
'
expect_refused empty.pub ''

# A missing file.
expect_refusal missing.pub "$work/missing.pub: no such file"

# The test keys, relative to the source directory, configure, with a line
# for the key count.
if configure tests/keys/a.pub tests/keys/b_openssh.pub tests/keys/unknown.pub &&
    grep -q "Signing device: 3 public key(s)" "$work/log"; then
    echo "ok: the test keys configure"
else
    echo "FAIL: the test keys do not configure:"
    cat "$work/log"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
