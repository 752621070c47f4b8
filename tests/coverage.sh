#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# coverage.sh: line and branch coverage of the device code (cli/, package/,
# version/) by the host suites.
#
#   tests/coverage.sh          # builds build/coverage, runs the suites, reports
#
# Builds the coverage preset (host, Debug, gcov counters), runs every host
# suite except the memcheck_* cases (valgrind adds nothing to coverage) and the
# binary checks, then reports with gcovr per file and in total. Every branch
# outcome that no suite takes must carry its reason in the code, on its line or
# the line above, as a comment starting "Untaken branch (defensive)" or
# "Untaken branch (unreachable)"; the script lists any that does not and then
# fails. Reports land in build/coverage/coverage/ (index.html, coverage.json).
#
# Exit status: 0 when every untaken branch outcome has its reason; 1 otherwise
# or when a suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build pack docs tests coverage

jobs=${JOBS:-4}
build=build/coverage
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$jobs"
find "$build" -name '*.gcda' -delete
ctest --test-dir "$build" -j "$jobs" --output-on-failure \
    -E '^(memcheck_.*|device_binary|no_build_paths)$'

out=$build/coverage
mkdir -p "$out"
# The objects name their sources relative to the source tree
# (-ffile-prefix-map), so gcovr runs from here; CMake's compiler checks are
# left out.
gcovr --root . --object-directory "$build" --exclude-directories "$build/CMakeFiles/[0-9.]+" \
    --filter 'cli/' --filter 'package/' --filter 'version/' \
    --txt "$out/lines.txt" --json "$out/coverage.json" --html-details "$out/index.html" \
    --print-summary
python3 - "$out/coverage.json" <<'EOF'
import json
import sys

with open(sys.argv[1]) as f:
    report = json.load(f)
marker = "Untaken branch ("
branches = taken = 0
missing = []
for entry in sorted(report["files"], key=lambda e: e["file"]):
    with open(entry["file"]) as f:
        source = f.read().split("\n")
    for line in entry["lines"]:
        number = line["line_number"]
        outcomes = line["branches"]
        branches += len(outcomes)
        taken += sum(1 for b in outcomes if b["count"] > 0)
        untaken = [i for i, b in enumerate(outcomes) if b["count"] == 0]
        if not untaken:
            continue
        here = source[number - 1]
        above = source[number - 2] if number > 1 else ""
        reason = next((text for text in (here, above) if marker in text), None)
        where = f"{entry['file']}:{number}"
        outcome_list = ", ".join(str(i) for i in untaken)
        if reason is None:
            missing.append(f"{where}: outcome {outcome_list} of {len(outcomes)}: {here.strip()}")
        else:
            why = reason[reason.index(marker):].strip()
            print(f"{where}: outcome {outcome_list} of {len(outcomes)} untaken: {why}")
print(f"branch outcomes taken: {taken} of {branches}")
if missing:
    print("untaken branch outcomes without a reason in the code:")
    for m in missing:
        print("  " + m)
    sys.exit(1)
EOF
