#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/signing_speed.sh [BUILD_DIR [DIR [SIZE]]]
#
# sorvane-pack's signing commands against OpenSSL's SHA-256 of the same
# bytes, on packages with a plain system image of SIZE (default 1536M,
# anything head -c takes) of random bytes, in DIR (default /dev/shm: a
# tmpfs, so every file is hot), in one run:
#
#   verify PKG --key PUB      against  openssl dgst -sha256 PKG         goal 1.1x
#   list PKG --key PUB        against  openssl dgst -sha256 PKG         goal 1.1x
#   create -o OUT --sign KEY  against  create -o OUT, then the hash     goal 1.2x
#   sign PKG -o OUT --key KEY against  cp PKG COPY, then the hash       goal 1.3x
#
# The key is tests/keys/a.pem. The checks are timed in 15 rounds, each
# running the hash, verify and list once, and each ratio is the median of
# the rounds' ratios; the writing commands' times are hyperfine's medians,
# the outputs removed before each run. DIR needs room for the image and four
# packages (8 GiB for the default). Not part of the test suite. Exit status
# 1 when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench
build=${1:-build/host}
dir=${2:-/dev/shm}
size=${3:-1536M}
pack=$(realpath "$build/sorvane-pack")
[ -x "$pack" ] || {
    echo "no $build/sorvane-pack; build first (cmake --preset host && cmake --build --preset host)" >&2
    exit 2
}
key=$(realpath tests/keys/a.pem)
pub=$(realpath tests/keys/a.pub)
scripts/install-deps.sh bench

work=$(mktemp -d "$dir/signing-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'firmware_version = "BENCH-X1-05"\n[flash]\nimage = "system.img"\n' >m.toml

# medians and ratio, from the bench folder itself (the script runs from a
# work dir by now).
. "$bench/ratios.sh"

echo "== $size of random bytes in $dir ($(uptime | sed 's/.*load/load/'))"
head -c "$size" /dev/urandom >system.img
"$pack" create -o plain.pkg m.toml
"$pack" create -o signed.pkg --sign "$key" m.toml
echo "plain.pkg $(stat -c %s plain.pkg) bytes, signed.pkg $(stat -c %s signed.pkg) bytes"

# The checks against the hash, in rounds: each round runs the three once,
# in an order that turns from round to round, and each check's ratio is
# the median of its rounds' ratios (ratios.sh, paired).
check() {
    case $1 in
        0) openssl dgst -sha256 signed.pkg ;;
        1) "$pack" verify signed.pkg --key "$pub" ;;
        2) "$pack" list signed.pkg --key "$pub" ;;
    esac
}
for k in 0 1 2; do check "$k" >/dev/null 2>&1; done
: >check0.times
: >check1.times
: >check2.times
for round in $(seq 0 14); do
    for k in 0 1 2; do
        c=$(((round + k) % 3))
        seconds check "$c" >>"check$c.times"
    done
done
paired verify check1.times check0.times "openssl dgst -sha256" 1.1
paired "list --key" check2.times check0.times "openssl dgst -sha256" 1.1
hash=$(median_of check0.times)

hyperfine -N --style basic -w 1 -r 6 --prepare "rm -f out.pkg copy.pkg" --export-csv write.csv \
    "$pack create -o out.pkg m.toml" "$pack create -o out.pkg --sign $key m.toml" \
    "cp plain.pkg copy.pkg" "$pack sign plain.pkg -o out.pkg --key $key" >/dev/null 2>&1
mapfile -t t < <(medians write.csv)
ratio "create --sign" "${t[1]}" "$(awk -v a="${t[0]}" -v b="$hash" 'BEGIN { print a + b }')" \
    "create, then the hash" 1.2
ratio sign "${t[3]}" "$(awk -v a="${t[2]}" -v b="$hash" 'BEGIN { print a + b }')" \
    "cp, then the hash" 1.3
exit $status
