#!/usr/bin/env bash
# The kill-under-load suite with many rounds: the store killed, or its power
# cut, under a concurrent write load, RyEmbeddedDbKillUnderLoadTest of the
# built ry_storage_tests run with RY_EMBEDDEDDB_KILL_ROUNDS.
#
# Usage: run_kill_under_load.sh [--kills N] [--seed S] [--program PATH]
#   --kills    rounds (default 1000)
#   --seed     the schedule's seed (default: a fresh one, printed first so a
#              failing run can be repeated)
#   --program  the built ry_storage_tests (default: the first under build*/)
#
# Prints the seed, the rounds of each kind, the kill points reached (the
# work under way when the round ended, from the child's statistics lines),
# the acknowledged and lost writes, the duration and the result. Builds
# nothing; exit 0 when no acknowledged write was lost.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
kills=1000
seed=""
program=""
while [ $# -gt 0 ]; do
  case "$1" in
    --kills) kills="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
case "$kills" in '' | *[!0-9]*) echo "--kills takes a count" >&2; exit 2 ;; esac
if [ -z "$seed" ]; then
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
fi
case "$seed" in *[!0-9]*) echo "--seed takes a number" >&2; exit 2 ;; esac
if [ -z "$program" ]; then
  for candidate in "$root"/build*/tests/core/storage/embeddeddb/ry_storage_tests \
    "$root"/build*/*/tests/core/storage/embeddeddb/ry_storage_tests; do
    if [ -x "$candidate" ]; then program="$candidate"; break; fi
  done
fi
[ -x "$program" ] || { echo "ry_storage_tests not found; build it or pass --program" >&2; exit 2; }

echo "seed $seed"
echo "rounds $kills, program $program"
log="$(mktemp /tmp/ry_kill_under_load_XXXXXX.log)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s)
RY_EMBEDDEDDB_KILL_ROUNDS="$kills" RY_EMBEDDEDDB_KILL_SEED="$seed" \
  "$program" --gtest_filter='RyEmbeddedDbKillUnderLoadTest.*' >"$log" 2>&1 &
pid=$!
status=0
wait "$pid" || status=$?
pid=""
ended=$(date +%s)

grep -E '^kill-under-load (rounds|kill points|acknowledged)' "$log" | sed 's/^kill-under-load //' || true
grep -E 'Failure|round [0-9]+ \(' "$log" | head -40 || true
echo "duration $((ended - started)) s"
if [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \]' "$log"; then
  echo "result: passed, no acknowledged write lost (seed $seed)"
else
  echo "result: FAILED (exit $status); repeat with --seed $seed --kills $kills"
  tail -n 30 "$log"
  exit 1
fi
