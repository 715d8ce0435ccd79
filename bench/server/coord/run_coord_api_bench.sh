#!/usr/bin/env bash
# The coordination API against the framework's plain test server on the
# same certificate: requests per second of GET /api/app/me (bearer) and of
# GET /small, each with a TLS handshake per request ("Connection: close",
# as agents call) and with keep-alive; 30 s per measurement, 3 runs,
# medians. Run by hand; CI only checks the syntax.
#
# Usage: bench/server/coord/run_coord_api_bench.sh [build folder, default build/rel]
# Needs wrk (scripts/deps-optional.txt), curl and python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/server/coord/HalvoCoordService"
testd="$build/tests/core/io/http/ry_http_testd"
duration="${RY_BENCH_SECONDS:-30}"
runs=3
if ! command -v wrk > /dev/null; then
    echo "wrk is not installed (see scripts/deps-optional.txt); nothing measured" >&2
    exit 1
fi
for program in "$service" "$testd"; do
    [[ -x "$program" ]] || { echo "missing $program: build it first" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

data="$work/data"
printf 'bench-password\n' | "$service" admin --data_dir="$data" user add bench@example.test --password_stdin > /dev/null
"$service" admin --data_dir="$data" workspace add Bench --owner=bench@example.test > /dev/null
"$service" --data_dir="$data" --port=0 2> "$work/service.log" &
pids+=($!)
port=""
for _ in $(seq 200); do
    port="$(grep -o 'listening on https://127.0.0.1:[0-9]*' "$work/service.log" | grep -o '[0-9]*$' || true)"
    [[ -n "$port" ]] && break
    sleep 0.05
done
[[ -n "$port" ]] || { echo "the service did not start" >&2; cat "$work/service.log" >&2; exit 1; }
ca="$data/tls/ca.pem"
token="$(curl -s --cacert "$ca" "https://127.0.0.1:$port/api/auth/login" \
    -d '{"email":"bench@example.test","password":"bench-password"}' |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')"

# The test server ends when its standard input closes: a FIFO held open by
# a sleeper keeps it serving until the clean-up.
mkfifo "$work/testd.in"
sleep infinity > "$work/testd.in" &
pids+=($!)
"$testd" --tls-cert "$data/tls/server.pem" --tls-key "$data/tls/server.key" < "$work/testd.in" > "$work/testd.out" 2> "$work/testd.err" &
pids+=($!)
testport=""
for _ in $(seq 200); do
    testport="$(grep -o '^TLSPORT [0-9]*' "$work/testd.out" | grep -o '[0-9]*$' || true)"
    [[ -n "$testport" ]] && break
    sleep 0.05
done
[[ -n "$testport" ]] || { echo "ry_http_testd did not start" >&2; exit 1; }

# Median requests per second of `runs` wrk runs; extra arguments are headers.
measure() {
    local url="$1"; shift
    local rates=()
    for _ in $(seq "$runs"); do
        rates+=("$(wrk -t2 -c32 -d"${duration}s" "$@" "$url" | awk '/Requests\/sec/ {print $2}')")
    done
    printf '%s\n' "${rates[@]}" | sort -g | sed -n 2p
}

me_close="$(measure "https://127.0.0.1:$port/api/app/me" -H "Authorization: Bearer $token" -H "Connection: close")"
me_keep="$(measure "https://127.0.0.1:$port/api/app/me" -H "Authorization: Bearer $token")"
small_close="$(measure "https://127.0.0.1:$testport/small" -H "Connection: close")"
small_keep="$(measure "https://127.0.0.1:$testport/small")"
cores="$(nproc)"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$root/bench/out"
out="$root/bench/out/coord-api-$stamp.json"
python3 - "$me_close" "$me_keep" "$small_close" "$small_keep" "$cores" "$out" << 'PY'
import json, sys
me_close, me_keep, small_close, small_keep = (float(v) for v in sys.argv[1:5])
cores, out = int(sys.argv[5]), sys.argv[6]
result = {
    "cores": cores,
    "me_close_rps": me_close, "small_close_rps": small_close,
    "me_keepalive_rps": me_keep, "small_keepalive_rps": small_keep,
    "close_ratio": me_close / small_close if small_close else 0.0,
    "keepalive_ratio": me_keep / small_keep if small_keep else 0.0,
    # Each signed-in agent makes about 3.5 calls every 3 s.
    "agents_served": me_close / 1.2,
}
with open(out, "w") as f:
    json.dump(result, f, indent=2)
print(f"{'measure':<28}{'value':>12}{'target':>10}")
print(f"{'close-mode ratio':<28}{result['close_ratio']:>12.2f}{'>= 0.8':>10}")
print(f"{'keep-alive ratio':<28}{result['keepalive_ratio']:>12.2f}{'>= 0.5':>10}")
print(f"{'agents served (' + str(cores) + ' cores)':<28}{result['agents_served']:>12.0f}{'>= 300':>10}")
print(out)
PY
