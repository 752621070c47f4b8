#!/bin/bash
# SPDX-License-Identifier: MIT
# sandbox.sh COMMAND [ARGS...]
#
# Runs COMMAND in a private mount namespace that holds the device paths the
# tool uses, so tests never read-modify or write the host's own /etc or /mnt:
#
#   /mnt                 a fresh tmpfs ("sorvane-mnt") holding an empty ramdisk/
#   /mnt/.sorvane-sandbox  the state dir, its own tmpfs ("sorvane-state"),
#                        exported to COMMAND as SORVANE_SANDBOX
#   /etc                 an overlay ("sorvane-etc") whose upper layer lives in
#                        the state dir; /etc/firmware-version starts absent
#   facmode              a stub in $SORVANE_SANDBOX/bin, first on PATH
#
# State dir layout:
#   bin/facmode          the stub on PATH (removed for the "missing" probe mode)
#   lib/facmode          the stub's master copy, restored into bin/ on reset
#   facmode.mode         "exit N", "kill" or "read"; absent means "exit 1"
#   facmode.log          one line per stub run: its arguments, followed by
#                        " stdin-offset=N" when its stdin is a regular file;
#                        in "read" mode also " read=N", the bytes it read from
#                        its stdin, and " caller-stdin-offset=N" when its
#                        caller's stdin is a regular file
#   host-etc/            the host's /etc, bind-mounted read-only (for checks)
#   host.marker          facts recorded about the host before anything is mounted
#   host-firmware-version  byte copy of the host's file, when it has one
#   etc.mode             "overlay", or "copy" where overlayfs cannot be mounted
#   etc-upper/ etc-work/ the overlay's upper and work dirs
#   tmp/                 scratch space for test inputs
#
# Exit status: COMMAND's; 77 when no namespace can be made here (1 when
# CI=true, where a skipped suite would hide a broken machine); 1 when the
# isolation check fails, in which case COMMAND never runs. A program that
# runs the sandbox for its users names itself in SORVANE_SANDBOX_CALLER, and
# these messages begin with that name ("sorvane-pack: device sandbox ...").
set -euo pipefail

readonly STATE=/mnt/.sorvane-sandbox
readonly CALLER=${SORVANE_SANDBOX_CALLER:+$SORVANE_SANDBOX_CALLER: }

unavailable() {
    echo "${CALLER}device sandbox unavailable: $*" >&2
    if [ "${CI:-}" = true ]; then
        exit 1
    fi
    exit 77
}

broken() {
    echo "${CALLER}device sandbox isolation check failed: $*" >&2
    exit 1
}

# Runs "$@"; when it fails, the sandbox is unavailable for reason $1.
need() {
    local why=$1 err
    shift
    if ! err=$("$@" 2>&1); then
        unavailable "$why: ${err//$'\n'/; }"
    fi
}

