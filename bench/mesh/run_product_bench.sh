#!/usr/bin/env bash
# The product's own online path, as a user gets it: the coordination service
# (HalvoCoordService) in namespace S with two signed-in agents (HalvoVpnAgent)
# in namespaces A and B joined to one VPN, their traffic carried agent ->
# the service's UDP relay -> agent. In the same run, and pinned to the same
# cores, iperf3 over the bare veth (A -> bridge in S -> B) gives the limit.
# Every figure in the JSON names the cores it was pinned to and the load
# average read when it was taken.
#
# Usage: sudo run_product_bench.sh [--build DIR] [--cores LIST] [--runs N] [--seconds S] [--out FILE]
#                                   [--offloads on|off] [--profile]
#        sudo run_product_bench.sh --matrix [--build DIR] [--runs N] [--seconds S] [--out FILE]
#   --build    a build tree with HalvoCoordService, HalvoVpnAgent and
#              HalvoAgentDriver (default build/release; built when missing)
#   --cores    the cores everything runs on, a taskset list (default: the
#              first two this shell may use)
#   --runs     repetitions of each TCP measurement (default 3; the median counts)
#   --seconds  length of each iperf3 run (default 10)
#   --out      the JSON report (default bench/out/mesh-product-<UTC time>.json)
#   --offloads the agents' packet threads with the kernel's offloads (on,
#              the default: the adapter's offload mode and segmented UDP
#              sends) or without them (off: RY_MESH_OFFLOADS=off, plain
#              adapter reads and one datagram per frame), for comparison
#   --matrix   the rows side by side in one report: offloads on and off on
#              the first two cores, and offloads on on the first four (when
#              this shell may use four); each configuration a run of its own
#              with fresh namespaces, its rows named "<config>/<row>"
#   --profile  after the figures, one more tunnel stream under strace -c (the
#              service's system calls, per datagram the relay carried) and
#              one under perf (the hottest functions of service and agents),
#              written beside the report as <report>-profile.txt
#
# Needs root. Traffic stays inside the three namespaces it makes
# (rybench-{s,a,b}-<pid>); at the end it stops the processes it started, by
# pid, and deletes the namespaces by name.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$root/build/release"
cores=""
runs=3
seconds=10
out=""
profile=0
offloads=on
matrix=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --cores) cores="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --offloads) offloads="$2"; shift 2 ;;
    --matrix) matrix=1; shift ;;
    --profile) profile=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "run_product_bench.sh needs root: run it with sudo" >&2; exit 1; }
case "$runs$seconds" in *[!0-9]*) echo "--runs and --seconds take whole numbers" >&2; exit 2 ;; esac
case "$offloads" in on|off) ;; *) echo "--offloads takes on or off" >&2; exit 2 ;; esac
first_cores() {  # n -> the first n cores this shell may use, or nothing when it has fewer
  taskset -cp $$ | sed 's/.*: //' | python3 -c '
import sys
n = int(sys.argv[1])
cpus = []
for part in sys.stdin.read().strip().split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
print(",".join(str(c) for c in cpus[:n]) if len(cpus) >= n else "")' "$1"
}

if [ "$matrix" = 1 ]; then
  stamp="$(date -u +%Y%m%dT%H%M%SZ)"
  [ -n "$out" ] || { mkdir -p "$root/bench/out"; out="$root/bench/out/mesh-product-matrix-$stamp.json"; }
  parts="$(mktemp -d /tmp/rybench-matrix.XXXXXX)"
  trap 'rm -rf "$parts"' EXIT
  two="$(first_cores 2)" four="$(first_cores 4)"
  [ -n "$two" ] || { echo "the matrix needs two cores" >&2; exit 2; }
  configs=("offloads-on-2-cores on $two" "offloads-off-2-cores off $two")
  if [ -n "$four" ]; then
    configs+=("offloads-on-4-cores on $four")
  else
    echo "fewer than four cores: no 4-core row" >&2
  fi
  for config in "${configs[@]}"; do
    read -r name mode list <<<"$config"
    echo "---- $name (cores $list)" >&2
    "$0" --build "$build" --cores "$list" --runs "$runs" --seconds "$seconds" --offloads "$mode" \
      --out "$parts/$name.json"
  done
  python3 - "$parts" "$out" "${configs[@]}" <<'EOF'
