#!/bin/sh
# SPDX-License-Identifier: MIT
# update-procedure.sh: the device's update step around sorvane, for the
# device's own shell (busybox sh; plain POSIX sh, no bashisms).
#
#   usage: update-procedure.sh [-d DIR]... PACKAGE [COMMAND [ARG]...]
#
# PACKAGE is the update package's file, or - for standard input (a pipe:
# wget -O - URL | update-procedure.sh - flash-update). In this order:
#
#   1. empties /mnt/ramdisk, then makes each DIR in it (a relative path
#      without a .. component: the directories that the package's file
#      names need, such as -d config for config/network.conf);
#   2. runs sorvane on the package (the command in $SORVANE, default
#      sorvane from PATH); its lines go to standard output as it prints
#      them;
#   3. only when sorvane exits 0: runs COMMAND ARG... with /mnt/ramdisk as
#      its last argument (it flashes what it finds there), or, without a
#      COMMAND, prints "ready: PATH" for each file and leaves them for the
#      caller;
#   4. on any failure (sorvane's refusal or any other exit status, COMMAND
#      failing, HUP, INT or TERM) empties /mnt/ramdisk again.
#
# sorvane never empties the RAM-disk and keeps what it wrote before a
# failure: a refused package (a bad CRC, a cut download, a refused version,
# a signature that does not verify) leaves its files there. Emptying it
# first means that what COMMAND finds after an exit status 0 is the package
# that was just accepted, and nothing of a package before it; emptying it on
# failure means that no later step can take a refused package's files for
# an accepted one's.
#
# Exit status: 0 the package was accepted (and COMMAND succeeded); 1 it was
# not, or COMMAND failed, or the RAM-disk could not be emptied (the message
# on standard error says which); 2 the command line is wrong (nothing has
# been touched).

readonly RAMDISK=/mnt/ramdisk
SORVANE=${SORVANE:-sorvane}
ME=update-procedure

say() {
    echo "$ME: $*" >&2
}

usage() {
    say "$*"
    echo "usage: $ME [-d DIR]... PACKAGE [COMMAND [ARG]...]" >&2
    exit 2
}

# Removes everything in the RAM-disk, dot files and directories included.
# rm -r removes a symbolic link itself, never what it points to.
empty_ramdisk() {
    rm -rf -- "${RAMDISK:?}"/* "$RAMDISK"/.[!.]* "$RAMDISK"/..?*
    if [ -n "$(ls -A "$RAMDISK")" ]; then
        say "cannot empty $RAMDISK"
        return 1
    fi
}

# Empties the RAM-disk and ends with status 1, after saying why ($*).
fail() {
    trap - HUP INT TERM
    if empty_ramdisk; then
        say "$*; $RAMDISK emptied"
    else
        say "$*"
    fi
    exit 1
}

dirs=""
while getopts d: option; do
    case $option in
        d)
            case /$OPTARG/ in
                //* | */../*) usage "-d $OPTARG: not a relative path inside $RAMDISK" ;;
            esac
            # One per line: a directory name holds no newline here.
            case $OPTARG in
                *'
'*) usage "-d: a directory name with a newline" ;;
            esac
            dirs="$dirs$OPTARG
"
            ;;
        *) usage "unknown option" ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage "no package given"
package=$1
shift

if [ ! -d "$RAMDISK" ] || [ -L "$RAMDISK" ]; then
    say "$RAMDISK is not a directory"
    exit 1
fi

trap 'fail "interrupted"' HUP INT TERM

# 1. Nothing of an earlier package may stay beside this one's files.
empty_ramdisk || exit 1
if [ -n "$dirs" ]; then
    old_ifs=$IFS
    IFS='
'
    for dir in $dirs; do
        mkdir -p -- "$RAMDISK/$dir" || fail "cannot make $RAMDISK/$dir"
    done
    IFS=$old_ifs
fi

# 2. The tool's exit status alone says whether its files may be used.
"$SORVANE" "$package"
status=$?
if [ "$status" -ne 0 ]; then
    fail "$SORVANE refused the package (exit status $status)"
fi

# 3. The files of the accepted package, and nothing else.
if [ $# -eq 0 ]; then
    trap - HUP INT TERM
    find "$RAMDISK" -type f | sort | sed 's/^/ready: /'
    exit 0
fi
"$@" "$RAMDISK"
status=$?
if [ "$status" -ne 0 ]; then
    fail "$1 failed (exit status $status)"
fi
trap - HUP INT TERM
exit 0