# Prints "FSTYPE SOURCE SUPER_OPTIONS PROPAGATION MOUNT_OPTIONS" of the mount on
# top of the stack at mount point $1 (the one no other mount there covers).
# Plain bash: while /etc is being replaced, tools found through it (awk is an
# /etc/alternatives link) may be unreachable. $1 holds no space or backslash,
# so it matches the escaped form mountinfo uses.
top_mount() {
    local -a ids=() parents=() lines=() w
    local line i j prop covered
    while IFS= read -r line; do
        read -r -a w <<<"$line"
        [ "${w[4]}" = "$1" ] || continue
        prop=private
        i=6
        while [ "$i" -lt "${#w[@]}" ] && [ "${w[i]}" != - ]; do
            case ${w[i]} in shared:* | master:*) prop=${w[i]} ;; esac
            i=$((i + 1))
        done
        ids+=("${w[0]}")
        parents+=("${w[1]}")
        lines+=("${w[i + 1]:-} ${w[i + 2]:-} ${w[i + 3]:-} $prop ${w[5]}")
    done </proc/self/mountinfo
    for ((i = 0; i < ${#ids[@]}; i++)); do
        covered=0
        for ((j = 0; j < ${#ids[@]}; j++)); do
            [ "${parents[j]}" != "${ids[i]}" ] || covered=1
        done
        if [ $covered -eq 0 ]; then
            echo "${lines[i]}"
            return
        fi
    done
}

expect_mount() {  # MOUNTPOINT FSTYPE SOURCE
    local fstype source opts prop flags
    read -r fstype source opts prop flags <<<"$(top_mount "$1")" || true
    if [ "${fstype:-}" != "$2" ] || [ "${source:-}" != "$3" ]; then
        broken "$1 is '${fstype:-nothing} ${source:-}', not the sandbox's $2 '$3'"
    fi
    [ "$prop" = private ] || broken "$1 propagates to other namespaces ($prop)"
    MOUNT_OPTS=$opts
}

write_stub() {
    cat >"$STATE/lib/facmode" <<EOF
#!/bin/sh
# facmode stand-in of the device sandbox: logs its arguments, then acts as
# $STATE/facmode.mode says ("exit N", "kill" or "read"; no file means
# "exit 1").
state='$STATE'
EOF
    cat >>"$STATE/lib/facmode" <<'EOF'
# True when the parent is a shell running a -c command line, as system() makes.
parent_is_command_shell() {
    argv0=$(tr '\0' '\n' <"/proc/$PPID/cmdline" | sed -n 1p)
    argv1=$(tr '\0' '\n' <"/proc/$PPID/cmdline" | sed -n 2p)
    case ${argv0##*/} in
        sh | -sh | dash | bash) [ "$argv1" = -c ] ;;
        *) return 1 ;;
    esac
}

# The offset of process $1's standard input (a regular file).
stdin_offset_of() {
    sed -n 's/^pos:[[:space:]]*//p' "/proc/$1/fdinfo/0"
}

mode='exit 1'
if [ -f "$state/facmode.mode" ]; then
    mode=$(cat "$state/facmode.mode")
fi

line=$*
if [ -f "/proc/$$/fd/0" ]; then
    # Standard input is shared with the caller: its offset tells how far the
    # caller had read that file when it ran the probe.
    line="$line stdin-offset=$(stdin_offset_of $$)"
fi
if [ "$mode" = read ]; then
    # A probe that reads its standard input to the end (through cat: wc -c
    # alone only seeks past a file): what it gets is lost to a caller that
    # shares that input. How far the caller (the process that started the
    # shell of system(), or the parent itself) had read its own standard
    # input, when that is a file, shows the order of events.
    line="$line read=$(cat | wc -c | tr -d '[:space:]')"
    caller=$PPID
    if parent_is_command_shell; then
        caller=$(sed 's/.*) [^ ]* \([0-9]*\) .*/\1/' "/proc/$PPID/stat")
    fi
    if [ -f "/proc/$caller/fd/0" ]; then
        line="$line caller-stdin-offset=$(stdin_offset_of "$caller")"
    fi
fi
printf '%s\n' "$line" >>"$state/facmode.log"

case $mode in
    "exit "*)
        code=${mode#exit }
        case $code in
            '' | *[!0-9]*) echo "facmode stub: bad mode '$mode'" >&2; exit 2 ;;
        esac
        exit "$code"
        ;;
    kill)
        # The caller must see its child end by a signal. dash does not exec the
        # last command of `sh -c`, so a shell sits between system() and this
        # stub and would turn the stub's death into exit status 137: kill that
        # shell. Where the shell did exec (or there is none), the parent is the
        # caller itself and must live: only this process is killed then.
        if parent_is_command_shell; then
            kill -KILL "$PPID"
        fi
        kill -KILL $$
        ;;
    read)
        exit 1
        ;;
    *)
        echo "facmode stub: bad mode '$mode'" >&2
        exit 2
        ;;
esac
EOF
    chmod 0755 "$STATE/lib/facmode"
    cp "$STATE/lib/facmode" "$STATE/bin/facmode"
}

