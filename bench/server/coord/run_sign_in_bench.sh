#!/usr/bin/env bash
# Sign-ins per second of the coordination service against the processors
# it may use: for 1, 2, 4, ... up to every processor, the service runs
# pinned to that many (taskset), and 64 sign-ins start at once from eight
# loopback addresses over HTTPS at the service's own password cost, with
# health checks beside them. Each row: sign-ins per second (64 over the
# time to the last answer), busy answers retried, the slowest health check.
# Run by hand on a quiet machine; CI only checks the syntax.
#
# Usage: bench/server/coord/run_sign_in_bench.sh [build folder, default build/rel]
# Needs taskset, python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/server/coord/HalvoCoordService"
peer="$root/tests/peers/sign_in_burst.py"
agents="${RY_BENCH_SIGN_INS:-64}"
[[ -x "$service" ]] || { echo "missing $service: build it first" >&2; exit 1; }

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
ca="$data/tls/ca.pem"

cores="$(nproc)"
counts=()
for k in 1 2 4 8 16 32 64; do
    (( k < cores )) && counts+=("$k")
done
counts+=("$cores")

rows="$work/rows.jsonl"
: > "$rows"
for k in "${counts[@]}"; do
    log="$work/service-$k.log"
    taskset -c "0-$((k - 1))" "$service" --data_dir="$data" --port=0 --relay_port=0 2> "$log" &
    pid=$!
    pids+=("$pid")
    port=""
    for _ in $(seq 400); do
        port="$(grep -o 'listening on https://127.0.0.1:[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
        [[ -n "$port" ]] && break
        sleep 0.05
    done
    [[ -n "$port" ]] || { echo "the service did not start" >&2; cat "$log" >&2; exit 1; }
    python3 "$peer" --port "$port" --ca "$ca" --agents "$agents" --sources 8 \
        --email bench@example.test --password bench-password --timeout 300 |
        python3 -c '
import json, sys
k = int(sys.argv[1])
result = json.load(sys.stdin)
sign_ins = result["signIns"]
ok = sum(1 for s in sign_ins if s["status"] == 200)
last = max(s["at"] for s in sign_ins) / 1000.0
slowest = max((c["at"] - c["sent"] for c in result["health"]), default=0.0)
print(json.dumps({"cores": k, "signed_in": ok, "of": len(sign_ins),
                  "sign_ins_per_s": ok / last if last else 0.0,
                  "busy_retried": sum(s.get("busy", 0) for s in sign_ins),
                  "slowest_health_ms": slowest}))' "$k" >> "$rows"
    kill "$pid"
    wait "$pid" 2> /dev/null || true
done

stamp="$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$root/bench/out"
out="$root/bench/out/coord-sign-in-$stamp.json"
python3 - "$rows" "$out" << 'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
with open(sys.argv[2], "w") as f:
    json.dump({"rows": rows}, f, indent=2)
print(f"{'cores':>6}{'signed in':>12}{'sign-ins/s':>12}{'per core':>10}{'busy':>6}{'health ms':>11}")
for r in rows:
    print(f"{r['cores']:>6}{str(r['signed_in']) + '/' + str(r['of']):>12}{r['sign_ins_per_s']:>12.2f}"
          f"{r['sign_ins_per_s'] / r['cores']:>10.2f}{r['busy_retried']:>6}{r['slowest_health_ms']:>11.0f}")
print(sys.argv[2])
PY
