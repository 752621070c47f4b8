#!/bin/sh
# SPDX-License-Identifier: MIT
# pkcs11-sign.sh STATEMENT: a signer command for `sorvane-pack sign
# --sign-command`, signing with an Ed25519 key held in a PKCS#11 token (a
# hardware token or SoftHSM2) through OpenSC's pkcs11-tool (mechanism EDDSA:
# pure Ed25519 over the statement). Prints the raw 64-byte signature.
#
#   SORVANE_PKCS11_MODULE    the token's PKCS#11 module
#                            (default: SoftHSM2's, /usr/lib/softhsm/libsofthsm2.so)
#   SORVANE_PKCS11_TOKEN     the token's label (default: the first token with the key)
#   SORVANE_PKCS11_KEY_ID    the private key's id, in hex, or
#   SORVANE_PKCS11_KEY_LABEL its label (one of the two is required; the id wins)
#   SORVANE_PKCS11_PIN_FILE  a file whose first line is the user PIN (required)
#
# pkcs11-tool takes the PIN on its command line, where other users of the
# machine can read it while it runs: sign on a machine of its own.
set -u
signer="pkcs11-sign.sh"
# Finds common.sh beside this script: the lines that do it stand in every
# signer, as they cannot be in the file they find.
case $0 in */*) here=${0%/*} ;; *) here=$(dirname "$(command -v "$0")") ;; esac
[ -r "$here/common.sh" ] || {
    echo "$signer: $here/common.sh is missing (it belongs beside $signer)" >&2
    exit 1
}
. "$here/common.sh"

take_statement "$@"
module=${SORVANE_PKCS11_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
[ -r "$module" ] || fail "cannot read the PKCS#11 module $module (SORVANE_PKCS11_MODULE)"
set -- --module "$module"
[ -z "${SORVANE_PKCS11_TOKEN:-}" ] || set -- "$@" --token-label "$SORVANE_PKCS11_TOKEN"
label=${SORVANE_PKCS11_KEY_LABEL:-}
id=${SORVANE_PKCS11_KEY_ID:-}
[ -n "$label" ] || [ -n "$id" ] ||
    fail "neither SORVANE_PKCS11_KEY_LABEL nor SORVANE_PKCS11_KEY_ID is set (the key in the token)"
pin_file=${SORVANE_PKCS11_PIN_FILE:-}
[ -n "$pin_file" ] || fail "SORVANE_PKCS11_PIN_FILE is not set (a file holding the user PIN)"
[ -r "$pin_file" ] || fail "cannot read the PIN file $pin_file"
pin=$(sed -n 1p "$pin_file")
[ -n "$pin" ] || fail "the PIN file $pin_file is empty"
command -v pkcs11-tool >/dev/null 2>&1 || fail "pkcs11-tool is not installed (Debian: opensc)"

# error_line FILE: pkcs11-tool's first "error:" line, or its first line.
error_line() {
    line=$(sed -n '/[Ee]rror/{s/[[:cntrl:]]//g;p;q;}' "$1")
    [ -n "$line" ] || line=$(first_line "$1")
    printf '%s' "$line"
}

make_scratch
# pkcs11-tool --sign picks its key by --id alone (given a --label it takes the
# token's first private key), so a label is looked up first: it must name
# exactly one private key.
if [ -z "$id" ]; then
    pkcs11-tool "$@" --login --pin "$pin" --list-objects --type privkey \
        </dev/null >"$scratch/objects" 2>"$scratch/errors" ||
        fail "pkcs11-tool cannot list the token's keys: $(error_line "$scratch/errors")"
    awk -v want="$label" '
        /^[^ \t]/ { in_key = ($0 ~ /^Private Key Object/); label = ""; next }
        in_key && /^[ \t]*label:/ { sub(/^[ \t]*label:[ \t]*/, ""); label = $0; next }
        in_key && /^[ \t]*ID:/ && label == want { sub(/^[ \t]*ID:[ \t]*/, ""); print }
    ' "$scratch/objects" >"$scratch/ids"
    case $(wc -l <"$scratch/ids" | tr -d ' ') in
    1) id=$(cat "$scratch/ids") ;;
    0) fail "the token holds no private key labelled \"$label\"" ;;
    *) fail "the token holds several private keys labelled \"$label\": set SORVANE_PKCS11_KEY_ID" ;;
    esac
    [ -n "$id" ] || fail "the private key labelled \"$label\" has no id: set one (pkcs11-tool --set-id)"
fi
pkcs11-tool "$@" --login --pin "$pin" --sign --mechanism EDDSA --id "$id" \
    --input-file "$statement" --output-file "$scratch/signature" \
    </dev/null >"$scratch/errors" 2>&1 ||
    fail "pkcs11-tool cannot sign with the key id $id: $(error_line "$scratch/errors")"
put_signature "$scratch/signature"