inside() {
    # Never mount anything unless this is a namespace of its own.
    [ "$(readlink /proc/self/ns/mnt)" != "$SORVANE_SANDBOX_OUTER_NS" ] ||
        broken "still in the caller's mount namespace"
    unset SORVANE_SANDBOX_OUTER_NS

    need "cannot make / private" mount --make-rprivate /

    # Each mount is checked before anything is written beneath it.
    need "cannot mount a tmpfs on /mnt" mount -t tmpfs -o mode=0755 sorvane-mnt /mnt
    expect_mount /mnt tmpfs sorvane-mnt
    mkdir /mnt/ramdisk "$STATE"
    need "cannot mount a tmpfs for the state dir" \
        mount -t tmpfs -o mode=0755 sorvane-state "$STATE"
    expect_mount "$STATE" tmpfs sorvane-state
    mkdir "$STATE"/{bin,lib,tmp,host-etc,etc-upper,etc-work}

    # The host's /etc stays visible read-only, so tests can prove it is unchanged.
    need "cannot bind the host's /etc" mount --bind /etc "$STATE/host-etc"
    need "cannot make the host's /etc read-only" mount -o remount,bind,ro "$STATE/host-etc"
    [[ $(top_mount "$STATE/host-etc") == *" private ro"* ]] ||
        broken "the host's /etc is not bound read-only and private at $STATE/host-etc"
    {
        echo "host-etc-id $(stat -c %d:%i "$STATE/host-etc")"
        if [ -e "$STATE/host-etc/firmware-version" ]; then
            echo "etc-firmware-version present"
            cp "$STATE/host-etc/firmware-version" "$STATE/host-firmware-version"
        else
            echo "etc-firmware-version absent"
        fi
    } >"$STATE/host.marker"

    local lower=lowerdir=$STATE/host-etc,upperdir=$STATE/etc-upper,workdir=$STATE/etc-work
    if mount -t overlay -o "$lower" sorvane-etc /etc 2>/dev/null ||
        mount -t overlay -o "$lower,userxattr" sorvane-etc /etc 2>/dev/null; then
        echo overlay >"$STATE/etc.mode"
        expect_mount /etc overlay sorvane-etc
        case ",$MOUNT_OPTS," in
            *",upperdir=$STATE/etc-upper,"*) ;;
            *) broken "/etc overlay writes elsewhere: $MOUNT_OPTS" ;;
        esac
    else
        # No overlayfs here (older kernel in a user namespace): /etc becomes a
        # tmpfs holding a copy of the host's, which equally never reaches it.
        need "cannot mount an overlay or a tmpfs on /etc" \
            mount -t tmpfs -o mode=0755 sorvane-etc /etc
        expect_mount /etc tmpfs sorvane-etc
        cp -a "$STATE/host-etc/." /etc/ 2>/dev/null || true
        echo copy >"$STATE/etc.mode"
    fi
    rm -f /etc/firmware-version

    write_stub
    : >"$STATE/facmode.log"

    # Final isolation check, as COMMAND will find things: every device path
    # is this sandbox's own, private mount, in its starting state.
    expect_mount /mnt tmpfs sorvane-mnt
    expect_mount "$STATE" tmpfs sorvane-state
    case $(cat "$STATE/etc.mode") in
        overlay) expect_mount /etc overlay sorvane-etc ;;
        copy) expect_mount /etc tmpfs sorvane-etc ;;
    esac
    if [ ! -d /mnt/ramdisk ] || [ -n "$(ls -A /mnt/ramdisk)" ]; then
        broken "/mnt/ramdisk is not an empty dir"
    fi
    if [ -e /etc/firmware-version ] || [ -L /etc/firmware-version ]; then
        broken "/etc/firmware-version still exists"
    fi
    # A write to /etc must land in the sandbox, never in the host's /etc.
    local probe=.sorvane-sandbox-probe.$$
    echo probe >"/etc/$probe"
    [ ! -e "$STATE/host-etc/$probe" ] || broken "a write to /etc reached the host"
    if [ "$(cat "$STATE/etc.mode")" = overlay ]; then
        [ -f "$STATE/etc-upper/$probe" ] || broken "a write to /etc missed the overlay's upper"
    fi
    rm -f "/etc/$probe"

    if command -v facmode >/dev/null; then
        unavailable "a facmode exists on PATH ($(command -v facmode)); the stub cannot stand in"
    fi
    export SORVANE_SANDBOX=$STATE
    export PATH=$STATE/bin:$PATH
    exec "$@"
}

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi

if [ -n "${SORVANE_SANDBOX_OUTER_NS:-}" ]; then
    inside "$@"
fi

if [ "$(id -u)" -eq 0 ]; then
    flags=(--mount)
else
    flags=(--user --map-root-user --mount)
fi
command -v unshare >/dev/null || unavailable "unshare(1) is not installed"
if ! err=$(unshare "${flags[@]}" true 2>&1); then
    unavailable "'unshare ${flags[*]}' failed: ${err//$'\n'/; }"
fi

SORVANE_SANDBOX_OUTER_NS=$(readlink /proc/self/ns/mnt)
export SORVANE_SANDBOX_OUTER_NS
exec unshare "${flags[@]}" /bin/bash "$(readlink -f "$0")" "$@"
