#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# external_signers_test.sh [SOURCE_DIR]: runs the signer commands of
# examples/signing/ as `sorvane-pack sign --sign-command` runs them (through
# /bin/sh, the statement file as the last argument, SORVANE_SIGNED_DATA naming
# the signed bytes) and checks what they print:
#   - for signed bytes of several sizes, the statement is built here from
#     their SHA-256 (printf, sha256sum), and each signer's standard output
#     must be exactly 64 bytes that `openssl pkeyutl -verify -rawin` accepts
#     as the Ed25519 signature of that statement under the right public key
#     (tests/keys), and no other statement; ssh-keygen builds its statement
#     itself, so its signature checks the layout built here as well;
#   - pem-to-openssh.sh turns b.pem into the OpenSSH key whose public line is
#     b_openssh.pub's;
#   - a key generated inside the token, whose public key pkcs11-tool exports
#     as PEM, signs as well;
#   - the statement is the last argument, after any words of the command;
#   - every refusal (a wrong or missing statement, setting, key, passphrase,
#     PIN or key label; a key that is not Ed25519; a standard output that
#     takes nothing; a signer without common.sh) exits 1 with nothing on
#     standard output and one line on standard error naming the signer.
# SoftHSM2's tokens live in a temporary directory of this run (SOFTHSM2_CONF),
# never in the machine's own. Without the tools the test is skipped (77), and
# fails under CI=true.
set -uo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
signers=$source_dir/examples/signing
keys=$source_dir/tests/keys
module=/usr/lib/softhsm/libsofthsm2.so

missing=""
for tool in openssl ssh-keygen sha256sum softhsm2-util pkcs11-tool; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
[ -r "$module" ] || missing="$missing $module"
if [ -n "$missing" ]; then
    echo "external_signers_test: not installed:$missing (scripts/install-deps.sh signers)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