import json, sys
parts, out, configs = sys.argv[1], sys.argv[2], sys.argv[3:]
report = {"path": "product: agent -> HalvoCoordService relay -> agent", "configs": {}, "rows": []}
for config in configs:
    name, offloads, cores = config.split()
    part = json.load(open("%s/%s.json" % (parts, name)))
    report["configs"][name] = {"offloads": offloads, "cores": cores, "ratios": part["ratios"],
                               "runs": part["runs"], "seconds": part["seconds"]}
    for row in part["rows"]:
        report["rows"].append(dict(row, name="%s/%s" % (name, row["name"]), offloads=offloads))
json.dump(report, open(out, "w"), indent=2)
for name, config in report["configs"].items():
    print("%s (cores %s): 1 stream %s x veth, 4 streams %s x veth"
          % (name, config["cores"], config["ratios"]["tcp_1"], config["ratios"]["tcp_4"]))
print("report " + out)
EOF
  exit 0
fi
[ -n "$cores" ] || cores="$(first_cores 2)"
command -v iperf3 >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q iperf3 >/dev/null || true
command -v iperf3 >/dev/null || { echo "iperf3 is required" >&2; exit 2; }

service_bin="$build/server/coord/HalvoCoordService"
agent_bin="$build/client/agent/HalvoVpnAgent"
driver_bin="$build/tools/HalvoAgentDriver/HalvoAgentDriver"
if [ ! -x "$service_bin" ] || [ ! -x "$agent_bin" ] || [ ! -x "$driver_bin" ]; then
  cmake --build "$build" -j 4 --target HalvoCoordService HalvoVpnAgent HalvoAgentDriver >&2
fi

tag=$$
ns_s="rybench-s-$tag" ns_a="rybench-a-$tag" ns_b="rybench-b-$tag"
service_ip=10.250.0.1
declare -A host_ip=([a]=10.250.0.11 [b]=10.250.0.12)
declare -A ns_of=([a]="$ns_a" [b]="$ns_b")
domain="rybench$tag"
email=bench@halvo.test
state="$(mktemp -d /tmp/rybench-product.XXXXXX)"
chmod 700 "$state"
started=()

cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$ns_s" "$ns_a" "$ns_b"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT

