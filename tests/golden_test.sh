#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# golden_test.sh SORVANE_PACK SOURCE_DIR [--update]: what sorvane-pack shows
# for the packages of fuzz/corpus, fuzz/regressions-diff and the examples
# (made with create, and sample.toml signed with tests/keys/a.pem), and a
# few of them with bytes changed, byte for byte against tests/golden/: the text listing (list.txt), the JSON listing
# (list-json.txt), the warnings alone (list-q.txt) and extract's messages
# and manifest (extract.txt). Each package is one block headed "== NAME",
# with its standard output, its standard error and its exit status. With
# --update the files are written instead of compared.
set -uo pipefail
pack=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)
update=${3:-}
golden=$source_dir/tests/golden

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg" "$work/out"

# The packages, by the name the blocks show.
for f in "$source_dir"/fuzz/corpus/* "$source_dir"/fuzz/regressions-diff/*; do
    case $f in *.md) continue ;; esac
    cp "$f" "$work/pkg/$(basename "$(dirname "$f")")-$(basename "$f")"
done
for manifest in "$source_dir"/examples/*.toml; do
    name=example-$(basename "$manifest" .toml)
    if ! "$pack" create -o "$work/pkg/$name" "$manifest" >/dev/null 2>&1; then
        echo "golden_test: create $manifest failed"
        exit 1
    fi
done
if ! "$pack" sign --key "$source_dir/tests/keys/a.pem" -o "$work/pkg/example-sample-signed" \
    "$work/pkg/example-sample" >/dev/null 2>&1; then
    echo "golden_test: sign failed"
    exit 1
fi

# Changed copies of corpus packages, for the lines and warnings the corpus
# and the examples do not show: byte N of FILE set to the bytes given (octal
# escapes), or bytes cut out, or one more at the end.
patch() {  # patch NAME FROM OFFSET BYTES
    cp "$work/pkg/$2" "$work/pkg/$1"
    printf "$4" | dd of="$work/pkg/$1" bs=1 seek="$3" conv=notrunc status=none
}
patch changed-checksum corpus-flash_plain 45 '\377'
patch changed-crc corpus-bare_list 40 '\377'
# A version record's text is stored scrambled: byte i as c + i + 0x5A; a
# "~" here stands for a NUL.
scrambled() {
    local text=$1 i c out=""
    for ((i = 0; i < ${#text}; i++)); do
        printf -v c '%d' "'${text:i:1}"
        [ "${text:i:1}" = "~" ] && c=0
        out+=$(printf '\\%03o' $(((c + i + 0x5A) % 256)))
    done
    printf '%s' "$out"
}
patch changed-version-space corpus-flash_plain 18 "$(scrambled 'A B-05')"
patch changed-version-nul corpus-flash_plain 18 "$(scrambled 'A-~B05')"
patch changed-script-nul corpus-flash_plain 28 "$(scrambled 'S~1')"
patch changed-name-nul corpus-files 68 'conf\000g.txt'
{ cat "$work/pkg/corpus-files"; printf '\001'; } >"$work/pkg/changed-stray"
{ head -c 78 "$work/pkg/corpus-files"; tail -c +95 "$work/pkg/corpus-files"; } \
    >"$work/pkg/changed-name-unused"

# One block: the command's standard output, then its standard error, then
# its exit status.
block() {
    local name=$1
    shift
    echo "== $name"
    "$@" >"$work/stdout" 2>"$work/stderr"
    local status=$?
    cat "$work/stdout"
    echo "-- stderr"
    cat "$work/stderr"
    echo "-- exit $status"
}

cd "$work/pkg" || exit 1
packages=$(ls)
{
    for p in $packages; do block "$p" "$pack" list "$p"; done
    block "example-sample-signed --key" "$pack" list --key "$source_dir/tests/keys/a.pub" \
        example-sample-signed
    block "example-sample --key" "$pack" list --key "$source_dir/tests/keys/a.pub" example-sample
    block "corpus-gate_higher_code --installed" "$pack" list --installed DEMO-X1-01 \
        corpus-gate_higher_code
    block "several" "$pack" list corpus-files corpus-web
} >"$work/list.txt"
{
    for p in $packages; do block "$p" "$pack" list --json "$p"; done
    block "example-sample-signed --key" "$pack" list --json --key \
        "$source_dir/tests/keys/a.pub" example-sample-signed
    block "several" "$pack" list --json corpus-files corpus-web
} >"$work/list-json.txt"
{
    for p in $packages; do block "$p" "$pack" list -q "$p"; done
    block "several" "$pack" list -q $packages
} >"$work/list-q.txt"
{
    for p in $packages; do
        rm -rf "$work/out"
        block "$p" "$pack" extract -C "$work/out" "$p"
        if [ -f "$work/out/manifest.toml" ]; then
            echo "-- manifest.toml"
            cat "$work/out/manifest.toml"
        fi
    done
} >"$work/extract.txt"

status=0
for kind in list list-json list-q extract; do
    # The work directory's name is this run's own.
    sed -i "s|$work|WORK|g" "$work/$kind.txt"
    if [ "$update" = --update ]; then
        mkdir -p "$golden"
        cp "$work/$kind.txt" "$golden/$kind.txt"
    elif ! cmp -s "$work/$kind.txt" "$golden/$kind.txt"; then
        echo "golden_test: $kind.txt differs:"
        diff -u "$golden/$kind.txt" "$work/$kind.txt" | head -40
        status=1
    fi
done
exit $status
