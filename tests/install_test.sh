#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install_test.sh PRESET...: installs each preset's build (build/PRESET, built
# already) into a temporary DESTDIR, component by component and whole, and
# checks
#   - that the files are exactly those of the table below, each in its
#     component, and that nothing lands outside the prefix;
#   - that no installed program carries a RUNPATH or RPATH, nor (on builds
#     without sanitizers, whose reports keep full source paths) a path of the
#     source or build tree;
#   - that the tree still works once moved elsewhere: sorvane-pack create,
#     list and try from the moved workstation tree (the device tool and the
#     sandbox script found relative to sorvane-pack), and the moved device
#     tool under qemu-arm on a package made there.
# The moved trees run in the device sandbox (sandbox/sandbox.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# preset (or several, comma-separated)  component  file, relative to the prefix
expected_table() {
    cat <<'EOF'
host,asan      workstation  bin/sorvane-pack
host,asan      workstation  libexec/sorvane/sorvane
host,asan      workstation  libexec/sorvane/sandbox.sh
host,asan      man          share/man/man1/sorvane-pack.1
host,asan      man          share/man/man8/sorvane.8
arm,arm-ubsan  device       bin/sorvane
EOF
}

readonly prefix=/opt/sorvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

fail() {
    echo "FAIL: $*"
    status=1
}

# Files and symlinks under $1, relative to it, sorted.
files_under() {
    (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
}

expected_for() {  # PRESET: "component file" lines
    expected_table | while read -r presets component file; do
        case ",$presets," in *",$1,"*) echo "$component $file" ;; esac
    done | LC_ALL=C sort
}

# The host workstation tree, once moved: makes the packages the device tool
# runs on.
moved_pack=""

check_preset() {
    local preset=$1 build=build/$1 dest=$work/$1 component components got want
    [ -f "$build/cmake_install.cmake" ] || { fail "$preset: $build is not built"; return; }
    want=$(expected_for "$preset")
    [ -n "$want" ] || { fail "$preset: no expected files in the table"; return; }

    components=$(cut -d' ' -f1 <<<"$want" | sort -u)
    got=$(
        for component in $components; do
            DESTDIR=$dest/$component cmake --install "$build" --prefix "$prefix" \
                --component "$component" >/dev/null
            files_under "$dest/$component$prefix" | sed "s|^|$component |"
        done | LC_ALL=C sort
    )
    if [ "$got" != "$want" ]; then
        fail "$preset: installed files per component differ from the table:"
        diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/    &/p'
    fi

    DESTDIR=$dest/all cmake --install "$build" --prefix "$prefix" >/dev/null
    got=$(files_under "$dest/all")
    want=$(cut -d' ' -f2 <<<"$want" | sed "s|^|${prefix#/}/|" | LC_ALL=C sort)
    if [ "$got" != "$want" ]; then
        fail "$preset: the whole install differs from the union of the components:"
        diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/    &/p'
    fi

    local file programs=()
    while IFS= read -r file; do
        if [ "$(head -c 4 "$dest/all/$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
            programs+=("$dest/all/$file")
            if readelf -d "$dest/all/$file" | grep -E '\((RUNPATH|RPATH)\)'; then
                fail "$preset: $file carries a run-time search path"
            fi
        fi
    done <<<"$got"
    if grep -q '^SORVANE_PREFIX_MAP:BOOL=ON' "$build/CMakeCache.txt" &&
        ! grep -qE '^SORVANE_(DEVICE_)?SANITIZE:STRING=.' "$build/CMakeCache.txt"; then
        tests/check_no_build_paths.sh "$PWD" "$PWD/$build" "${programs[@]}" >/dev/null ||
            fail "$preset: an installed program holds a path of the source or build tree"
    fi

    # Moved elsewhere, the tree still finds its own parts.
    local moved=$work/moved/$preset/elsewhere
    mkdir -p "$(dirname "$moved")"
    mv "$dest/all$prefix" "$moved"
    case $preset in
        host | asan) check_moved_workstation "$preset" "$moved" ;;
        arm | arm-ubsan) check_moved_device "$preset" "$moved" ;;
    esac
    echo "ok: $preset: the $(wc -l <<<"$got") installed file(s) are the table's, and work moved"
}

check_moved_workstation() {
    local preset=$1 moved=$2 out
    if ! "$moved/bin/sorvane-pack" create -o "$work/$preset.pkg" examples/sample.toml >/dev/null ||
        ! "$moved/bin/sorvane-pack" list "$work/$preset.pkg" >/dev/null; then
        fail "$preset: create or list from the moved tree"
        return
    fi
    if ! out=$("$moved/bin/sorvane-pack" try "$work/$preset.pkg" --installed DEMO-X1-05 2>&1); then
        fail "$preset: try from the moved tree:"
        sed 's/^/    /' <<<"$out"
        return
    fi
    [ -n "$moved_pack" ] || moved_pack=$moved/bin/sorvane-pack
}

check_moved_device() {
    local preset=$1 moved=$2 pack=${moved_pack:-build/host/sorvane-pack} out
    "$pack" create -o "$work/$preset.pkg" examples/image-list.toml >/dev/null ||
        { fail "$preset: no package for the device tool"; return; }
    if ! out=$(sandbox/sandbox.sh bash -c \
        'qemu-arm -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabi/lib "$0" "$1" && test -s /mnt/ramdisk/kernel.mkimg' \
        "$moved/bin/sorvane" "$work/$preset.pkg" 2>&1); then
        fail "$preset: the moved device tool under qemu-arm:"
        sed 's/^/    /' <<<"$out"
    fi
}

[ $# -gt 0 ] || { echo "usage: $0 PRESET..." >&2; exit 2; }
for preset in "$@"; do
    check_preset "$preset"
done
exit "$status"
