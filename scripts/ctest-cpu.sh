#!/usr/bin/env bash
# Measures the CPU each ctest entry of a build tree costs, running every
# entry alone under ctest (its properties, environment and timeout kept),
# a few at a time:
#   scripts/ctest-cpu.sh build/asan [-j N] [-R regex] [-I from,to] [-o out.tsv]
# Prints "<cpu> <user> <sys> <wall> <rc> <entry>" per entry, costliest first,
# then the totals. The CPU counted is what the entry's processes used that
# were waited for (user and system seconds of ctest and its children).
set -euo pipefail
tree="${1:?usage: ctest-cpu.sh <build tree> [-j N] [-R regex] [-I from,to] [-o out.tsv]}"
shift
jobs=2
regex=""
range=""
out=""
while [ $# -gt 0 ]; do
  case "$1" in
  -j) jobs="$2"; shift 2 ;;
  -R) regex="$2"; shift 2 ;;
  -I) range="$2"; shift 2 ;;
  -o) out="$2"; shift 2 ;;
  *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# "Test  #12: name" lines give the numbers ctest -I takes, so names need no
# quoting as a regex.
listArgs=(--test-dir "$tree" -N)
[ -n "$regex" ] && listArgs+=(-R "$regex")
[ -n "$range" ] && listArgs+=(-I "$range")
ctest "${listArgs[@]}" | sed -n 's/^ *Test *#\([0-9]*\): \(.*\)$/\1 \2/p' >"$work/entries"
[ -s "$work/entries" ] || { echo "no entries in $tree" >&2; exit 1; }

export tree work
runOne() {
  local number="$1" name="$2" rc=0
  /usr/bin/time -o "$work/$number.time" -f "%U %S %e" \
    ctest --test-dir "$tree" -I "$number,$number" --timeout 300 >"$work/$number.log" 2>&1 || rc=$?
  echo "$(tail -1 "$work/$number.time") $rc $name" >"$work/$number.row"
}
export -f runOne
while read -r number name; do printf '%s\0%s\0' "$number" "$name"; done <"$work/entries" |
  xargs -0 -n 2 -P "$jobs" bash -c 'runOne "$1" "$2"' _

# Costliest (user + sys) first, then the totals.
awk '{ name = $5; for (i = 6; i <= NF; i++) name = name " " $i
       printf "%9.2f %8.2f %8.2f %8.2f %3d %s\n", $1 + $2, $1, $2, $3, $4, name }' "$work"/*.row |
  sort -k1,1gr | awk '{ print; c += $1; u += $2; s += $3; f += ($5 != 0) } END {
    printf "total: %.1f CPU-s (%.1f user + %.1f sys) over %d entries, %d failed\n", c, u, s, NR, f }' |
  { if [ -n "$out" ]; then tee "$out"; else cat; fi }