work=$(mktemp -d /tmp/sorvane-signers-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
passed=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() { passed=$((passed + 1)); }

# statement DATA OUT: the 75-byte statement for signed bytes DATA.
statement() {
    local digest
    digest=$(sha256sum <"$1" | cut -c1-64)
    {
        printf 'SSHSIG\0\0\0\017sorvane-package\0\0\0\0\0\0\0\006sha256\0\0\0\040'
        printf "$(sed 's/../\\x&/g' <<<"$digest")"
    } >"$2"
}

# run_signer NAME DATA STATEMENT [ENV=VALUE...]: runs examples/signing/NAME
# the way sorvane-pack does; its output in $work/out, $work/err, $work/rc.
run_signer() {
    local name=$1 data=$2 statement_file=$3
    shift 3
    env "$@" SORVANE_SIGNED_DATA="$data" /bin/sh -c "$signers/$name"' "$@"' sh "$statement_file" \
        >"$work/out" 2>"$work/err" </dev/null
    echo $? >"$work/rc"
}

# verifies SIGNATURE STATEMENT PUBLIC_KEY: whether OpenSSL accepts it.
verifies() {
    openssl pkeyutl -verify -rawin -pubin -inkey "$3" -in "$2" -sigfile "$1" >/dev/null 2>&1
}

# expect_signature CASE PUBLIC_KEY STATEMENT: the last run signed STATEMENT
# with the key of PUBLIC_KEY, and printed nothing else.
expect_signature() {
    local case=$1 public=$2 statement_file=$3
    if [ "$(cat "$work/rc")" != 0 ]; then
        fail "$case: exit status $(cat "$work/rc"): $(head -c 300 "$work/err")"
    elif [ "$(wc -c <"$work/out")" != 64 ]; then
        fail "$case: printed $(wc -c <"$work/out") bytes, not 64"
    elif [ -s "$work/err" ]; then
        fail "$case: wrote on standard error: $(head -c 300 "$work/err")"
    elif ! verifies "$work/out" "$statement_file" "$public"; then
        fail "$case: the signature does not verify with $(basename "$public")"
    else
        # The check itself: a statement one byte off must not verify.
        cp "$statement_file" "$work/off"
        printf '\377' | dd of="$work/off" bs=1 seek=74 conv=notrunc status=none
        if verifies "$work/out" "$work/off" "$public"; then
            fail "$case: the signature verifies another statement too"
        else
            pass
        fi
    fi
}

# expect_refusal CASE NAME PATTERN: the last run of signer NAME exited 1,
# printed nothing, and said one line "NAME: ..." matching PATTERN (grep -E).
expect_refusal() {
    local case=$1 name=$2 pattern=$3 line
    line=$(head -n 1 "$work/err")
    if [ "$(cat "$work/rc")" != 1 ]; then
        fail "$case: exit status $(cat "$work/rc"), not 1"
    elif [ -s "$work/out" ]; then
        fail "$case: printed $(wc -c <"$work/out") bytes on standard output"
    elif [ "$(wc -l <"$work/err")" != 1 ]; then
        fail "$case: not one line on standard error: $(head -c 300 "$work/err")"
    elif [[ $line != "$name: "* ]] || ! grep -qE "$pattern" <<<"$line"; then
        fail "$case: message '$line' is not '$name: ...$pattern...'"
    else
        pass
    fi
}

# The signed bytes and their statements: one byte, a statement's worth, and
# more than a few blocks.
for size in 1 75 70001; do
    head -c "$size" /dev/urandom >"$work/data.$size"
    statement "$work/data.$size" "$work/statement.$size"
done
sizes="1 75 70001"
data=$work/data.75
good=$work/statement.75

# --- OpenSSL -----------------------------------------------------------------
for size in $sizes; do
    run_signer openssl-sign.sh "$work/data.$size" "$work/statement.$size" SORVANE_SIGN_KEY="$keys/a.pem"
    expect_signature "openssl, $size signed bytes" "$keys/a.pub" "$work/statement.$size"
done
run_signer openssl-sign.sh "$data" "$good" SORVANE_SIGN_KEY="$keys/protected.pem" \
    SORVANE_SIGN_PASSPHRASE_FILE="$keys/protected.passphrase"
expect_signature "openssl, encrypted key" "$keys/protected.pub" "$good"

# Files the refusals use: a statement of another namespace, a wrong
# passphrase, keys that are not Ed25519's.
sed 's/sorvane-package/sorvane-packagf/' "$good" >"$work/foreign-statement"
echo "not the passphrase" >"$work/wrong-passphrase"
openssl genpkey -algorithm ed448 -out "$work/ed448.pem" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/p256.pem" 2>/dev/null
: >"$work/empty"

# case | statement | settings... | message pattern
while IFS='|' read -r case statement_file settings pattern; do
    [ -n "$case" ] || continue
    eval "set -- $settings"
    run_signer openssl-sign.sh "$data" "$statement_file" "$@"
    expect_refusal "openssl, $case" openssl-sign.sh "$pattern"
done <<EOF
no key setting|$good||SORVANE_SIGN_KEY is not set
a missing key|$good|SORVANE_SIGN_KEY=$work/nothing|cannot read the key
a public key|$good|SORVANE_SIGN_KEY=$keys/a.pub|cannot sign with
an Ed448 key|$good|SORVANE_SIGN_KEY=$work/ed448.pem|114 bytes, not 64
a P-256 key|$good|SORVANE_SIGN_KEY=$work/p256.pem|bytes, not 64
encrypted, no passphrase|$good|SORVANE_SIGN_KEY=$keys/protected.pem|is encrypted
a wrong passphrase|$good|SORVANE_SIGN_KEY=$keys/protected.pem SORVANE_SIGN_PASSPHRASE_FILE=$work/wrong-passphrase|cannot sign with
a missing passphrase file|$good|SORVANE_SIGN_KEY=$keys/protected.pem SORVANE_SIGN_PASSPHRASE_FILE=$work/nothing|cannot read the passphrase file
no statement file|$work/nothing|SORVANE_SIGN_KEY=$keys/a.pem|cannot read the statement
the signed bytes as statement|$work/data.70001|SORVANE_SIGN_KEY=$keys/a.pem|not a statement \(75 bytes\)
an empty statement|$work/empty|SORVANE_SIGN_KEY=$keys/a.pem|not a statement \(75 bytes\)
another namespace|$work/foreign-statement|SORVANE_SIGN_KEY=$keys/a.pem|not a sorvane-package statement
EOF
# No argument at all.
SORVANE_SIGN_KEY="$keys/a.pem" "$signers/openssl-sign.sh" >"$work/out" 2>"$work/err" </dev/null
echo $? >"$work/rc"
expect_refusal "openssl, no argument" openssl-sign.sh "usage: "

# Words of the command before the statement, as in --sign-command 'CMD WORD'.
SORVANE_SIGN_KEY="$keys/a.pem" /bin/sh -c "$signers/openssl-sign.sh"' --some-word "$@"' sh "$good" \
    >"$work/out" 2>"$work/err" </dev/null
echo $? >"$work/rc"
expect_signature "openssl, the statement after other words" "$keys/a.pub" "$good"
# A standard output that takes nothing.
SORVANE_SIGN_KEY="$keys/a.pem" "$signers/openssl-sign.sh" "$good" >/dev/full 2>"$work/err" </dev/null
echo $? >"$work/rc"
: >"$work/out"
expect_refusal "openssl, a full standard output" openssl-sign.sh "cannot write the signature"
# A signer copied without common.sh.
mkdir "$work/alone"
cp "$signers/openssl-sign.sh" "$work/alone/"
SORVANE_SIGN_KEY="$keys/a.pem" "$work/alone/openssl-sign.sh" "$good" >"$work/out" 2>"$work/err" </dev/null
echo $? >"$work/rc"
expect_refusal "openssl, without common.sh" openssl-sign.sh "common.sh is missing"

# --- OpenSSH -----------------------------------------------------------------
"$signers/pem-to-openssh.sh" "$keys/b.pem" "$work/b_ssh" "b@sorvane-tests" 2>"$work/err" ||
    fail "pem-to-openssh.sh b.pem: $(cat "$work/err")"
if [ "$(stat -c %a "$work/b_ssh")" != 600 ]; then
    fail "pem-to-openssh.sh: the key's mode is $(stat -c %a "$work/b_ssh"), not 600"
elif [ "$(ssh-keygen -y -f "$work/b_ssh" | cut -d' ' -f1,2)" != "$(cut -d' ' -f1,2 "$keys/b_openssh.pub")" ]; then
    fail "pem-to-openssh.sh: the key's public line is not b_openssh.pub's"
else
    pass
fi
SORVANE_SIGN_PASSPHRASE_FILE="$keys/protected.passphrase" \
    "$signers/pem-to-openssh.sh" "$keys/protected.pem" "$work/protected_ssh" 2>"$work/err" ||
    fail "pem-to-openssh.sh protected.pem: $(cat "$work/err")"
"$signers/pem-to-openssh.sh" "$keys/b.pem" "$work/b_ssh" >"$work/out" 2>"$work/err"
echo $? >"$work/rc"
expect_refusal "pem-to-openssh, an existing output" pem-to-openssh.sh "exists already"
"$signers/pem-to-openssh.sh" "$work/ed448.pem" "$work/ed448_ssh" >"$work/out" 2>"$work/err"
echo $? >"$work/rc"
expect_refusal "pem-to-openssh, an Ed448 key" pem-to-openssh.sh "not an Ed25519 private key"

for size in $sizes; do
    run_signer ssh-sign.sh "$work/data.$size" "$work/statement.$size" SORVANE_SSH_KEY="$work/b_ssh"
    expect_signature "ssh-keygen, $size signed bytes" "$keys/b.pub" "$work/statement.$size"
done
# As sorvane-pack gives it: the signed data through a pipe, read once.
exec 3< <(cat "$data")
run_signer ssh-sign.sh /dev/fd/3 "$good" SORVANE_SSH_KEY="$work/b_ssh"
exec 3<&-
expect_signature "ssh-keygen, the signed data through a pipe" "$keys/b.pub" "$good"
run_signer ssh-sign.sh "$data" "$good" SORVANE_SSH_KEY="$work/protected_ssh"
expect_signature "ssh-keygen, the converted encrypted key" "$keys/protected.pub" "$good"

ssh-keygen -q -t ecdsa -N '' -f "$work/ecdsa" >/dev/null
cp "$keys/b.pem" "$work/b.pem" && chmod 600 "$work/b.pem"
while IFS='|' read -r case data_file statement_file settings pattern; do
    [ -n "$case" ] || continue
    eval "set -- $settings"
    if [ "$data_file" = unset ]; then
        env "$@" /bin/sh -c "$signers/ssh-sign.sh"' "$@"' sh "$statement_file" \
            >"$work/out" 2>"$work/err" </dev/null
        echo $? >"$work/rc"
    else
        run_signer ssh-sign.sh "$data_file" "$statement_file" "$@"
    fi
    expect_refusal "ssh-keygen, $case" ssh-sign.sh "$pattern"
done <<EOF
no key setting|$data|$good||SORVANE_SSH_KEY is not set
a missing key|$data|$good|SORVANE_SSH_KEY=$work/nothing|cannot read the key
a PEM key|$data|$good|SORVANE_SSH_KEY=$work/b.pem|ssh-keygen cannot sign with
an ECDSA key|$data|$good|SORVANE_SSH_KEY=$work/ecdsa|not an Ed25519 one
no signed data setting|unset|$good|SORVANE_SSH_KEY=$work/b_ssh|SORVANE_SIGNED_DATA is not set
missing signed data|$work/nothing|$good|SORVANE_SSH_KEY=$work/b_ssh|cannot read the signed data
other signed data|$work/data.1|$good|SORVANE_SSH_KEY=$work/b_ssh|is not what the statement .* names
the signed bytes as statement|$data|$work/data.70001|SORVANE_SSH_KEY=$work/b_ssh|not a statement \(75 bytes\)
another namespace|$data|$work/foreign-statement|SORVANE_SSH_KEY=$work/b_ssh|not a sorvane-package statement
EOF

# --- PKCS#11 (SoftHSM2) ------------------------------------------------------
# A token of this run holding, in this order: unknown.pem (label "other"),
# a.pem ("release"), b.pem and unknown.pem again (both "twin"), and a key
# generated inside the token ("generated"). pkcs11-tool signs with the
# token's first private key unless told the id, so "release" must not sign
# as "other".
export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" >"$SOFTHSM2_CONF"
echo 246810 >"$work/pin"
echo 999999 >"$work/wrong-pin"
token_setup() {
    softhsm2-util --init-token --free --label sorvane-test --so-pin 13579 --pin 246810 &&
        softhsm2-util --import "$keys/unknown.pem" --token sorvane-test --label other --id 01 --pin 246810 &&
        softhsm2-util --import "$keys/a.pem" --token sorvane-test --label release --id a1 --pin 246810 &&
        softhsm2-util --import "$keys/b.pem" --token sorvane-test --label twin --id b1 --pin 246810 &&
        softhsm2-util --import "$keys/unknown.pem" --token sorvane-test --label twin --id b2 --pin 246810 &&
        pkcs11-tool --module "$module" --token-label sorvane-test --login --pin 246810 \
            --keypairgen --key-type EC:edwards25519 --label generated --id 02 &&
        pkcs11-tool --module "$module" --token-label sorvane-test \
            --read-object --type pubkey --id 02 -o "$work/generated.pub"
}
if ! token_setup >"$work/setup.log" 2>&1; then
    fail "SoftHSM2 token setup: $(tail -n 3 "$work/setup.log")"
else
    token=(SORVANE_PKCS11_MODULE="$module" SORVANE_PKCS11_TOKEN=sorvane-test
           SORVANE_PKCS11_PIN_FILE="$work/pin")
    for size in $sizes; do
        run_signer pkcs11-sign.sh "$work/data.$size" "$work/statement.$size" "${token[@]}" \
            SORVANE_PKCS11_KEY_LABEL=release
        expect_signature "pkcs11, label release, $size signed bytes" "$keys/a.pub" \
            "$work/statement.$size"
    done
    run_signer pkcs11-sign.sh "$data" "$good" "${token[@]}" SORVANE_PKCS11_KEY_ID=a1
    expect_signature "pkcs11, id a1" "$keys/a.pub" "$good"
    run_signer pkcs11-sign.sh "$data" "$good" "${token[@]}" SORVANE_PKCS11_KEY_ID=b2 \
        SORVANE_PKCS11_KEY_LABEL=release
    expect_signature "pkcs11, the id before the label" "$keys/unknown.pub" "$good"
    run_signer pkcs11-sign.sh "$data" "$good" "${token[@]}" SORVANE_PKCS11_KEY_LABEL=generated
    expect_signature "pkcs11, a key generated in the token" "$work/generated.pub" "$good"
    # The token's own module when none is named.
    run_signer pkcs11-sign.sh "$data" "$good" SORVANE_PKCS11_TOKEN=sorvane-test \
        SORVANE_PKCS11_PIN_FILE="$work/pin" SORVANE_PKCS11_KEY_LABEL=release
    expect_signature "pkcs11, the default module" "$keys/a.pub" "$good"

    while IFS='|' read -r case statement_file settings pattern; do
        [ -n "$case" ] || continue
        eval "set -- $settings"
        run_signer pkcs11-sign.sh "$data" "$statement_file" SORVANE_PKCS11_MODULE="$module" "$@"
        expect_refusal "pkcs11, $case" pkcs11-sign.sh "$pattern"
    done <<EOF
no key setting|$good|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_PIN_FILE=$work/pin|neither SORVANE_PKCS11_KEY_LABEL nor SORVANE_PKCS11_KEY_ID
no PIN setting|$good|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_LABEL=release|SORVANE_PKCS11_PIN_FILE is not set
a missing PIN file|$good|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_LABEL=release SORVANE_PKCS11_PIN_FILE=$work/nothing|cannot read the PIN file
an empty PIN file|$good|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_LABEL=release SORVANE_PKCS11_PIN_FILE=$work/empty|is empty
a wrong PIN, by label|$good|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_LABEL=release SORVANE_PKCS11_PIN_FILE=$work/wrong-pin|CKR_PIN_INCORRECT
a wrong PIN, by id|$good|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_ID=a1 SORVANE_PKCS11_PIN_FILE=$work/wrong-pin|CKR_PIN_INCORRECT
an unknown label|$good|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_LABEL=rel SORVANE_PKCS11_PIN_FILE=$work/pin|no private key labelled "rel"
a label of two keys|$good|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_LABEL=twin SORVANE_PKCS11_PIN_FILE=$work/pin|several private keys labelled "twin"
an unknown id|$good|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_ID=77 SORVANE_PKCS11_PIN_FILE=$work/pin|key id 77: .*not found
an unknown token|$good|SORVANE_PKCS11_TOKEN=no-such-token SORVANE_PKCS11_KEY_ID=a1 SORVANE_PKCS11_PIN_FILE=$work/pin|no-such-token
a missing module|$good|SORVANE_PKCS11_MODULE=$work/nothing.so SORVANE_PKCS11_KEY_ID=a1 SORVANE_PKCS11_PIN_FILE=$work/pin|cannot read the PKCS#11 module
the signed bytes as statement|$work/data.70001|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_ID=a1 SORVANE_PKCS11_PIN_FILE=$work/pin|not a statement \(75 bytes\)
another namespace|$work/foreign-statement|SORVANE_PKCS11_TOKEN=sorvane-test SORVANE_PKCS11_KEY_ID=a1 SORVANE_PKCS11_PIN_FILE=$work/pin|not a sorvane-package statement
EOF
fi

echo "external_signers_test: $passed cases passed, $failures failed"
[ "$failures" -eq 0 ]
