# SPDX-License-Identifier: MIT
# Sourced by the speed benchmarks (pack_speed.sh, signing_speed.sh): the
# medians of a hyperfine run and the ratio lines against their goals.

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