pinned() { taskset -c "$cores" "$@"; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
wait_line() {  # file text what
  local i
  for i in $(seq 600); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "never happened: $3" >&2
  tail -n 20 "$1" >&2 || true
  return 1
}

# ---- the topology: a bridge in S, one veth to each agent's namespace -------
for ns in "$ns_s" "$ns_a" "$ns_b"; do ip netns add "$ns"; done
ip -n "$ns_s" link set lo up
ip -n "$ns_s" link add br0 type bridge
ip -n "$ns_s" addr add "$service_ip/24" dev br0
ip -n "$ns_s" link set br0 up
for x in a b; do
  ip -n "$ns_s" link add "veth-$x" type veth peer name eth0 netns "${ns_of[$x]}"
  ip -n "$ns_s" link set "veth-$x" master br0 up
  ip -n "${ns_of[$x]}" link set lo up
  ip -n "${ns_of[$x]}" addr add "${host_ip[$x]}/24" dev eth0
  ip -n "${ns_of[$x]}" link set eth0 up
done

# ---- the service, its user and VPN ------------------------------------------
data="$state/service"
mkdir -p "$data"
chmod 700 "$data"
admin=("$service_bin" admin --data_dir="$data")
user="$("${admin[@]}" user add "$email" --display_name=Bench)"
password="$(sed -n 's/^password: //p' <<<"$user")"
workspace="$("${admin[@]}" workspace add Bench --owner="$email" | awk '{print $2}')"
vpn_id="$("${admin[@]}" hotspot add "$workspace" Bench --auto_verify=true | awk '{print $2}')"
[ -n "$password" ] && [ -n "$vpn_id" ] || { echo "the admin command made no user or VPN" >&2; exit 1; }
ip netns exec "$ns_s" taskset -c "$cores" "$service_bin" --data_dir="$data" --listen="$service_ip" \
  --public_host="$service_ip" --log_file="$data/service.log" </dev/null >"$data/stderr.log" 2>&1 &
service_pid=$!
started+=("$service_pid")
wait_line "$data/service.log" " ready" "the service's ready line"
ca="$data/tls/ca.pem"

agent_env() {
  local home="$state/agent-$1"
  printf '%s\n' "PATH=/usr/sbin:/usr/bin:/sbin:/bin" "HOME=$home/home" "XDG_DATA_HOME=$home/data" \
    "XDG_CONFIG_HOME=$home/config" "XDG_CACHE_HOME=$home/cache" "XDG_STATE_HOME=$home/state" \
    "XDG_RUNTIME_DIR=$home/runtime" "TMPDIR=$home/tmp" "RY_IPC_DIR=$home/ipc" "RY_SSL_CA_FILE=$ca"
  [ "$offloads" = on ] || echo "RY_MESH_OFFLOADS=off"
}
drive() {
  local x="$1"; shift
  env -i "$(agent_env "$x" | grep '^RY_IPC_DIR=')" PATH=/usr/bin:/bin "$driver_bin" --sys="$domain" "$@"
}
declare -A agent_pid vpn
for x in a b; do
  home="$state/agent-$x"
  for sub in home data config cache state runtime tmp ipc root; do mkdir -p "$home/$sub"; done
  chmod 700 "$home" "$home/runtime" "$home/ipc"
  config="{\"ws/ca_file\":\"$ca\",\"tun/dns\":\"\",\"log/to_file\":true,\"log/file_path\":\"$home/agent.log\"}"
  mapfile -t environment < <(agent_env "$x")
  (cd "$home" && exec ip netns exec "${ns_of[$x]}" taskset -c "$cores" env -i "${environment[@]}" "$agent_bin" \
    --sys="$domain" --config_root="$home/root" --config_json="$config" </dev/null >"$home/stderr.log" 2>&1) &
  agent_pid[$x]=$!
  started+=("${agent_pid[$x]}")
done
for x in a b; do
  drive "$x" --timeout_ms=60000 call loginUser "https://$service_ip:9800" "$email" - <<<"$password" >/dev/null
  drive "$x" --timeout_ms=60000 wait authState '"ready"' >/dev/null
  drive "$x" call connectHotspot "$vpn_id" >/dev/null
done
for x in a b; do
  line="$(drive "$x" --timeout_ms=60000 wait tunState "UP  10." | tail -n 1)"
  [[ "$line" == "true UP  "* ]] || { echo "agent $x never opened its adapter" >&2; exit 1; }
  vpn[$x]="$(sed 's/^true UP  \([0-9.]*\).*/\1/' <<<"$line")"
done
ip netns exec "$ns_a" ping -c 3 -w 30 "${vpn[b]}" >/dev/null || { echo "no ping through the VPN" >&2; exit 1; }

# ---- figures ---------------------------------------------------------------
results="$state/results.tsv"
: >"$results"
# name value unit load-average
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$results"; }
cpu_ticks() {  # pids -> their user + system clock ticks, summed
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
iperf_server() {
  ip netns exec "$ns_b" taskset -c "$cores" iperf3 -s -1 >/dev/null 2>&1 &
  local pid=$!
  started+=("$pid")
  local i
  for i in $(seq 100); do
    ip netns exec "$ns_b" ss -Hltn 'sport = :5201' | grep -q . && return 0
    sleep 0.05
  done
  echo "iperf3 never listened in $ns_b" >&2
  return 1
}
tcp_run() {  # target streams -> "gbits bytes"
  iperf_server
  ip netns exec "$ns_a" taskset -c "$cores" iperf3 -c "$1" -P "$2" -t "$seconds" -J 2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)["end"]["sum_received"]
print("%.4f %d" % (d["bits_per_second"] / 1e9, d["bytes"]))'
}
median() { tr ' ' '\n' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ticks_per_s="$(getconf CLK_TCK)"
per_gb() {  # ticks bytes -> CPU seconds per GB carried
  python3 -c "print('%.2f' % ($1 / $ticks_per_s / max($2 / 1e9, 1e-9)))"
}
for streams in 1 4; do
  for path in veth tunnel; do
    target="${host_ip[b]}"
    [ "$path" = tunnel ] && target="${vpn[b]}"
    figures="" cpu="" relay_cpu=""
    load="$(loadavg)"
    for _ in $(seq "$runs"); do
      before="$(cpu_ticks "$service_pid" "${agent_pid[a]}" "${agent_pid[b]}")"
      relay_before="$(cpu_ticks "$service_pid")"
      read -r gbits bytes < <(tcp_run "$target" "$streams")
      after="$(cpu_ticks "$service_pid" "${agent_pid[a]}" "${agent_pid[b]}")"
      relay_after="$(cpu_ticks "$service_pid")"
      figures+=" $gbits"
      cpu+=" $(per_gb "$((after - before))" "$bytes")"
      relay_cpu+=" $(per_gb "$((relay_after - relay_before))" "$bytes")"
    done
    record "tcp_${streams}_${path}_gbits" "$(median <<<"${figures# }")" "Gbit/s" "$load"
    if [ "$path" = tunnel ]; then
      record "tcp_${streams}_cpu_s_per_gb" "$(median <<<"${cpu# }")" "CPU-s/GB (service + agents)" "$load"
      record "tcp_${streams}_service_cpu_s_per_gb" "$(median <<<"${relay_cpu# }")" "CPU-s/GB (service)" "$load"
    fi
  done
done
for path in veth tunnel; do
  target="${host_ip[b]}"
  [ "$path" = tunnel ] && target="${vpn[b]}"
  load="$(loadavg)"
  rtt="$(ip netns exec "$ns_a" taskset -c "$cores" ping -q -c 20 -i 0.2 "$target" | sed -n 's/.*= \([0-9.]*\)\/\([0-9.]*\)\/.*/\2/p')"
  record "ping_${path}_avg_ms" "${rtt:-null}" "ms" "$load"
done

stamp="$(date -u +%Y%m%dT%H%M%SZ)"
[ -n "$out" ] || { mkdir -p "$root/bench/out"; out="$root/bench/out/mesh-product-$stamp.json"; }

if [ "$profile" = 1 ]; then
  text="${out%.json}-profile.txt"
  {
    echo "cores $cores, offloads $offloads, load average $(loadavg) at the start"
    echo "---- strace -c -f of the service during one tunnel stream of $seconds s"
    strace -c -f -q -p "$service_pid" -o "$state/strace.txt" &
    tracer=$!
    sleep 1
    read -r gbits bytes < <(tcp_run "${vpn[b]}" 1)
    kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
    cat "$state/strace.txt"
    # Each frame carries at most the adapter's MTU of TCP payload.
    echo "stream $gbits Gbit/s under strace, $bytes bytes: about $((bytes / 1280)) frames each way"
    echo "---- perf of service and agents during one tunnel stream of $seconds s"
    perf record -q -F 499 -g -o "$state/perf.data" -p "$service_pid,${agent_pid[a]},${agent_pid[b]}" \
      -- sleep "$((seconds + 1))" 2>/dev/null &
    recorder=$!
    read -r gbits bytes < <(tcp_run "${vpn[b]}" 1)
    wait "$recorder" || true
    echo "stream $gbits Gbit/s under perf"
    # The list is cut at 60 lines; the pipe closing early is no failure.
    perf report -q -i "$state/perf.data" --no-children --sort comm,dso,symbol --stdio -g none 2>/dev/null \
      | grep '%' | cut -c1-120 | head -n 60 || true
  } >"$text" 2>&1
  echo "profile: $text"
fi
python3 - "$results" "$cores" "$runs" "$seconds" "$out" "$offloads" <<'EOF'
import json, sys
results, cores, runs, seconds, out, offloads = sys.argv[1:]
rows = []
for line in open(results):
    name, value, unit, load = line.rstrip("\n").split("\t")
    rows.append({"name": name, "value": None if value in ("", "null") else float(value), "unit": unit,
                 "cores": cores, "loadavg": load})
by = {r["name"]: r["value"] for r in rows}
def ratio(a, b):
    return round(by[a] / by[b], 4) if by.get(a) and by.get(b) else None
report = {
    "path": "product: agent -> HalvoCoordService relay -> agent",
    "runs": int(runs), "seconds": int(seconds), "cores": cores, "offloads": offloads,
    "rows": rows,
    "ratios": {"tcp_1": ratio("tcp_1_tunnel_gbits", "tcp_1_veth_gbits"),
               "tcp_4": ratio("tcp_4_tunnel_gbits", "tcp_4_veth_gbits")},
}
json.dump(report, open(out, "w"), indent=2)
print("product path (cores %s, offloads %s): 1 stream %s x veth, 4 streams %s x veth; report %s"
      % (cores, offloads, report["ratios"]["tcp_1"], report["ratios"]["tcp_4"], out))
EOF
