#!/bin/sh
# SPDX-License-Identifier: MIT
# pem-to-openssh.sh KEY.pem OUT [COMMENT]: writes the Ed25519 private key of
# KEY.pem (PKCS#8, as openssl genpkey writes it) to OUT in OpenSSH's format,
# unencrypted and readable by its owner only, for ssh-sign.sh: ssh-keygen
# reads no PEM Ed25519 key. `ssh-keygen -y -f OUT` then prints the key's
# `ssh-ed25519` line, and `ssh-keygen -p -f OUT` gives OUT a passphrase.
#
#   SORVANE_SIGN_PASSPHRASE_FILE  for an encrypted KEY.pem: a file whose first line is its passphrase
set -u
signer="pem-to-openssh.sh"
# Finds common.sh beside this script: the lines that do it stand in every
# signer, as they cannot be in the file they find.
case $0 in */*) here=${0%/*} ;; *) here=$(dirname "$(command -v "$0")") ;; esac
[ -r "$here/common.sh" ] || {
    echo "$signer: $here/common.sh is missing (it belongs beside $signer)" >&2
    exit 1
}
. "$here/common.sh"

[ $# -eq 2 ] || [ $# -eq 3 ] || fail "usage: $signer KEY.pem OUT [COMMENT]"
pem=$1 out=$2 comment=${3:-}
[ -r "$pem" ] || fail "cannot read the key $pem"
[ ! -e "$out" ] || fail "$out exists already"
command -v openssl >/dev/null 2>&1 || fail "openssl is not installed"
set -- -in "$pem"
if [ -n "${SORVANE_SIGN_PASSPHRASE_FILE:-}" ]; then
    set -- "$@" -passin "file:$SORVANE_SIGN_PASSPHRASE_FILE"
fi

make_scratch
openssl pkey "$@" -outform DER -out "$scratch/private.der" </dev/null 2>"$scratch/errors" ||
    fail "openssl cannot read $pem: $(first_line "$scratch/errors")"
openssl pkey "$@" -pubout -outform DER -out "$scratch/public.der" </dev/null 2>"$scratch/errors" ||
    fail "openssl cannot read $pem: $(first_line "$scratch/errors")"
# PKCS#8 and SubjectPublicKeyInfo of an Ed25519 key: a fixed head, then the
# 32-byte seed or public key.
case $(hex_of "$scratch/private.der") in 302e020100300506032b657004220420*) ;; *) fail "$pem is not an Ed25519 private key" ;; esac
case $(hex_of "$scratch/public.der") in 302a300506032b6570032100*) ;; *) fail "$pem is not an Ed25519 private key" ;; esac
tail -c 32 "$scratch/private.der" >"$scratch/seed"
tail -c 32 "$scratch/public.der" >"$scratch/public"

# u32 N: N as 4 big-endian bytes.
u32() {
    printf "\\$(printf %03o $(($1 >> 24 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))"
    printf "\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 & 255)))"
}
# OpenSSH's key file: magic, cipher "none", KDF "none", no KDF options, one
# key; its public key; then the private part: a check word twice, the key
# type, the public key, the seed followed by the public key, the comment,
# and padding 1, 2, 3... to a multiple of 8 bytes.
{
    u32 11 && printf ssh-ed25519 && u32 32 && cat "$scratch/public"
} >"$scratch/public.blob"
openssl rand -out "$scratch/check" 4 2>/dev/null || fail "openssl cannot make a random check word"
{
    cat "$scratch/check" "$scratch/check"
    cat "$scratch/public.blob"
    u32 64 && cat "$scratch/seed" "$scratch/public"
    u32 "$(printf %s "$comment" | wc -c | tr -d ' ')" && printf %s "$comment"
} >"$scratch/private.blob"
size=$(wc -c <"$scratch/private.blob" | tr -d ' ')
pad=1
while [ $((size % 8)) -ne 0 ]; do
    printf "\\$(printf %03o $pad)" >>"$scratch/private.blob"
    pad=$((pad + 1)) size=$((size + 1))
done
{
    printf 'openssh-key-v1\000'
    u32 4 && printf none && u32 4 && printf none && u32 0 && u32 1
    u32 51 && cat "$scratch/public.blob"
    u32 "$size" && cat "$scratch/private.blob"
} >"$scratch/key.bin"
{
    echo '-----BEGIN OPENSSH PRIVATE KEY-----'
    openssl base64 -in "$scratch/key.bin"
    echo '-----END OPENSSH PRIVATE KEY-----'
} >"$scratch/key" || fail "cannot write the key"
chmod 600 "$scratch/key" && mv "$scratch/key" "$out" || fail "cannot write $out"
