#!/usr/bin/env bash
# The headline row is the product's own path (--path product, the default):
# the real coordination service and two signed-in agents, measured by
# run_product_bench.sh beside the bare veth. The other paths below carry
# their traffic through the relay stub, not the service's relay: they stay
# as a labelled comparison of the mesh nodes alone.
#
# The mesh data path between two network namespaces, against limits taken in
# the same run: TCP over the bare veth (one stream and four), and the
# cipher's own speed (the framework's seal and open at 1320 bytes, and
# openssl's). Two ry_mesh_node
# processes carry the traffic between their adapters 198.18.9.1/24 and
# 198.18.9.2/24 over a veth 198.18.8.1/30 - 198.18.8.2/30, through the relay
# stub ry_mesh_relay_stub ("UDP Mesh") with the hub stand-in
# tests/peers/mesh_hub.py for the signalling, both in namespace A. Then two
# fresh nodes with signed offline bundles lose the hub and the relay and
# carry the same stream directly over the veth ("Offline UDP Mesh").
# Besides the ratios it reports the drops and reset lines during the tunnel
# TCP runs, and one longer stream across rekeys (its slowest second over its
# median).
#
# Usage: sudo run_mesh_bench.sh [--path product|loop|threads|loop,threads] [--workers W[,W...]] [--build DIR]
#                                [--runs N] [--seconds S] [--cores LIST] [--profile]
#   --path product  the service's relay between two real agents (the default;
#              --build, --runs, --seconds and --cores go to run_product_bench.sh)
#   --path     through the relay stub, for comparison: "loop" (the one-thread
#              reference path) or "threads" (the packet threads over offload-mode
#              adapters, with its own goal row: 0.30 x the veth stream);
#              "loop,threads" runs both in turn and writes
#              bench/out/mesh-<UTC time>-both.json with the two reports and
#              their comparison (threads / loop TCP, added RTT of each);
#              "spec" is read as "loop" (older command lines name it so)
#   --workers  the threads' crypto workers: a count from 1 to 16, or "auto"
#              (the default: the machine's own choice); with "loop,threads" a
#              list ("1,auto"), one threads run per entry, each compared with
#              the one-thread run and with each other (RY_MESH_WORKERS for the nodes)
#   --build    a build tree holding ry_mesh_node, ry_mesh_relay_stub and
#              ry_mesh_crypto_bench (default: the first of build/rel,
#              build/release and build/mesh-bench that has them; else
#              build/mesh-bench is configured and built)
#   --runs     repetitions of each TCP measurement (default 3; the median counts)
#   --seconds  length of each iperf3 run (default 10)
#   --rekey-seconds
#              length of the one stream across rekeys (default 60)
#   --profile  samples both nodes with perf during the first tunnel TCP run
#              and writes the hottest functions to bench/out/mesh-<time>-profile.txt
#
# Writes bench/out/mesh-<UTC time>.json and prints the ratio table; the goals
# are reported, never fail the run. Needs root (namespaces, adapters); without
# it the script says so and exits 1. Traffic stays inside the two namespaces
# it makes (rymesh-a-<pid>, rymesh-b-<pid>); at the end it stops the
# processes it started, by pid, and deletes the two namespaces by name.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
path="product"
build=""
cores=""
runs=3
seconds=10
rekey_seconds=60
profile=0
workers="auto"
while [ $# -gt 0 ]; do
  case "$1" in
    --path) path="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --rekey-seconds) rekey_seconds="$2"; shift 2 ;;
    --profile) profile=1; shift ;;
    --cores) cores="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ "$path" = product ]; then
  forwarded=(--runs "$runs" --seconds "$seconds")
  [ -n "$build" ] && forwarded+=(--build "$build")
  [ -n "$cores" ] && forwarded+=(--cores "$cores")
  [ "$profile" = 1 ] && forwarded+=(--profile)
  exec "$here/run_product_bench.sh" "${forwarded[@]}"
fi
case "$path" in
  spec) path="loop" ;;
  spec,threads) path="loop,threads" ;;
  threads,spec) path="threads,loop" ;;
esac
if [ "$path" = "loop,threads" ] || [ "$path" = "threads,loop" ]; then
  # Both paths, one after the other on the same set-up, then side by side:
  # the threads' tunnel TCP over the one-thread path's, and their added RTTs.
  [ "$(id -u)" = 0 ] || { echo "run_mesh_bench.sh needs root: run it with sudo" >&2; exit 1; }
  forwarded=(--runs "$runs" --seconds "$seconds" --rekey-seconds "$rekey_seconds")
  [ -n "$build" ] && forwarded+=(--build "$build")
  [ "$profile" = 1 ] && forwarded+=(--profile)
  reports=()
  line=$("$0" --path loop "${forwarded[@]}" | tee /dev/stderr | grep '^mesh data path (' || true)
  [ -n "$line" ] || { echo "the one-thread run gave no report" >&2; exit 1; }
  reports+=("${line##* report }")
  IFS=, read -r -a worker_list <<< "$workers"
  for one in "${worker_list[@]}"; do
    line=$("$0" --path threads --workers "$one" "${forwarded[@]}" | tee /dev/stderr | grep '^mesh data path (' || true)
    [ -n "$line" ] || { echo "the threads run with $one workers gave no report" >&2; exit 1; }
    reports+=("${line##* report }")
  done
  here_root="$(cd "$(dirname "$0")/../.." && pwd)"
  both="$here_root/bench/out/mesh-$(date -u +%Y%m%dT%H%M%SZ)-both.json"
  /usr/bin/python3 - "$both" "${reports[@]}" <<'PY'
