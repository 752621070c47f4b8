#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# signers_on_device.sh HOST_BUILD DEVICE_BUILD: signs one package with each
# signer command of examples/signing/ through `sorvane-pack sign
# --sign-command` (HOST_BUILD's), and runs each signed package on the
# signing device of DEVICE_BUILD (the arm-signing preset: keys a.pub and
# b_openssh.pub of tests/keys) under its emulator in the device sandbox:
#
#   openssl-sign.sh  key a.pem
#   ssh-sign.sh      key b.pem, in OpenSSH's format (pem-to-openssh.sh)
#   pkcs11-sign.sh   key a.pem, imported into a SoftHSM2 token of this run
#
# Each must be accepted with its files and sorvane.sig in the RAM-disk, and
# the same package with one byte of its signature changed refused with
# "Signature check fail".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
host=$(cd "$1" && pwd)
device=$(cd "$2" && pwd)
pack=$host/sorvane-pack
tool=$device/sorvane
keys=$root/tests/keys
signers=$root/examples/signing
# The emulator line the device build's suites run under (qemu-arm, its
# sysroot and the private armel root holding libsodium), as the build
# wrote it for them.
emulator=$(cat "$device/tests/emulator.txt" 2>/dev/null || true)
[ -n "$emulator" ] || { echo "signers_on_device.sh: $device is not a cross build" >&2; exit 1; }

work=$(mktemp -d /tmp/sorvane-signers-device.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label sorvane-device --so-pin 13579 --pin 246810 >/dev/null
softhsm2-util --import "$keys/a.pem" --token sorvane-device --label release --id a1 \
    --pin 246810 >/dev/null
printf '246810\n' >"$work/pin"
"$signers/pem-to-openssh.sh" "$keys/b.pem" "$work/b_ssh" >/dev/null

"$pack" create -o "$work/unsigned.pkg" examples/sample.toml 2>/dev/null

# sign NAME PUBLIC_KEY SIGNER ENV=VALUE...: NAME.pkg, signed by SIGNER.
sign() {
    local name=$1 public=$2 signer=$3
    shift 3
    env "$@" "$pack" sign "$work/unsigned.pkg" -o "$work/$name.pkg" --public-key "$public" \
        --sign-command "$signers/$signer"
}

# on_device PKG: the device's exit status, its lines and the RAM-disk's files.
on_device() {
    "$root/sandbox/sandbox.sh" bash -c \
        'echo DEMO-X1-05 >/etc/firmware-version && $0 "$1" "$2"; echo "exit $?"; ls /mnt/ramdisk' \
        "$emulator" "$tool" "$1" 2>&1
}

sign openssl "$keys/a.pub" openssl-sign.sh SORVANE_SIGN_KEY="$keys/a.pem"
sign openssh "$keys/b_openssh.pub" ssh-sign.sh SORVANE_SSH_KEY="$work/b_ssh"
sign pkcs11 "$keys/a.pub" pkcs11-sign.sh SORVANE_PKCS11_TOKEN=sorvane-device \
    SORVANE_PKCS11_KEY_ID=a1 SORVANE_PKCS11_PIN_FILE="$work/pin"

for name in openssl openssh pkcs11; do
    result=$(on_device "$work/$name.pkg")
    if grep -qx 'exit 0' <<<"$result" && grep -qx sorvane.sig <<<"$result" &&
        grep -qx motd <<<"$result"; then
        echo "ok: signed by $name-sign, accepted by the signing device"
    else
        echo "FAIL: signed by $name-sign: $(tr '\n' ' ' <<<"$result")"
        status=1
    fi
    # The last byte of the package is the signature's.
    cp "$work/$name.pkg" "$work/$name-changed.pkg"
    last=$(($(stat -c %s "$work/$name.pkg") - 1))
    printf "$(printf '\\%03o' $(($(od -An -tu1 -j "$last" -N1 "$work/$name.pkg") ^ 1)))" |
        dd of="$work/$name-changed.pkg" bs=1 seek="$last" conv=notrunc status=none
    result=$(on_device "$work/$name-changed.pkg")
    if grep -qx 'Signature check fail' <<<"$result" && grep -qx 'exit 1' <<<"$result"; then
        echo "ok: signed by $name-sign, one signature byte changed: refused"
    else
        echo "FAIL: signed by $name-sign, one signature byte changed: $(tr '\n' ' ' <<<"$result")"
        status=1
    fi
done
exit $status
