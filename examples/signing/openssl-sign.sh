#!/bin/sh
# SPDX-License-Identifier: MIT
# openssl-sign.sh STATEMENT: a signer command for `sorvane-pack sign
# --sign-command`, signing with an Ed25519 private key in a PEM file through
# OpenSSL. Prints the raw 64-byte signature of the statement.
#
#   SORVANE_SIGN_KEY              the private key, PEM (openssl genpkey -algorithm ed25519)
#   SORVANE_SIGN_PASSPHRASE_FILE  for an encrypted key: a file whose first line is its passphrase
set -u
signer="openssl-sign.sh"
# Finds common.sh beside this script: the lines that do it stand in every
# signer, as they cannot be in the file they find.
case $0 in */*) here=${0%/*} ;; *) here=$(dirname "$(command -v "$0")") ;; esac
[ -r "$here/common.sh" ] || {
    echo "$signer: $here/common.sh is missing (it belongs beside $signer)" >&2
    exit 1
}
. "$here/common.sh"

take_statement "$@"
key=${SORVANE_SIGN_KEY:-}
[ -n "$key" ] || fail "SORVANE_SIGN_KEY is not set (the Ed25519 private key, PEM)"
[ -r "$key" ] || fail "cannot read the key $key"
command -v openssl >/dev/null 2>&1 || fail "openssl is not installed"
set -- -inkey "$key"
if [ -n "${SORVANE_SIGN_PASSPHRASE_FILE:-}" ]; then
    [ -r "$SORVANE_SIGN_PASSPHRASE_FILE" ] ||
        fail "cannot read the passphrase file $SORVANE_SIGN_PASSPHRASE_FILE"
    set -- "$@" -passin "file:$SORVANE_SIGN_PASSPHRASE_FILE"
fi

make_scratch
# -rawin: pure Ed25519 over the statement itself (no digest first).
openssl pkeyutl -sign "$@" -rawin -in "$statement" -out "$scratch/signature" \
    </dev/null 2>"$scratch/errors" ||
    if grep -q 'pass phrase' "$scratch/errors"; then
        fail "$key is encrypted: give its passphrase with SORVANE_SIGN_PASSPHRASE_FILE"
    else
        fail "openssl cannot sign with $key: $(first_line "$scratch/errors")"
    fi
put_signature "$scratch/signature"
