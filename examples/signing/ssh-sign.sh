#!/bin/sh
# SPDX-License-Identifier: MIT
# ssh-sign.sh STATEMENT: a signer command for `sorvane-pack sign
# --sign-command`, signing with an Ed25519 key through OpenSSH's ssh-keygen
# (-Y sign, namespace sorvane-package, SHA-256). ssh-keygen signs the message
# $SORVANE_SIGNED_DATA: the statement it builds from that message is the
# statement given, byte for byte, which this script checks. The signed data
# is read once, front to back (sorvane-pack gives it as a pipe): ssh-keygen
# signs it while openssl hashes a copy of it. Prints the raw 64-byte Ed25519
# signature, taken out of ssh-keygen's armored one.
#
#   SORVANE_SSH_KEY     the private key (OpenSSH format: ssh-keygen -t ed25519,
#                       or pem-to-openssh.sh), or the public key (.pub) of a
#                       key that ssh-agent holds
#   SORVANE_SIGNED_DATA the signed bytes (set by sorvane-pack sign)
#
# ssh-keygen asks for the passphrase of an encrypted key on the terminal;
# without one, load the key into ssh-agent and give its .pub here.
set -u
signer="ssh-sign.sh"
# Finds common.sh beside this script: the lines that do it stand in every
# signer, as they cannot be in the file they find.
case $0 in */*) here=${0%/*} ;; *) here=$(dirname "$(command -v "$0")") ;; esac
[ -r "$here/common.sh" ] || {
    echo "$signer: $here/common.sh is missing (it belongs beside $signer)" >&2
    exit 1
}
. "$here/common.sh"

take_statement "$@"
key=${SORVANE_SSH_KEY:-}
data=${SORVANE_SIGNED_DATA:-}
[ -n "$key" ] || fail "SORVANE_SSH_KEY is not set (an Ed25519 key for ssh-keygen)"
[ -r "$key" ] || fail "cannot read the key $key"
[ -n "$data" ] || fail "SORVANE_SIGNED_DATA is not set (the file of signed bytes)"
[ -r "$data" ] && [ ! -d "$data" ] || fail "cannot read the signed data $data"
command -v ssh-keygen >/dev/null 2>&1 || fail "ssh-keygen is not installed"
command -v openssl >/dev/null 2>&1 || fail "openssl is not installed"

make_scratch
# The statement ends with the SHA-256 of the message ssh-keygen signs: the
# data goes to ssh-keygen, and through a FIFO to openssl, in one read.
mkfifo "$scratch/copy" || fail "cannot make a FIFO in $scratch"
openssl dgst -sha256 -binary -out "$scratch/digest" "$scratch/copy" 2>"$scratch/hash-errors" &
hasher=$!
tee "$scratch/copy" <"$data" 2>/dev/null |
    ssh-keygen -q -Y sign -f "$key" -n sorvane-package -O hashalg=sha256 \
        >"$scratch/armored" 2>"$scratch/errors"
signed=$?
wait "$hasher" || fail "cannot hash $data: $(first_line "$scratch/hash-errors")"
[ "$signed" -eq 0 ] || fail "ssh-keygen cannot sign with $key: $(first_line "$scratch/errors")"
tail -c 32 "$statement" >"$scratch/stated"
[ "$(hex_of "$scratch/digest")" = "$(hex_of "$scratch/stated")" ] ||
    fail "the signed data $data is not what the statement $statement names"

# The armored signature is base64 of: "SSHSIG", version, public key,
# namespace, reserved, hash name, then the signature as a string holding the
# strings "ssh-ed25519" and the 64 signature bytes, which end it.
sed -e '/^-----/d' "$scratch/armored" | tr -d '\n' >"$scratch/base64"
openssl base64 -d -A -in "$scratch/base64" -out "$scratch/blob" 2>/dev/null ||
    fail "ssh-keygen's signature is not base64"
tail -c 87 "$scratch/blob" | head -c 23 >"$scratch/signature-head"
case $(hex_of "$scratch/blob") in 535348534947*) ;; *) fail "ssh-keygen's output is not a signature" ;; esac
[ "$(hex_of "$scratch/signature-head")" = 000000530000000b7373682d6564323535313900000040 ] ||
    fail "ssh-keygen's signature is not an Ed25519 one (is $key an ed25519 key?)"
tail -c 64 "$scratch/blob" >"$scratch/signature"
put_signature "$scratch/signature"