import json, sys
out = sys.argv[1]
loop = json.load(open(sys.argv[2]))
runs = [json.load(open(p)) for p in sys.argv[3:]]
def ratio(a, b):
    return a / b if a is not None and b else None
s = loop["tunnel"]
def compared(threads):
    t = threads["tunnel"]
    return {
    "threadsTcpOverVeth": ratio(t["tcpBps"], threads["limits"]["vethTcpBps"]),
    "threadsTcpOverLoopTcp": ratio(t["tcpBps"], s["tcpBps"]),
    "addedRttUs": {"loop": s["rttAddedUs"], "threads": t["rttAddedUs"]},
    "addedRttNoWorseThanLoop": None if t["rttAddedUs"] is None or s["rttAddedUs"] is None
                               else t["rttAddedUs"] <= s["rttAddedUs"],
    "udp64Pps": {"loop": s["udp64DeliveredPps"], "threads": t["udp64DeliveredPps"]},
    "cpuSecondsPerGB": {"loop": s["cpuSecondsPerGB"], "threads": t["cpuSecondsPerGB"]},
    "lanTcpOverVeth": {"loop": ratio(s.get("lanTcpBps"), loop["limits"]["vethTcpBps"]),
                       "threads": ratio(t.get("lanTcpBps"), threads["limits"]["vethTcpBps"])},
    "rekeyLowestOverMedian": {"loop": ratio(s.get("rekeyLowestIntervalBps"), s.get("rekeyMedianIntervalBps")),
                              "threads": ratio(t.get("rekeyLowestIntervalBps"), t.get("rekeyMedianIntervalBps"))},
    }
compare = {str(run.get("workers", "auto")): compared(run) for run in runs}
by = {str(run.get("workers", "auto")): run for run in runs}
if "auto" in by and "1" in by:
    compare["autoOverOneWorkerTcp"] = ratio(by["auto"]["tunnel"]["tcpBps"], by["1"]["tunnel"]["tcpBps"])
json.dump({"loop": loop, "threads": by, "compare": compare}, open(out, "w"), indent=2)
print("loop and threads, report %s" % out)
for workers, value in compare.items():
    if isinstance(value, dict):
        print("  threads, workers %s:" % workers)
        for key, item in value.items():
            print("    %-26s %s" % (key, json.dumps(item)))
    else:
        print("  %-28s %s" % (workers, json.dumps(value)))
PY
  exit 0
fi
case "$path" in loop|threads) ;; *) echo "--path: \"loop\", \"threads\" or \"loop,threads\"" >&2; exit 2 ;; esac
case "$workers" in
  auto) ;;
  [1-9]|1[0-6]) export RY_MESH_WORKERS="$workers" ;;
  *) echo "--workers: a count from 1 to 16 or \"auto\" (a list only with --path loop,threads)" >&2; exit 2 ;;
esac
if [ "$(id -u)" != 0 ]; then
  echo "run_mesh_bench.sh needs root (network namespaces and TUN adapters): run it with sudo" >&2
  exit 1
fi
py=/usr/bin/python3

