#!/usr/bin/env bash
# The launcher against supervisord on this machine, in one run: a 511 MiB
# deploy end to end against cp plus sha256sum of the same bytes, the control
# loop's responsiveness during it, restart overhead over 200 crashes, log
# delivery to SSE clients against supervisord's log file followed by tail -F,
# the supervision cost of 64 units, and GET /api/launch/state with 100 SSE
# clients attached. Each measurement runs RUNS times; medians are compared.
# The goals are targets in the table, never assertions.
#
# Usage: run_launch_bench.sh [--build DIR] [--runs N] [--rows 1,2,...]
#   --build  a build folder holding RyLaunch and ry_launch_unit (default
#            build/rel, then build*)
#   --runs   repetitions per measurement (default 3)
#   --rows   which of 1-6 to run (default all; 1 also gives row 2)
#   SUPERVISION_SECONDS (default 60) sets row 5's span.
#
# Writes bench/out/launch-<UTC time>.json and prints the ratio table. Traffic
# goes to 127.0.0.1 only; only the processes started here are stopped, by
# pid. supervisor is installed with apt-get when missing; when that fails its
# rows are reported as skipped.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build=""
runs=3
rows="1,2,3,4,5,6"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ]; then
  for candidate in "$root"/build/rel "$root"/build "$root"/build-*; do
    if [ -x "$candidate/tools/RyNode/RyLaunch/RyLaunch" ]; then build="$candidate"; break; fi
  done
fi
launch="$build/tools/RyNode/RyLaunch/RyLaunch"
unit="$build/tests/support/launch/ry_launch_unit"
[ -x "$launch" ] && [ -x "$unit" ] ||
  { echo "RyLaunch and ry_launch_unit not found; build them (ninja RyLaunch ry_launch_unit) or pass --build" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is required" >&2; exit 2; }

supervisord=""
if ! command -v supervisord >/dev/null; then
  echo "installing supervisor" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q supervisor >/dev/null ||
    echo "apt-get install supervisor failed: its rows are skipped" >&2
fi
# The package's own service is not wanted: the bench runs its own instance.
command -v supervisord >/dev/null && supervisord="$(command -v supervisord)"

mkdir -p "$root/bench/out"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
out="$root/bench/out/launch-$stamp.json"
/usr/bin/python3 "$here/launch_bench.py" --launch "$launch" --unit "$unit" --supervisord "$supervisord" \
  --runs "$runs" --rows "$rows" --supervision-seconds "${SUPERVISION_SECONDS:-60}" --out "$out"
echo "results: $out"
