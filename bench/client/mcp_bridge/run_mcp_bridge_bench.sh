#!/usr/bin/env bash
# The MCP bridge under load, on demand only (never in CI): its endpoint rate
# against the reference SDK's upstream in JSON mode and against the
# framework's own HTTP server, the cost of forwarding one call (http and
# https) against calling the upstream directly, and ping latency while 64
# forwarded calls wait. Every measurement runs RUNS times; medians are
# compared and the ratios printed. The goals are reported, never asserted.
#
# Usage: run_mcp_bridge_bench.sh [--bridge PATH] [--bench-server PATH]
#                                [--runs N] [--seconds S] [--calls N]
#   --bridge        the built HalvoMcpBridgeAgent (default: build*/client/mcp_bridge/)
#   --bench-server  the built ry_http_bench_server (default: build*/bench/http/)
#   --runs          repetitions per measurement (default 3)
#   --seconds       length of each wrk run (default 10)
#   --calls         sequential forwarded calls per http run (default 2000)
#
# Needs wrk, node with the npm packages of tests/peers/node (npm ci there)
# and the openssl tool. Writes bench/out/mcp-bridge-<UTC time>.json. Traffic
# goes to 127.0.0.1 only; the processes started here are stopped by pid.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
bridge=""
bench_server=""
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bridge) bridge="$2"; shift 2 ;;
    --bench-server) bench_server="$2"; shift 2 ;;
    --runs|--seconds|--calls) extra+=("$1" "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
find_built() {  # relative path under a build folder
  local candidate
  for candidate in "$root"/build/"$1" "$root"/build/rel/"$1" "$root"/build-*/"$1"; do
    if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
  done
  return 1
}
[ -n "$bridge" ] || bridge="$(find_built client/mcp_bridge/HalvoMcpBridgeAgent || true)"
[ -n "$bench_server" ] || bench_server="$(find_built bench/http/ry_http_bench_server || true)"
[ -x "$bridge" ] || { echo "HalvoMcpBridgeAgent not found; build it or pass --bridge" >&2; exit 2; }
[ -x "$bench_server" ] || { echo "ry_http_bench_server not found; build it or pass --bench-server" >&2; exit 2; }
for tool in wrk node openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is required (scripts/deps-optional.txt, scripts/deps.txt)" >&2; exit 2; }
done
[ -f "$root/tests/peers/node/node_modules/mcp-sdk-2025-06-18/package.json" ] ||
  { echo "the node peers' packages are missing: npm ci in tests/peers/node" >&2; exit 2; }

load1=$(cut -d' ' -f1 /proc/loadavg)
if awk -v l="$load1" 'BEGIN { exit !(l > 1.0) }'; then
  echo "note: load average $load1 at the start; other work on the machine makes the figures noisy" >&2
fi
mkdir -p "$root/bench/out"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
exec /usr/bin/python3 "$here/mcp_bridge_bench.py" --bridge "$bridge" --bench-server "$bench_server" \
  --out "$root/bench/out/mcp-bridge-$stamp.json" "${extra[@]}"