# ---- tools ------------------------------------------------------------------
need=()
command -v iperf3 >/dev/null || need+=(iperf3)
command -v ping >/dev/null || need+=(iputils-ping)
command -v openssl >/dev/null || need+=(openssl)
if [ "${#need[@]}" -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null ||
    echo "apt-get install ${need[*]} failed; continuing with what is there" >&2
fi
if ! command -v iperf3 >/dev/null || ! command -v ping >/dev/null; then
  echo "iperf3 and ping are required" >&2
  exit 2
fi
$py -c 'import websockets' 2>/dev/null || { echo "python3-websockets is required (the hub)" >&2; exit 2; }

# ---- programs ---------------------------------------------------------------
programs_in() {  # dir -> true when all three are there
  [ -x "$1/tests/client/agent/mesh/ry_mesh_node" ] && [ -x "$1/bench/mesh/ry_mesh_relay_stub" ] &&
    [ -x "$1/bench/mesh/ry_mesh_crypto_bench" ]
}
if [ -z "$build" ]; then
  for candidate in "$root/build/rel" "$root/build/release" "$root/build/mesh-bench"; do
    if programs_in "$candidate"; then build="$candidate"; break; fi
  done
fi
if [ -z "$build" ]; then
  build="$root/build/mesh-bench"
  echo "building the mesh programs in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRY_BUILD_BENCH=ON \
    -DRY_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target ry_mesh_node ry_mesh_relay_stub ry_mesh_crypto_bench -j "$(nproc)" >/dev/null
fi
programs_in "$build" || { echo "ry_mesh_node, ry_mesh_relay_stub or ry_mesh_crypto_bench missing in $build" >&2; exit 2; }
node_bin="$build/tests/client/agent/mesh/ry_mesh_node"
relay_bin="$build/bench/mesh/ry_mesh_relay_stub"
crypto_bin="$build/bench/mesh/ry_mesh_crypto_bench"

# ---- namespaces, processes, clean-up ----------------------------------------
ns_a="rymesh-a-$$"
ns_b="rymesh-b-$$"
work="$(mktemp -d /tmp/ry_mesh_bench_XXXXXX)"
pids=()
cleanup() {
  set +e
  [ -n "$hold" ] && eval "exec $hold>&-"
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${pids[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  ip netns del "$ns_a" 2>/dev/null
  ip netns del "$ns_b" 2>/dev/null
  rm -rf "$work"
}
hold=""
trap cleanup EXIT
trap 'exit 130' INT TERM
in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }
wait_line() {  # file prefix -> prints the rest of the first matching line
  for _ in $(seq 300); do
    local line
    line=$(grep -m1 "^$2" "$1" 2>/dev/null || true)
    if [ -n "$line" ]; then printf '%s\n' "${line#"$2"}"; return 0; fi
    sleep 0.1
  done
  echo "no \"$2\" line in $1" >&2
  return 1
}

ip netns add "$ns_a"
ip netns add "$ns_b"
in_a ip link set lo up
in_b ip link set lo up
in_a ip link add rmva type veth peer name rmvb netns "$ns_b"
in_a ip addr add 198.18.8.1/30 dev rmva
in_b ip addr add 198.18.8.2/30 dev rmvb
in_a ip link set rmva up
in_b ip link set rmvb up

mkdir -p "$work/a" "$work/b"
home_env() { echo "HOME=$1 XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data"; }
# shellcheck disable=SC2046
id_a=$(env $(home_env "$work/a") "$node_bin" --client-id node-a --print-identity)
# shellcheck disable=SC2046
id_b=$(env $(home_env "$work/b") "$node_bin" --client-id node-b --print-identity)
peers() {  # id address e2ee -> the members file of the other node
  $py - "$1" "$2" "$3" <<'PY'
import json, sys
e2ee = json.loads(sys.argv[3])
e2ee["e2eeVerifiedAt"] = "2026-01-01T00:00:00Z"
print(json.dumps([{"id": sys.argv[1], "reservedIp": sys.argv[2], "meshV2": e2ee}]))
PY
}
peers node-b 198.18.9.2 "$id_b" > "$work/a/peers.json"
peers node-a 198.18.9.1 "$id_a" > "$work/b/peers.json"

# The hub and the nodes end when their input ends; this never-ending input
# keeps them running until they are stopped by pid.
mkfifo "$work/hold"
exec {hold}<>"$work/hold"
# Background starts call ip directly (it execs the program), so $! is the
# program's own pid.
ip netns exec "$ns_a" "$py" -u "$root/tests/peers/mesh_hub.py" --bind 198.18.8.1 < "$work/hold" \
  > "$work/hub.out" 2>&1 &
pids+=($!)
ip netns exec "$ns_a" "$relay_bin" --bind 198.18.8.1 > "$work/relay.out" 2>&1 &
relay_pid=$!
pids+=("$relay_pid")
hub_port=$(wait_line "$work/hub.out" "PORT ")
relay_port=$(wait_line "$work/relay.out" "PORT ")

start_node() {  # ns name id tun address -> pid in node_pid
  local ns="$1" name="$2" id="$3" tun="$4" address="$5"
  # shellcheck disable=SC2046
  ip netns exec "$ns" env $(home_env "$work/$name") "$node_bin" --client-id "$id" --tun "$tun" \
    --address "$address" --peers "$work/$name/peers.json" --relay "198.18.8.1:$relay_port" \
    --bind-token "bench-$id" --hub "198.18.8.1:$hub_port" --transport udp --path "$path" \
    < "$work/hold" > "$work/$name.out" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
}
start_node "$ns_a" a node-a rmta 198.18.9.1/24
pid_a=$node_pid
start_node "$ns_b" b node-b rmtb 198.18.9.2/24
pid_b=$node_pid
wait_line "$work/a.out" "READY" >/dev/null
wait_line "$work/b.out" "READY" >/dev/null
# The first packet opens the session; later ones find it established.
in_a ping -c 3 -w 30 -q 198.18.9.2 >/dev/null || { echo "no echo through the tunnel" >&2; exit 1; }

# ---- figures ------------------------------------------------------------------
mkdir -p "$root/bench/out"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
results="$work/figures.tsv"
: > "$results"
record() { printf '%s\t%s\n' "$1" "$2" >> "$results"; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
snmp_udp() {  # ns field
  # shellcheck disable=SC2016
  ip netns exec "$1" awk -v f="$2" '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) n[i] = $i; h = 1 }
    else { for (i = 1; i <= NF; i++) if (n[i] == f) print $i } }' /proc/net/snmp
}
loss_counters() {  # one number: both namespaces' UDP buffer errors, TUN drops, node resets
  local total=0 v
  for ns in "$ns_a" "$ns_b"; do
    for f in RcvbufErrors SndbufErrors; do v=$(snmp_udp "$ns" "$f"); total=$((total + ${v:-0})); done
  done
  for dev in "$ns_a:rmta" "$ns_b:rmtb"; do
    v=$(ip netns exec "${dev%%:*}" cat "/sys/class/net/${dev#*:}/statistics/tx_dropped" 2>/dev/null || echo 0)
    total=$((total + v))
  done
  echo "$total"
}
reset_lines() { cat "$work/a.out" "$work/b.out" | grep -c "session reset" || true; }
drop_counters() {  # -> "<UDP buffer errors> <adapter tx drops> <UDP socket drops>", both namespaces
  local buffers=0 adapters=0 sockets=0 v
  for ns in "$ns_a" "$ns_b"; do
    for f in RcvbufErrors SndbufErrors; do v=$(snmp_udp "$ns" "$f"); buffers=$((buffers + ${v:-0})); done
    # The last field of each socket's line: datagrams its full receive queue dropped.
    v=$(ip netns exec "$ns" awk 'FNR > 1 { s += $NF } END { print s + 0 }' /proc/net/udp /proc/net/udp6)
    sockets=$((sockets + ${v:-0}))
  done
  for dev in "$ns_a:rmta" "$ns_b:rmtb"; do
    v=$(ip netns exec "${dev%%:*}" cat "/sys/class/net/${dev#*:}/statistics/tx_dropped" 2>/dev/null || echo 0)
    adapters=$((adapters + v))
  done
  echo "$buffers $adapters $sockets"
}
thread_ticks() {  # -> "<who> <thread name> <user+system ticks>" per thread of both nodes and the relay
  local who p t
  for who in a:"$pid_a" b:"$pid_b" relay:"$relay_pid"; do
    p=${who#*:}
    for t in /proc/"$p"/task/*; do
      [ -r "$t/stat" ] || continue
      printf '%s %s %s\n' "${who%%:*}" "$(tr ' ' '_' < "$t/comm")" \
        "$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "$t/stat")"
    done
  done
}
iperf_tcp() {  # ns-runner target [iperf3 options] -> bits per second received (all streams)
  "$1" iperf3 -c "$2" -t "$seconds" "${@:3}" -J 2>/dev/null |
    $py -c 'import json, sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])'
}
iperf_intervals() {  # ns-runner target seconds -> "<lowest 1 s interval> <median interval>" in bits per second
  "$1" iperf3 -c "$2" -t "$3" -i 1 -J 2>/dev/null |
    $py -c '
import json, statistics, sys
try:
    rates = [i["sum"]["bits_per_second"] for i in json.load(sys.stdin)["intervals"]]
    print("%f %f" % (min(rates), statistics.median(rates)) if rates else "nan nan")
except (KeyError, ValueError):
    print("nan nan")'
}
ping_median_us() {  # target -> median RTT in microseconds over 300 echoes
  in_a ping -i 0.01 -c 300 -w 60 "$1" 2>/dev/null |
    $py -c '
import re, statistics, sys
times = [float(m.group(1)) for m in (re.search(r"time=([0-9.]+) ms", l) for l in sys.stdin) if m]
print(statistics.median(times) * 1000 if times else "nan")'
}

# iperf3 servers in B, one per address.
ip netns exec "$ns_b" iperf3 -s --forceflush -B 198.18.8.2 > "$work/iperf-veth.out" 2>&1 &
pids+=($!)
ip netns exec "$ns_b" iperf3 -s --forceflush -B 198.18.9.2 > "$work/iperf-tun.out" 2>&1 &
pids+=($!)
wait_line "$work/iperf-veth.out" "Server listening" >/dev/null
wait_line "$work/iperf-tun.out" "Server listening" >/dev/null

echo "veth TCP ($runs x ${seconds} s)" >&2
for _ in $(seq "$runs"); do record veth_tcp_bps "$(iperf_tcp in_a 198.18.8.2)"; done
echo "veth TCP, 4 streams ($runs x ${seconds} s)" >&2
for _ in $(seq "$runs"); do record veth_tcp4_bps "$(iperf_tcp in_a 198.18.8.2 -P 4)"; done

echo "tunnel TCP ($runs x ${seconds} s)" >&2
loss_before=$(loss_counters)
resets_before=$(reset_lines)
read -r buffers_before adapters_before sockets_before <<< "$(drop_counters)"
perf_pid=""
if [ "$profile" = 1 ] && command -v perf >/dev/null; then
  perf record -q -F 999 -g -o "$work/perf.data" -p "$pid_a,$pid_b" -- sleep "$seconds" >/dev/null 2>&1 &
  perf_pid=$!
fi
thread_ticks > "$work/threads-before.txt"
threads_started=$(date +%s.%N)
for _ in $(seq "$runs"); do
  cpu_before=$(( $(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b") ))
  bytes_before=$(in_a cat /sys/class/net/rmta/statistics/tx_bytes)
  record tunnel_tcp_bps "$(iperf_tcp in_a 198.18.9.2)"
  bytes_after=$(in_a cat /sys/class/net/rmta/statistics/tx_bytes)
  cpu_after=$(( $(cpu_ticks "$pid_a") + $(cpu_ticks "$pid_b") ))
  record tunnel_tcp_cpu_ticks "$((cpu_after - cpu_before))"
  # Bytes the adapter took from the sender's stack, acknowledgements aside.
  record tunnel_tcp_bytes "$((bytes_after - bytes_before))"
done
thread_ticks > "$work/threads-after.txt"
threads_elapsed=$(awk -v a="$threads_started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
if [ -n "$perf_pid" ]; then
  wait "$perf_pid" 2>/dev/null || true
  perf report -i "$work/perf.data" --stdio --no-children -g none --sort comm,dso,symbol --percent-limit 1 2>/dev/null |
    grep -v '^$' | sed 's/ \{2,\}/  /g' | head -120 > "$root/bench/out/mesh-$stamp-profile.txt" || true
fi
record tcp_loss_counters_rise "$(( $(loss_counters) - loss_before ))"
record tcp_reset_lines "$(( $(reset_lines) - resets_before ))"
read -r buffers_after adapters_after sockets_after <<< "$(drop_counters)"
record tcp_udp_buffer_errors_rise "$((buffers_after - buffers_before))"
record tcp_adapter_drops_rise "$((adapters_after - adapters_before))"
record tcp_socket_drops_rise "$((sockets_after - sockets_before))"

# Four streams at once: flows the adapter spreads over its queues.
echo "tunnel TCP, 4 streams ($runs x ${seconds} s)" >&2
for _ in $(seq "$runs"); do record tunnel_tcp4_bps "$(iperf_tcp in_a 198.18.9.2 -P 4)"; done

# One long stream at the default rekey packet limit, so the sessions roll
# over several times under load: its slowest second against its median.
echo "tunnel TCP across rekeys (${rekey_seconds} s)" >&2
resets_before=$(reset_lines)
read -r lowest median <<< "$(iperf_intervals in_a 198.18.9.2 "$rekey_seconds")"
record rekey_lowest_interval_bps "$lowest"
record rekey_median_interval_bps "$median"
record rekey_reset_lines "$(( $(reset_lines) - resets_before ))"

echo "tunnel UDP 64 bytes (${seconds} s)" >&2
in_a iperf3 -c 198.18.9.2 -u -l 64 -b 0 -t "$seconds" -J 2>/dev/null > "$work/udp64.json" || true
$py - "$work/udp64.json" >> "$results" <<'PY'
import json, sys
try:
    s = json.load(open(sys.argv[1]))["end"]["sum"]
    print("udp64_delivered_pps\t%f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))
    print("udp64_sent_pps\t%f" % (s["packets"] / s["seconds"]))
except (KeyError, ValueError, ZeroDivisionError):
    print("udp64_delivered_pps\tnan")
PY

echo "round trips" >&2
record rtt_veth_us "$(ping_median_us 198.18.8.2)"
record rtt_tunnel_us "$(ping_median_us 198.18.9.2)"

echo "cipher" >&2
# The program's own reporter prints its ratio table; the file gets the JSON.
"$crypto_bin" --benchmark_filter='^(Seal|Open)Packet/1320/framework' --benchmark_out="$work/crypto.json" \
  --benchmark_out_format=json >/dev/null 2>&1 || true
$py -c '
import json, sys
for b in json.load(sys.stdin).get("benchmarks", []):
    if b.get("aggregate_name") == "median":
        kind = "seal" if b["name"].startswith("Seal") else "open"
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
        print("%s_1320_ns\t%f" % (kind, b["cpu_time"] * scale))' < "$work/crypto.json" >> "$results" || true
openssl speed -evp chacha20-poly1305 -bytes 1320 -seconds 3 2>/dev/null |
  awk 'tolower($1) == "chacha20-poly1305" { v = $NF; sub(/k$/, "", v); printf "openssl_1320_bytes_per_s\t%f\n", v * 1000 }' \
  >> "$results" || true

# ---- the nodes' own counts ----------------------------------------------------------
# A node and the relay print their counts when asked to stop.
for p in "$pid_a" "$pid_b" "$relay_pid"; do kill -TERM "$p" 2>/dev/null || true; done
for p in "$pid_a" "$pid_b" "$relay_pid"; do wait "$p" 2>/dev/null || true; done

# ---- the direct local-network path -----------------------------------------------------
# Two fresh nodes with signed offline bundles (a signer made here, as the
# service would hold one) join offline mode over the veth once the hub and
# the relay are gone, so the tunnel's only way is "Offline UDP Mesh".
echo "offline LAN TCP ($runs x ${seconds} s)" >&2
offline_ok=1
$py - "$root/tests/peers" "$work" "$id_a" "$id_b" <<'PY' || offline_ok=0
import base64, hashlib, json, sys, time
sys.path.insert(0, sys.argv[1])
import mesh_oracle as oracle
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
work = sys.argv[2]
signer = Ed25519PrivateKey.generate()
signer_public = base64.b64encode(oracle.raw_public(signer.public_key())).decode("ascii")
now = int(time.time())
members, bundles = [], {}
for name, client, address, identity in (("a", "node-a", "198.18.9.1", sys.argv[3]), ("b", "node-b", "198.18.9.2", sys.argv[4])):
    e2ee = json.loads(identity)
    e2ee["e2eeVerifiedAt"] = "2026-01-01T00:00:00Z"
    fields = {
        "hotspot": "bench", "groupHash": oracle.group_hash("bench", signer_public), "clientId": client,
        "reservedIp": address, "subnet": "198.18.9.0/24", "gateway": "198.18.9.254", "prefix": 24, "mtu": 1320,
        "capable": bool(e2ee.get("e2eeCapable", False)), "identityPublicKey": e2ee.get("e2eeIdentityPubKey", ""),
        "staticEncryptionPublicKey": e2ee.get("e2eeStaticEncPubKey", ""),
        "fingerprint": e2ee.get("e2eeFingerprint", ""), "verifiedAt": e2ee["e2eeVerifiedAt"],
        "revokedAt": e2ee.get("e2eeRevokedAt", ""),
        "dataTransportPreference": e2ee.get("e2eeDataTransportPreference", ""),
        "supportedTransports": e2ee.get("e2eeSupportedTransports", ""),
        "keyVersion": int(e2ee.get("e2eeKeyVersion", 0)), "rights": "mesh-v2-offline",
        "issuedAt": now - 60, "expiresAt": now + 3600, "epoch": 1, "signerKeyId": "bench-signer",
        "signerPublicKey": signer_public,
    }
    canonical = oracle.canonical_bundle(fields)
    signature = base64.b64encode(signer.sign(canonical)).decode("ascii")
    bundle = {"version": 1}
    for key in ("hotspot", "groupHash", "clientId", "reservedIp", "subnet", "gateway", "prefix", "mtu"):
        bundle[key] = fields[key]
    bundle["meshV2"] = {k: e2ee.get(k, "") for k in ("e2eeCapable", "e2eeIdentityPubKey", "e2eeStaticEncPubKey",
                                                     "e2eeFingerprint", "e2eeVerifiedAt", "e2eeRevokedAt",
                                                     "e2eeDataTransportPreference", "e2eeSupportedTransports",
                                                     "e2eeKeyVersion")}
    for key in ("rights", "issuedAt", "expiresAt", "epoch", "signerKeyId", "signerPublicKey"):
        bundle[key] = fields[key]
    bundle["signature"] = signature
    bundle["bundleHash"] = hashlib.sha256(canonical + b"|" + signature.encode("ascii")).hexdigest()
    bundles[name] = bundle
    members.append({"id": client, "clientId": client, "reservedIp": address, "meshV2": e2ee, "offlineBundle": bundle})
for name, address in (("a", "198.18.9.1"), ("b", "198.18.9.2")):
    json.dump(members, open("%s/%s/peers2.json" % (work, name), "w"))
    json.dump({"ip": address, "subnet": "198.18.9.0/24", "gateway": "198.18.9.254", "prefix": 24, "mtu": 1320,
               "offlineBundle": bundles[name]}, open("%s/%s/assignment.json" % (work, name), "w"))
PY
if [ "$offline_ok" = 1 ]; then
  in_a ip route replace 224.0.0.0/4 dev rmva
  in_b ip route replace 224.0.0.0/4 dev rmvb
  ip netns exec "$ns_a" "$py" -u "$root/tests/peers/mesh_hub.py" --bind 198.18.8.1 < "$work/hold" \
    > "$work/hub2.out" 2>&1 &
  hub2_pid=$!
  pids+=("$hub2_pid")
  ip netns exec "$ns_a" "$relay_bin" --bind 198.18.8.1 > "$work/relay2.out" 2>&1 &
  relay2_pid=$!
  pids+=("$relay2_pid")
  hub_port=$(wait_line "$work/hub2.out" "PORT ")
  relay_port=$(wait_line "$work/relay2.out" "PORT ")
  offline_node() {  # ns name id tun address -> pid in node_pid
    local ns="$1" name="$2" id="$3" tun="$4" address="$5"
    # shellcheck disable=SC2046
    ip netns exec "$ns" env $(home_env "$work/$name") "$node_bin" --client-id "$id" --tun "$tun" \
      --address "$address" --peers "$work/$name/peers2.json" --relay "198.18.8.1:$relay_port" \
      --bind-token "bench-$id" --hub "198.18.8.1:$hub_port" --transport udp --path "$path" \
      --hotspot bench --offline 239.255.77.1:47777 --offline-grace-ms 300 \
      --assignment "$work/$name/assignment.json" < "$work/hold" > "$work/${name}2.out" 2>&1 &
    node_pid=$!
    pids+=("$node_pid")
  }
  offline_node "$ns_a" a node-a rmta 198.18.9.1/24
  pid_a2=$node_pid
  offline_node "$ns_b" b node-b rmtb 198.18.9.2/24
  pid_b2=$node_pid
  wait_line "$work/a2.out" "READY" >/dev/null && wait_line "$work/b2.out" "READY" >/dev/null &&
    in_a ping -c 3 -w 30 -q 198.18.9.2 >/dev/null || offline_ok=0
  # The service goes: only the local network is left.
  for p in "$hub2_pid" "$relay2_pid"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$hub2_pid" "$relay2_pid"; do wait "$p" 2>/dev/null || true; done
  if [ "$offline_ok" = 1 ]; then
    wait_line "$work/a2.out" "LOG Mesh offline discovery enabled" >/dev/null &&
      wait_line "$work/b2.out" "LOG Mesh offline discovery enabled" >/dev/null &&
      in_a ping -c 3 -w 60 -q 198.18.9.2 >/dev/null || offline_ok=0
  fi
  if [ "$offline_ok" = 1 ]; then
    ip netns exec "$ns_b" iperf3 -s --forceflush -B 198.18.9.2 -p 5202 > "$work/iperf-lan.out" 2>&1 &
    pids+=($!)
    wait_line "$work/iperf-lan.out" "Server listening" >/dev/null
    for _ in $(seq "$runs"); do
      record lan_tcp_bps "$(in_a iperf3 -c 198.18.9.2 -p 5202 -t "$seconds" -J 2>/dev/null |
        $py -c 'import json, sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])' ||
        echo nan)"
    done
  fi
  for p in "$pid_a2" "$pid_b2"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$pid_a2" "$pid_b2"; do wait "$p" 2>/dev/null || true; done
fi
[ "$offline_ok" = 1 ] || echo "the offline LAN path did not come up; its row stays empty" >&2

report="$root/bench/out/mesh-$stamp.json"
$py - "$results" "$report" "$work/a.out" "$work/b.out" "$work/relay.out" "$path" "$(nproc)" \
  "$(cut -d' ' -f1 /proc/loadavg)" "$(getconf CLK_TCK)" "$work/threads-before.txt" "$work/threads-after.txt" \
  "$threads_elapsed" "$workers" <<'PY'
import json, math, statistics, sys
results, report, out_a, out_b, out_relay, path, cores, load, tck = sys.argv[1:10]
threads_before, threads_after, threads_elapsed, workers = sys.argv[10:14]
# Per-thread CPU during the tunnel TCP runs, in percent of one core, summed
# over threads of the same name.
def thread_table(path):
    table = {}
    for line in open(path):
        who, name, ticks = line.split()
        table[(who, name)] = table.get((who, name), 0) + int(ticks)
    return table
before, after = thread_table(threads_before), thread_table(threads_after)
thread_cpu = {}
for (who, name), ticks in after.items():
    share = (ticks - before.get((who, name), 0)) / float(tck) / float(threads_elapsed) * 100
    thread_cpu.setdefault(who, {})[name] = round(share, 1)
relay_cpu = sum(thread_cpu.get("relay", {}).values())
values = {}
for line in open(results):
    key, _, value = line.rstrip("\n").partition("\t")
    try:
        number = float(value)
    except ValueError:
        continue
    if not math.isnan(number):
        values.setdefault(key, []).append(number)
def med(key):
    v = values.get(key)
    return statistics.median(v) if v else None
def total(key):
    v = values.get(key)
    return sum(v) if v else None
def stats(path, prefix):
    for line in open(path):
        if line.startswith(prefix):
            return json.loads(line[len(prefix):])
    return {}
node_a = stats(out_a, "STATS ")
node_b = stats(out_b, "STATS ")
relay = stats(out_relay, "STATS ")

veth = med("veth_tcp_bps")
tunnel = med("tunnel_tcp_bps")
veth4 = med("veth_tcp4_bps")
tunnel4 = med("tunnel_tcp4_bps")
seal = med("seal_1320_ns")
open_ = med("open_1320_ns")
seal_bps = 1e9 / seal * 1320 * 8 if seal else None
ticks, moved = total("tunnel_tcp_cpu_ticks"), total("tunnel_tcp_bytes")
cpu_per_gb = ticks / float(tck) / (moved / 1e9) if ticks is not None and moved else None
cipher_per_gb = (seal + open_) * 1e-9 * (1e9 / 1320) if seal and open_ else None
udp64 = med("udp64_delivered_pps")
rtt_added = (med("rtt_tunnel_us") - med("rtt_veth_us")) if med("rtt_tunnel_us") is not None and med("rtt_veth_us") is not None else None
lan = med("lan_tcp_bps")
loss_rise = med("tcp_loss_counters_rise")
resets = med("tcp_reset_lines")
rekey_lowest, rekey_median = med("rekey_lowest_interval_bps"), med("rekey_median_interval_bps")

def ratio(a, b):
    return a / b if a is not None and b else None
rows = []
def row(goal, value, limit, met, unit):
    rows.append({"goal": goal, "value": value, "limit": limit, "met": met, "unit": unit})
r = ratio(tunnel, veth)
row("tunnel TCP >= 0.10 x veth TCP", r, 0.10, None if r is None else r >= 0.10, "ratio")
if path == "threads":
    row("threads: tunnel TCP >= 0.30 x veth TCP", r, 0.30, None if r is None else r >= 0.30, "ratio")
if path == "threads" and workers == "auto":
    row("T1 threads, workers auto: tunnel TCP >= 0.60 x veth TCP", r, 0.60, None if r is None else r >= 0.60, "ratio")
r = ratio(tunnel4, veth4)
row("T1-4 four TCP streams: tunnel / veth (reported)", r, None, None, "ratio")
r = ratio(lan, veth)
row("T2 offline LAN TCP / veth TCP (reported)", r, None, None, "ratio")
r = ratio(tunnel, seal_bps)
row("tunnel TCP >= 0.20 x seal rate at 1320 B", r, 0.20, None if r is None else r >= 0.20, "ratio")
r = ratio(cpu_per_gb, cipher_per_gb)
row("CPU per GB <= 8 x seal+open per GB", r, 8.0, None if r is None else r <= 8.0, "ratio")
row("64-byte UDP >= 0.08 Mpps", None if udp64 is None else udp64 / 1e6, 0.08,
    None if udp64 is None else udp64 >= 0.08e6, "Mpps")
row("added RTT <= 400 us", rtt_added, 400.0, None if rtt_added is None else rtt_added <= 400, "us")
clean = loss_rise is not None and resets is not None and loss_rise == 0 and resets == 0
row("no loss counter rising, no reset line during TCP", {"lossCountersRise": loss_rise, "resetLines": resets},
    0, clean, "count")
# The kernel's counters cover the tunnel TCP runs alone; the nodes' own
# drop counts are only printed at exit, so they cover the whole run.
drops = {"udpBufferErrors": med("tcp_udp_buffer_errors_rise"), "adapterTxDrops": med("tcp_adapter_drops_rise"),
         "udpSocketDrops": med("tcp_socket_drops_rise"), "resetLines": resets}
known = all(v is not None for v in drops.values())
drops["nodesWholeRun"] = {who: {k: node.get(k) for k in ("tunDropped", "relayQueueDropped", "transientDrops",
                                                         "droppedEvents", "sessionResets")}
                          for who, node in (("a", node_a), ("b", node_b))}
row("T7 drops and reset lines during tunnel TCP", drops, 0,
    None if not known else all(drops[k] == 0 for k in ("udpBufferErrors", "adapterTxDrops", "udpSocketDrops",
                                                        "resetLines")), "count")
r = ratio(rekey_lowest, rekey_median)
row("T8 across rekeys: lowest 1 s / median (reported)", r, None, None, "ratio")

doc = {
    "path": path, "relay": "ry_mesh_relay_stub (comparison only; the product's path is --path product)",
    "workers": workers, "machine": {"cores": int(cores), "loadAverage1": float(load)},
    "limits": {"vethTcpBps": veth, "vethTcp4StreamsBps": veth4, "vethTcp4StreamsRunsBps": values.get("veth_tcp4_bps"),
               "seal1320Ns": seal, "open1320Ns": open_, "sealRateBps": seal_bps,
               "opensslChachaPoly1320BytesPerSec": med("openssl_1320_bytes_per_s"),
               "cipherSecondsPerGB": cipher_per_gb},
    "tunnel": {"tcpBps": tunnel, "tcpRunsBps": values.get("tunnel_tcp_bps"),
               "tcp4StreamsBps": tunnel4, "tcp4StreamsRunsBps": values.get("tunnel_tcp4_bps"),
               "udp64DeliveredPps": udp64, "udp64SentPps": med("udp64_sent_pps"),
               "rttVethUs": med("rtt_veth_us"), "rttTunnelUs": med("rtt_tunnel_us"), "rttAddedUs": rtt_added,
               "cpuSecondsPerGB": cpu_per_gb,
               "rekeyLowestIntervalBps": rekey_lowest, "rekeyMedianIntervalBps": rekey_median,
               "rekeyResetLines": med("rekey_reset_lines"), "lanTcpBps": lan, "lanTcpRunsBps": values.get("lan_tcp_bps")},
    "nodes": {"a": node_a, "b": node_b}, "relay": relay,
    "threadCpuPercent": thread_cpu, "relayStubBound": relay_cpu > 90,
    "goals": rows,
}
json.dump(doc, open(report, "w"), indent=2)
def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, dict):
        return json.dumps(v)
    return "%.3f" % v if abs(v) < 1000 else "%.4g" % v
print("mesh data path (%s), report %s" % (path, report))
print("  veth TCP %s bit/s, tunnel TCP %s bit/s, seal %s ns, open %s ns, 64 B UDP %s pkt/s" %
      (fmt(veth), fmt(tunnel), fmt(seal), fmt(open_), fmt(udp64)))
print("  4 streams: veth TCP %s bit/s, tunnel TCP %s bit/s" % (fmt(veth4), fmt(tunnel4)))
for who in ("a", "b", "relay"):
    busy = sorted(thread_cpu.get(who, {}).items(), key=lambda item: -item[1])
    print("  CPU during tunnel TCP, %s: %s" % (who, ", ".join("%s %.0f%%" % item for item in busy if item[1] >= 1)))
if relay_cpu > 90:
    print("  tunnel TCP is stub-bound (the relay stub used %.0f%% of a core)" % relay_cpu)
print("%-52s %14s %8s  %s" % ("goal", "value", "limit", "verdict"))
for r in rows:
    verdict = "n/a" if r["met"] is None else ("met" if r["met"] else "MISSED")
    print("%-52s %14s %8s  %s" % (r["goal"], fmt(r["value"]), fmt(r["limit"]), verdict))
PY
