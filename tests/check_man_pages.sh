#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the built man pages:
#   - each renders with man -l, 80 columns wide, without a single warning of
#     man or groff (an unknown escape or character, a table wider than the
#     page, a broken macro), and opens with its NAME section;
#   - with --pack BINARY: the help of sorvane-pack and of each of its commands
#     names the page sorvane-pack(1), and every option that a help lists is in
#     the page, so the installed documentation follows the tool; and the other
#     way round, every option the page documents under a command's heading is
#     in that command's help, one under "Common options" in every command's,
#     one under any other heading in sorvane-pack's own help, and such an
#     option of sorvane-pack's own that a command's help does not list is a
#     usage error there (status 2), as the page says; and examples/README.md
#     names every command the help lists.
# usage: check_man_pages.sh [--pack SORVANE_PACK] PAGE...
set -euo pipefail
pack=""
if [ "${1:-}" = --pack ]; then
    pack=$2
    shift 2
fi
command -v man >/dev/null || {
    echo "man not found: install man-db and groff-base"
    exit 1
}

status=0
pack_page=""
for page in "$@"; do
    name=$(basename "$page")
    warnings=$(MANWIDTH=80 man -l --warnings=w "$page" 2>&1 >/dev/null || echo "man -l exited $?")
    if [ -n "$warnings" ]; then
        echo "$name: man -l warns:"
        sed 's/^/    /' <<<"$warnings"
        status=1
    fi
    # The page's first heading and the line under it: "NAME", "sorvane - ...".
    head=$(MANWIDTH=80 man -l "$page" 2>/dev/null | sed -n '/^[A-Z]/{n;p;q}' | sed 's/^ *//')
    if [[ "$head" != "${name%.*} - "* ]]; then
        echo "$name: no NAME line \"${name%.*} - ...\" (got \"$head\")"
        status=1
    fi
    [ "$name" != sorvane-pack.1 ] || pack_page=$page
done

if [ -n "$pack" ]; then
    if [ -z "$pack_page" ]; then
        echo "--pack given without sorvane-pack.1"
        exit 1
    fi
    # Wide enough that no option is broken across lines.
    text=$(MANWIDTH=1000 man -l "$pack_page" 2>/dev/null)
    commands=$("$pack" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
    if [ -z "$commands" ]; then
        echo "sorvane-pack --help lists no commands"
        status=1
    fi
    examples=$(dirname "$0")/../examples/README.md
    for command in $commands; do
        if ! grep -qF "\`$command\`" "$examples"; then
            echo "examples/README.md does not name the command $command"
            status=1
        fi
    done
    for command in "" $commands; do
        help=$("$pack" $command --help)
        shown="sorvane-pack${command:+ $command} --help"
        if ! grep -qF 'sorvane-pack(1)' <<<"$help"; then
            echo "$shown does not name sorvane-pack(1)"
            status=1
        fi
        # Option lines of the help: "  -o,--output OUT ...", "  --factory ...".
        options=$(sed -n 's/^  \(-[^ ]*\).*/\1/p' <<<"$help" | tr ',' '\n')
        for option in $options; do
            if ! grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|\$)" <<<"$text"; then
                echo "$shown lists $option, which sorvane-pack(1) does not document"
                status=1
            fi
        done
    done
fi
if [ -n "$pack" ]; then
    # The options a help lists, one per line.
    help_options() {
        "$pack" $1 --help | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n'
    }
    top_options=$(help_options "")
    # The page's headings from DESCRIPTION to MANIFEST ("   list") and the options
    # documented under each ("       -o, --output out"), as "HEADING<tab>OPTION".
    documented=$(sed -n '/^DESCRIPTION/,/^MANIFEST/p' <<<"$text" | awk '
        /^   [^ ]/ { sub(/^ +/, ""); heading = $0; next }
        /^       -/ {
            sub(/^ +/, "")
            n = split($0, parts, ", ")
            for (i = 1; i <= n; i++) { split(parts[i], word, " "); print heading "\t" word[1] }
        }')
    while IFS=$'\t' read -r heading option; do
        [ -n "$option" ] || continue
        if grep -qx -- "$heading" <<<"$commands"; then
            wanted=("$heading")
        elif [[ $heading == Common* ]]; then
            wanted=("" $commands)
        else
            wanted=("")
        fi
        for command in "${wanted[@]}"; do
            if ! grep -qxF -- "$option" <<<"$(help_options "$command")"; then
                echo "sorvane-pack(1) documents $option under \"$heading\", which" \
                    "sorvane-pack${command:+ $command} --help does not list"
                status=1
            fi
        done
        if [ ${#wanted[@]} -eq 1 ] && [ -z "${wanted[0]}" ] && [ "$option" != -h ] &&
            [ "$option" != --help ]; then
            for command in $commands; do
                grep -qxF -- "$option" <<<"$(help_options "$command")" && continue
                set +e
                "$pack" "$command" "$option" >/dev/null 2>&1
                got=$?
                set -e
                if [ "$got" -ne 2 ]; then
                    echo "sorvane-pack $command $option exits $got, not 2, though only" \
                        "sorvane-pack itself has $option"
                    status=1
                fi
            done
        fi
    done <<<"$documented"
    [ -n "$documented" ] || {
        echo "sorvane-pack(1) documents no options under the headings before MANIFEST"
        status=1
    }
    [ -n "$top_options" ] || status=1
fi
[ "$status" -ne 0 ] || echo "ok: $# pages render without warnings${pack:+; the help texts and the page agree}"
exit "$status"
