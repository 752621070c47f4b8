#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# sign_package.sh [--own-section] KEY.pem IN OUT: OUT is package IN with the
# signature record of KEY (an Ed25519 private key) appended and signed, with
# the openssl command alone: as the last file of IN's last section, which
# must then be a file-set section, or with --own-section in a file-set
# section of its own. For the benchmarks; the suites have their own signer.
set -euo pipefail
own=0
if [ "${1:-}" = --own-section ]; then
    own=1
    shift
fi
[ $# -eq 3 ] || { echo "usage: $0 [--own-section] KEY.pem IN OUT" >&2; exit 2; }
key=$1 in=$2 out=$3
work=$(mktemp -d /tmp/sorvane-sign.XXXXXX)
trap 'rm -rf "$work"' EXIT

hex() { xxd -r -p; }
key_id=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-16)
{
    cat "$in"
    # A file-set section: tag 0x8003, u32 length (its magic and the record),
    # the section magic.
    if [ "$own" = 1 ]; then printf '0380%s31b29a57' 69000000 | hex; fi
    # The name record, the content head (0x8002, 80), SVG1, algorithm 1,
    # three reserved bytes, the key id.
    printf '06000b00%s0280%s%s01000000%s' "$(printf sorvane.sig | xxd -p)" 50000000 \
        "$(printf SVG1 | xxd -p)" "$key_id" | hex
} >"$work/signed"
# The statement: "SSHSIG", then the namespace, an empty string, the hash's
# name and the SHA-256 of the signed bytes, each a big-endian u32 length and
# its bytes.
{
    printf SSHSIG
    printf '0000000f' | hex
    printf sorvane-package
    printf '0000000000000006' | hex
    printf sha256
    printf '00000020' | hex
    sha256sum <"$work/signed" | cut -c1-64 | hex
} >"$work/statement"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/statement" -out "$work/signature"
[ "$(stat -c %s "$work/signature")" = 64 ]
cat "$work/signed" "$work/signature" >"$out"
