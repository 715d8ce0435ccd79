#!/usr/bin/env bash
# Writes the entry times ctest recorded in a build tree into the file a
# fresh tree of that kind starts from (tests/costs/, see tests/CMakeLists.txt):
#   scripts/ctest-costs.sh build/release release
#   scripts/ctest-costs.sh build/asan sanitizer
# Run it after a full ctest run on the kind of machine CI uses; the record's
# list of last failures is left out.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="${1:?usage: ctest-costs.sh <build tree> release|sanitizer}"
kind="${2:?usage: ctest-costs.sh <build tree> release|sanitizer}"
case "$kind" in release | sanitizer) ;; *) echo "kind must be release or sanitizer" >&2; exit 2 ;; esac
record="$tree/Testing/Temporary/CTestCostData.txt"
[ -f "$record" ] || { echo "no ctest record in $tree (run ctest there first)" >&2; exit 1; }
# Costliest first, so a reader sees at once what dominates. Two programs
# may name an entry alike; ctest then repeats its lines, kept here once.
sed '/^---$/,$d' "$record" | awk '!seen[$0]++' | sort -k3,3gr >"$top/tests/costs/$kind.txt"
echo "wrote tests/costs/$kind.txt ($(wc -l <"$top/tests/costs/$kind.txt") entries)"
