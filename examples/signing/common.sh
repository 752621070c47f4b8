# SPDX-License-Identifier: MIT
# What the three signer commands share, sourced by each (`. common.sh`).
# A signer command is run by `sorvane-pack sign --sign-command CMD` with the
# path of a file holding the 75-byte statement as its last argument and
# SORVANE_SIGNED_DATA naming where to read the signed bytes once, front to
# back (a pipe, /dev/fd/3); it prints the
# 64-byte Ed25519 signature of the statement on standard output, and nothing
# else. On any failure it prints one line on standard error and exits 1, with
# nothing on standard output. Each script sets `signer`, its name, before it
# sources this file.

# The statement's first 43 bytes, in hex: "SSHSIG", then the strings
# "sorvane-package", "" and "sha256", then the length (32) of the digest
# that ends it. A signer refuses anything else, so that a key used through it
# signs sorvane statements only.
SORVANE_STATEMENT_HEAD=5353485349470000000f736f7276616e652d7061636b616765000000000000000673686132353600000020

fail() {
    printf '%s: %s\n' "$signer" "$*" >&2
    exit 1
}

# hex_of FILE: the bytes of FILE as one line of lowercase hex.
hex_of() {
    od -An -v -tx1 <"$1" | tr -d ' \n'
}

# first_line FILE: the first line of FILE (a tool's first error line).
first_line() {
    sed -n '1{s/[[:cntrl:]]//g;p;}' "$1"
}

# take_statement ARGS...: sets `statement` to the last argument and checks
# that it is a sorvane statement.
take_statement() {
    [ $# -ge 1 ] || fail "usage: $signer [ARGS...] STATEMENT (the statement file comes last)"
    for statement; do :; done
    [ -f "$statement" ] && [ -r "$statement" ] || fail "cannot read the statement file $statement"
    [ "$(wc -c <"$statement" | tr -d ' ')" -eq 75 ] ||
        fail "$statement is not a statement (75 bytes)"
    case $(hex_of "$statement") in
    "$SORVANE_STATEMENT_HEAD"*) ;;
    *) fail "$statement is not a sorvane-package statement" ;;
    esac
}

# make_scratch: a private directory `scratch`, removed when the script ends.
make_scratch() {
    scratch=$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/sorvane-signer.XXXXXX") ||
        fail "cannot make a temporary directory"
    trap 'rm -rf "$scratch"' EXIT
    trap 'exit 1' HUP INT TERM
}

# put_signature FILE: prints FILE, which must hold exactly 64 bytes.
put_signature() {
    [ "$(wc -c <"$1" | tr -d ' ')" -eq 64 ] ||
        fail "the signature is $(wc -c <"$1" | tr -d ' ') bytes, not 64: is the key an Ed25519 key?"
    cat "$1" 2>/dev/null || fail "cannot write the signature to standard output"
}
