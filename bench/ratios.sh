# SPDX-License-Identifier: MIT
# Sourced by the speed benchmarks (pack_speed.sh, signing_speed.sh): the
# medians of a hyperfine run, the times of runs taken in rounds, and the
# ratio lines against their goals.

# The median of hyperfine's runs of $1 (a CSV export), in seconds, per
# command in the order given.
medians() { awk -F, 'NR > 1 { print $4 }' "$1"; }

status=0
# ratio NAME TOOL_SECONDS BASE_SECONDS BASE_NAME GOAL: prints the line, and
# sets status to 1 past GOAL.
ratio() {
    local r
    r=$(awk -v t="$2" -v c="$3" 'BEGIN { printf "%.2f", t / c }')
    printf '%-12s %8.3f s  %-30s %8.3f s  ratio %s (goal %s)\n' "$1" "$2" "$4" "$3" "$r" "$5"
    if awk -v r="$r" -v g="$5" 'BEGIN { exit !(r > g) }'; then status=1; fi
}

# seconds CMD...: the wall time of one run of CMD, its output dropped.
seconds() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
}

# The median of the numbers in file $1, one a line.
median_of() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# paired NAME TOOL_TIMES BASE_TIMES BASE_NAME GOAL: as ratio, from two files
# of times taken in the same rounds (line i of each from round i): the
# median time of each, and the median of the rounds' own ratios, which a
# load that comes and goes during the runs moves far less than a ratio of
# two medians taken minutes apart.
paired() {
    local t c r
    t=$(median_of "$2")
    c=$(median_of "$3")
    r=$(paste "$2" "$3" | awk '{ print $1 / $2 }' | sort -g |
        awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }')
    printf '%-12s %8.3f s  %-30s %8.3f s  ratio %s (goal %s)\n' "$1" "$t" "$4" "$c" "$r" "$5"
    if awk -v r="$r" -v g="$5" 'BEGIN { exit !(r > g) }'; then status=1; fi
}
