#!/usr/bin/env bash
# The HTTP server against nginx (one worker) on this machine, in one run:
# keep-alive, single-connection, connection-per-request and pipelined small
# responses (wrk, h2load cross-check), multipart uploads to disk against
# nginx's PUT, SSE fan-out, idle keep-alive connections and slow headers
# under load (absolute bounds). Each measurement runs RUNS times per server,
# one server at a time; medians are compared.
#
# Usage: run_http_bench.sh [--server PATH] [--runs N] [--scenarios 1,2,...]
#   --server     the built ry_http_bench_server (default: build*/bench/http/)
#   --runs       repetitions per measurement (default 3)
#   --scenarios  which of 1-10 to run (default all; 8 = idle keep-alive,
#                9 = a 1 MiB body from memory on 4 and on 50 connections:
#                requests/s and server CPU per request, nginx serving the
#                same bytes from a file, 10 = the system calls a server makes
#                per "Connection: close" request, counted by strace, 11 =
#                WebSocket echo of 64 B on one connection and of 64 KiB on
#                1 and 50, against an echo server over node's ws package,
#                one client for both)
#
# Writes bench/out/http-<UTC time>.json (and the raw figures as .tsv) and
# prints the ratio table. Traffic
# goes to 127.0.0.1 only; every load command has a duration or a time-out;
# only the processes started here are stopped, by pid.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
server_bin=""
runs=3
scenarios="1,2,3,4,5,6,7,8,9,10,11"
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server_bin="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --scenarios) scenarios="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$server_bin" ]; then
  for candidate in "$root"/build/bench/http/ry_http_bench_server "$root"/build-*/bench/http/ry_http_bench_server; do
    if [ -x "$candidate" ]; then server_bin="$candidate"; break; fi
  done
fi
[ -x "$server_bin" ] || { echo "ry_http_bench_server not found; build it or pass --server" >&2; exit 2; }
want() { case ",$scenarios," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
py=/usr/bin/python3

# ---- tools ----------------------------------------------------------------
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
command -v h2load >/dev/null || need+=(nghttp2-client)
command -v curl >/dev/null || need+=(curl)
if [ "${#need[@]}" -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null ||
    echo "apt-get install ${need[*]} failed; continuing with what is there" >&2
fi
command -v wrk >/dev/null && command -v nginx >/dev/null && command -v curl >/dev/null ||
  { echo "wrk, nginx and curl are required" >&2; exit 2; }

# ---- cores: servers on core 0, load on 2-5 ---------------------------------
cores=$(nproc)
noisy_reasons=()
server_core=0
if [ "$cores" -ge 6 ]; then
  load_cores=2-5
elif [ "$cores" -ge 2 ]; then
  load_cores="1-$((cores - 1))"
  noisy_reasons+=("only $cores cores: load shares cores with the server")
else
  load_cores=0
  noisy_reasons+=("one core: load and server share it")
fi
load1=$(cut -d' ' -f1 /proc/loadavg)
if awk -v l="$load1" 'BEGIN { exit !(l > 1.0) }'; then
  noisy_reasons+=("load average $load1 at the start: other work on the machine")
fi
load() { taskset -c "$load_cores" "$@"; }

# ---- work folder, processes -----------------------------------------------
work="$(mktemp -d /tmp/ry_http_bench_run_XXXXXX)"
chmod 0711 "$work"  # nginx's worker (another user) reaches its folder below
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Raw figures (scenario, server, metric, value: one line per run) beside the
# report, so a run that stops early keeps what it measured.
mkdir -p "$root/bench/out"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
results="$root/bench/out/http-$stamp.tsv"
: > "$results"
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$results"; }

free_port() {
  $py -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_http() {  # url
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}
stop_pid() {  # pid: ends one process started here
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=()
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

nginx_port=""; nginx_pid=""; nginx_worker=""
start_nginx() {
  nginx_port=$(free_port)
  local dir="$work/nginx"
  mkdir -p "$dir/dav" "$dir/tmp" "$dir/logs"
  chmod 0777 "$dir/dav" "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $dir/logs/error.log;
pid $dir/nginx.pid;
events { worker_connections 20000; }
worker_rlimit_nofile 20000;
http {
  access_log off;
  default_type text/plain;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp;
  client_max_body_size 1g;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /small { return 200 "hello"; }
    location = /mib { alias $work/mib.bin; default_type application/octet-stream; }
    location /dav/ { root $dir; dav_methods PUT; create_full_put_path on; }
  }
}
CONF
  taskset -c "$server_core" nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_http "http://127.0.0.1:$nginx_port/small"
  nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
}
stop_nginx() { stop_pid "$nginx_pid"; nginx_pid=""; }

ry_port=""; ry_pid=""
start_ry() {  # extra server options
  mkdir -p "$work/spool"
  taskset -c "$server_core" "$server_bin" --spool "$work/spool" "$@" > "$work/ry.out" 2> "$work/ry.err" &
  ry_pid=$!
  pids+=("$ry_pid")
  for _ in $(seq 100); do grep -q '^PORT' "$work/ry.out" 2>/dev/null && break; sleep 0.05; done
  ry_port=$(awk '/^PORT/ { print $2 }' "$work/ry.out")
  [ -n "$ry_port" ] || { echo "bench server did not start" >&2; cat "$work/ry.err" >&2; exit 1; }
  wait_http "http://127.0.0.1:$ry_port/small"
}
stop_ry() { stop_pid "$ry_pid"; ry_pid=""; }
# The fiber pool's refusal lines the server wrote in its last run.
record_refusal_lines() {  # scenario
  local lines
  lines=$(grep -c 'RyFiberPool saturated' "$work/ry.err" 2>/dev/null || true)
  record "$1" ry saturationLines "${lines:-0}"
  echo "  $1: ${lines:-0} fiber-pool refusal lines" >&2
}

# wrk's text -> "rps p50ms p99ms maxms errors non2xx"
wrk_parse() {
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /^ +Latency +[0-9]/ { max = ms($4) }
    /Socket errors:/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { non2xx = $5 }
    END {
      # wrk prints a 99% of 0.00us when its histogram overflows (pipelined
      # runs): no figure, not zero.
      if (p99 + 0 == 0) p99 = "nan"
      printf "%s %s %s %s %d %d\n", rps, p50, p99, max, errors, non2xx
    }'
}
wrk_run() {  # scenario server url wrk-options...
  local scenario="$1" server="$2" url="$3"; shift 3
  local out
  out=$(load timeout 60 wrk "$@" --latency "$url" | wrk_parse)
  read -r rps p50 p99 max errors non2xx <<< "$out"
  record "$scenario" "$server" rps "$rps"
  record "$scenario" "$server" p50Ms "$p50"
  record "$scenario" "$server" p99Ms "$p99"
  record "$scenario" "$server" maxMs "$max"
  record "$scenario" "$server" errors "$((errors + non2xx))"
  echo "  $scenario $server: $rps req/s p50 $p50 ms p99 $p99 ms max $max ms errors $((errors + non2xx))" >&2
}

cat > "$work/pipeline.lua" <<'LUA'
-- 16 requests in one write: the server's pipelining limit.
init = function(args)
  local requests = {}
  for i = 1, 16 do requests[i] = wrk.format(nil, "/small") end
  pipelined = table.concat(requests)
end
request = function() return pipelined end
LUA

small_scenarios() {  # server port
  local server="$1" port="$2" url="http://127.0.0.1:$2/small"
  for _ in $(seq "$runs"); do
    if want 1; then
      wrk_run keepalive_c64 "$server" "$url" -t2 -c64 -d10s
      if command -v h2load >/dev/null; then
        local h
        h=$(load timeout 60 h2load --h1 -n 200000 -c64 -t2 "$url" 2>&1 | awk '/^finished in/ { print $4 }')
        record keepalive_c64 "$server" h2loadRps "${h:-0}"
        echo "  keepalive_c64 $server h2load: ${h:-?} req/s" >&2
      fi
    fi
    if want 2; then wrk_run one_connection "$server" "$url" -t1 -c1 -d10s; fi
    if want 3; then wrk_run connection_close_c32 "$server" "$url" -t2 -c32 -d10s -H 'Connection: close'; fi
    if want 4; then wrk_run pipelined16_c64 "$server" "$url" -t2 -c64 -d10s -s "$work/pipeline.lua"; fi
  done
}

# 9: a 1 MiB body on 4 and on 50 keep-alive connections, one server core.
# The server's CPU ticks over the run (utime + stime of the process that
# serves), per request, say what a response costs whatever else the machine
# runs; the rate is reported beside it.
body_mib() {  # server port serving-pid
  local server="$1" port="$2" pid="$3" hz before after out requests connections name threads
  hz=$(getconf CLK_TCK)
  for _ in $(seq "$runs"); do
    for connections in 4 50; do
      name="body_1MiB_c$connections"
      threads=1
      [ "$connections" -ge 8 ] && threads=2
      before=$(cpu_ticks "$pid")
      out=$(load timeout 60 wrk -t"$threads" -c"$connections" -d10s "http://127.0.0.1:$port/mib" 2>&1)
      after=$(cpu_ticks "$pid")
      requests=$(echo "$out" | awk '/requests in/ { print $1 }')
      record "$name" "$server" rps "$(echo "$out" | awk '/Requests\/sec:/ { print $2 }')"
      if [ -n "$requests" ] && [ "$requests" -gt 0 ]; then
        record "$name" "$server" cpuUsPerRequest "$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" \
          'BEGIN { printf "%.1f", t * 1000000 / hz / n }')"
      fi
      echo "  $name $server: $(echo "$out" | awk '/Requests\/sec:/ { print $2 }') req/s," \
        "$((after - before)) ticks for ${requests:-0} requests" >&2
    done
  done
}

# 10: system calls per "Connection: close" request: strace counts every
# call of the serving process (all its threads) while a fixed number of
# connections, one after the other, each fetch /small and close. A count,
# not a time, so the machine's load does not change it.
close_syscalls() {  # server port serving-pid
  local server="$1" port="$2" pid="$3" count=2000 trace="$work/strace-$1.txt" tracer total
  command -v strace >/dev/null || { echo "  close_syscalls: strace missing, skipped" >&2; return 0; }
  for _ in $(seq "$runs"); do
    strace -c -f -p "$pid" -o "$trace" 2>/dev/null &
    tracer=$!
    # strace has attached once a first connection's calls are counted;
    # those few are left out of the figure by the fixed count below.
    sleep 1
    load timeout 120 python3 - "$port" "$count" <<'PY'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
PY
    sleep 0.5
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    # The total line: percent, seconds, usecs/call, calls[, errors], "total".
    total=$(awk '$NF == "total" { print $4 }' "$trace")
    [ -n "$total" ] || { echo "  close_syscalls $server: no strace total" >&2; continue; }
    record close_syscalls "$server" syscallsPerConnection "$(awk -v t="$total" -v n="$count" \
      'BEGIN { printf "%.2f", t / n }')"
    echo "  close_syscalls $server: $total calls for $count connections" >&2
  done
}

# 11: WebSocket echo, one binary message in flight per connection, the same
# node client against both servers for 10 s: echoes per second and the
# serving process's CPU per echo (utime + stime over the run).
ws_echo_peer_pid=""
start_ws_peer() {
  local out="$work/ws-peer.out"
  # Standard input stays open until stop_ws_peer: the peer exits when it closes.
  mkfifo "$work/ws-peer.in"
  taskset -c "$server_core" node "$here/ws_echo.js" server < "$work/ws-peer.in" > "$out" 2> "$work/ws-peer.err" &
  ws_echo_peer_pid=$!
  pids+=("$ws_echo_peer_pid")
  exec 7> "$work/ws-peer.in"
  for _ in $(seq 100); do grep -q '^PORT' "$out" 2>/dev/null && break; sleep 0.05; done
  ws_peer_port=$(awk '/^PORT/ { print $2 }' "$out")
  [ -n "$ws_peer_port" ] || { echo "ws echo peer did not start" >&2; cat "$work/ws-peer.err" >&2; return 1; }
}
stop_ws_peer() {
  exec 7>&-
  stop_pid "$ws_echo_peer_pid"
  ws_echo_peer_pid=""
  rm -f "$work/ws-peer.in"
}
ws_echo() {  # server url serving-pid
  local server="$1" url="$2" pid="$3" hz before after out echoes seconds name bytes connections shape
  hz=$(getconf CLK_TCK)
  for _ in $(seq "$runs"); do
    for shape in "ws_echo_64B_c1 64 1" "ws_echo_64KiB_c1 65536 1" "ws_echo_64KiB_c50 65536 50"; do
      read -r name bytes connections <<< "$shape"
      before=$(cpu_ticks "$pid")
      out=$(load timeout 60 node "$here/ws_echo.js" client "$url" "$bytes" "$connections" 10 2>&1) || true
      after=$(cpu_ticks "$pid")
      echoes=$(echo "$out" | awk '/^MESSAGES/ { print $2 }')
      seconds=$(echo "$out" | awk '/^MESSAGES/ { print $4 }')
      if [ -z "$echoes" ] || [ "$echoes" -le 0 ]; then
        echo "  $name $server: no echoes ($out)" >&2
        continue
      fi
      record "$name" "$server" rps "$(awk -v n="$echoes" -v s="$seconds" 'BEGIN { printf "%.1f", n / s }')"
      record "$name" "$server" cpuUsPerRequest "$(awk -v t=$((after - before)) -v hz="$hz" -v n="$echoes" \
        'BEGIN { printf "%.2f", t * 1000000 / hz / n }')"
      echo "  $name $server: $echoes echoes in $seconds s, $((after - before)) ticks" >&2
    done
  done
}

# curl's upload speed in bytes/s
upload_multipart() {  # port file [expect-default]
  local expect=(-H 'Expect:')
  [ "${3:-}" = default ] && expect=()
  load timeout 120 curl -sS "${expect[@]}" -F "f=@$2;type=application/octet-stream" -o /dev/null \
    -w '%{speed_upload}\n' "http://127.0.0.1:$1/upload"
}
upload_put() {  # port file name
  load timeout 120 curl -sS -T "$2" -o /dev/null -w '%{speed_upload}\n' "http://127.0.0.1:$1/dav/$3"
}
concurrent8() {  # kind port file -> aggregate bytes/s
  local start end n=0 cpids=()
  start=$(date +%s.%N)
  for i in 1 2 3 4 5 6 7 8; do
    if [ "$1" = ry ]; then
      load timeout 120 curl -sS -H 'Expect:' -F "f=@$3" -o /dev/null "http://127.0.0.1:$2/upload" &
    else
      load timeout 120 curl -sS -T "$3" -o /dev/null "http://127.0.0.1:$2/dav/c$i.bin" &
    fi
    cpids+=($!)
  done
  for p in "${cpids[@]}"; do wait "$p" && n=$((n + 1)); done
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v n="$n" -v b="$(stat -c %s "$3")" 'BEGIN { printf "%.0f\n", n * b / (e - s) }'
}

upload_scenarios() {  # server port
  local server="$1" port="$2" file="$work/64MiB.bin" small="$work/1MiB.bin"
  for i in 1 2 3 4 5; do
    if [ "$server" = ry ]; then
      record upload_64MiB "$server" bytesPerSec "$(upload_multipart "$port" "$file")"
      record upload_64MiB_expect "$server" bytesPerSec "$(upload_multipart "$port" "$file" default)"
    else
      record upload_64MiB "$server" bytesPerSec "$(upload_put "$port" "$file" "u$i.bin")"
    fi
  done
  for _ in $(seq "$runs"); do
    record upload_8x1MiB "$server" bytesPerSec "$(concurrent8 "$server" "$port" "$small")"
  done
  echo "  uploads $server done" >&2
}

# Peak RSS growth of a process while one streamed 512 MiB multipart upload runs.
upload_rss() {  # pid port
  local big="$work/512MiB.bin" base peak=0 cpid
  truncate -s 512M "$big"  # sparse: zeros, no disk for the source
  base=$(rss_kib "$1")
  load timeout 300 curl -sS -H 'Expect:' -F "f=@$big;type=application/octet-stream" -o /dev/null \
    "http://127.0.0.1:$2/upload" &
  cpid=$!
  while kill -0 "$cpid" 2>/dev/null; do
    local now; now=$(rss_kib "$1")
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.1
  done
  wait "$cpid" || true
  rm -f "$big"
  record upload_512MiB_rss ry growthKiB "$((peak - base))"
  echo "  512 MiB upload: RSS growth $((peak - base)) KiB" >&2
}

stats_field() {  # port field
  curl -s --max-time 5 "http://127.0.0.1:$1/stats" | $py -c "import json, sys; print(json.load(sys.stdin)['$2'])"
}

sse_run() {  # name streams rate line-bytes stall duration keepalive-ms
  local name="$1" streams="$2" rate="$3" line="$4" stall="$5" duration="$6" keepalive="${7:-15000}"
  local procs=4 out cpu0 cpu1 rss0 rss1 hz
  hz=$(getconf CLK_TCK)
  for _ in $(seq "$runs"); do
    start_ry --sse-rate "$rate" --sse-line-bytes "$line" --sse-keepalive-ms "$keepalive"
    rss0=$(rss_kib "$ry_pid")
    out="$work/sse.json"
    load timeout $((duration + 120)) $py "$here/sse_fanout.py" --port "$ry_port" --streams "$streams" \
      --procs "$procs" --duration "$duration" --stall "$stall" > "$out" &
    local fpid=$!
    # CPU and RSS over the measured window (the client ramps up first).
    sleep "$($py -c "print($streams / 5000 / $procs + 2.5)")"
    cpu0=$(cpu_ticks "$ry_pid")
    local t0; t0=$(date +%s.%N)
    sleep "$((duration - 3))"
    cpu1=$(cpu_ticks "$ry_pid")
    rss1=$(rss_kib "$ry_pid")
    local t1; t1=$(date +%s.%N)
    wait "$fpid" || true
    $py - "$out" "$name" "$streams" "$stall" "$cpu0" "$cpu1" "$t0" "$t1" "$hz" "$rss0" "$rss1" >> "$results" <<'PY'
import json, sys
path, name, streams, stall = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
cpu0, cpu1, t0, t1, hz, rss0, rss1 = map(float, sys.argv[5:12])
try:
    r = json.load(open(path))
except ValueError:
    r = {"errors": ["no result"]}
def out(metric, value):
    print("%s\try\t%s\t%s" % (name, metric, value))
out("p99Ms", r.get("p99Ms") if r.get("p99Ms") is not None else "nan")
out("p50Ms", r.get("p50Ms") if r.get("p50Ms") is not None else "nan")
out("streamsServed", r.get("streams", 0) - r.get("droppedLive", 0))
out("droppedLive", r.get("droppedLive", 0) + r.get("connectFailures", 0) + r.get("withoutHead", 0))
out("gaps", r.get("gaps", 0))
out("droppedStalled", r.get("droppedStalled", 0))
out("cpuCore", "%.4f" % ((cpu1 - cpu0) / hz / max(0.001, t1 - t0)))
out("rssPerStreamKiB", "%.2f" % ((rss1 - rss0) / max(1, streams)))
sys.stderr.write("  %s: p99 %s ms, served %s/%s, gaps %s, stalled dropped %s/%s, cpu %.3f core, rss %.1f KiB/stream %s\n" % (
    name, r.get("p99Ms"), r.get("streams", 0) - r.get("droppedLive", 0), streams - stall, r.get("gaps"),
    r.get("droppedStalled"), stall, (cpu1 - cpu0) / hz / max(0.001, t1 - t0), (rss1 - rss0) / max(1, streams),
    r.get("errors") or ""))
PY
    stop_ry
    record_refusal_lines "$name"
  done
}

idle_keepalive() {  # server port pid
  local base after hold
  base=$(rss_kib "$3")
  hold="$work/hold.py"
  cat > "$hold" <<'PY'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while not data.endswith(b"hello"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    held.append(s)
print("held", flush=True)
time.sleep(float(sys.argv[3]))
PY
  load timeout 60 $py "$hold" "$2" 1000 4 > "$work/hold.out" &
  local hpid=$!
  for _ in $(seq 200); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  after=$(rss_kib "$3")
  wait "$hpid" || true
  record idle_keepalive "$1" rssPerConnKiB "$(awk -v a="$after" -v b="$base" 'BEGIN { printf "%.2f", (a - b) / 1000 }')"
  echo "  idle keep-alive $1: $(( (after - base) )) KiB for 1000 connections" >&2
}

slow_loris() {  # scenario 7, bench server only (absolute bounds)
  for _ in $(seq "$runs"); do
    start_ry --sse-rate 0
    load timeout 40 $py "$root/tests/peers/slow_clients.py" --port "$ry_port" --pattern headers \
      --connections 1000 --interval-ms 500 --length 100000 --max-seconds 12 > "$work/slow.json" &
    local spid=$!
    sleep 1
    load timeout 30 wrk -t1 -c16 -d11s "http://127.0.0.1:$ry_port/small" > /dev/null &
    local wpid=$!
    load timeout 30 $py "$root/tests/peers/probe_client.py" --port "$ry_port" --duration 10 > "$work/probe.json"
    wait "$wpid" || true
    wait "$spid" || true
    $py - "$work/slow.json" "$work/probe.json" >> "$results" <<'PY'
import json, sys
slow = json.load(open(sys.argv[1]))
probe = json.load(open(sys.argv[2]))
records = slow if isinstance(slow, list) else slow.get("connections", slow.get("records", []))
closed = [r["at"] - r["first"] for r in records if r.get("at") is not None and r.get("first") is not None
          and r.get("status") in (408, "408")]
print("slowloris_1000\try\tprobeP99Ms\t%s" % (probe.get("p99") if probe.get("p99") is not None else "nan"))
print("slowloris_1000\try\tprobeFailures\t%s" % probe.get("failures", 0))
print("slowloris_1000\try\tclosed408\t%d" % len(closed))
print("slowloris_1000\try\tcloseMinS\t%.3f" % (min(closed) if closed else float("nan")))
print("slowloris_1000\try\tcloseMaxS\t%.3f" % (max(closed) if closed else float("nan")))
sys.stderr.write("  slow-loris: probe p99 %s ms, %d closed with 408 in %s..%s s\n" % (
    probe.get("p99"), len(closed), min(closed) if closed else "-", max(closed) if closed else "-"))
PY
    stop_ry
  done
}

# ---- run -------------------------------------------------------------------
# A failed step is reported and its figures stay missing; the others run.
step() { "$@" || echo "step failed: $*" >&2; }
echo "bench server: $server_bin; servers on core $server_core, load on cores $load_cores" >&2
if want 1 || want 2 || want 3 || want 4; then
  echo "nginx: small responses" >&2
  start_nginx; step small_scenarios nginx "$nginx_port"; stop_nginx
  echo "ry: small responses" >&2
  start_ry; step small_scenarios ry "$ry_port"; stop_ry; record_refusal_lines small_scenarios
fi
if want 5; then
  head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/64MiB.bin"
  head -c $((1024 * 1024)) /dev/urandom > "$work/1MiB.bin"
  echo "nginx: uploads" >&2
  start_nginx; step upload_scenarios nginx "$nginx_port"; stop_nginx
  echo "ry: uploads" >&2
  start_ry; step upload_scenarios ry "$ry_port"; step upload_rss "$ry_pid" "$ry_port"; stop_ry
  rm -f "$work/64MiB.bin" "$work/1MiB.bin"
fi
if want 6; then
  echo "ry: SSE fan-out" >&2
  step sse_run sse_1000x100 1000 100 160 0 10
  step sse_run sse_5000x20 5000 20 160 0 10
  # Idle at the launcher's own heartbeat (15 s: no keepalive falls in the
  # window), then the same streams with a keepalive every second, reported.
  step sse_run sse_10000_idle 10000 0 160 0 10 15000
  step sse_run sse_10000_keepalive1s 10000 0 160 0 10 1000
  # 4 KiB events so a stalled client passes its kernel send buffer (up to
  # tcp_wmem's 4 MiB) and the 1 MiB bound within the run; 200 streams, so
  # the load stays within one core's send rate. The same load without
  # stalls is the baseline.
  step sse_run sse_stalled_base 200 100 4096 0 20
  step sse_run sse_stalled_10 200 100 4096 10 20
fi
if want 7; then
  echo "ry: slow headers under load" >&2
  step slow_loris
fi
if want 9; then
  head -c $((1024 * 1024)) /dev/zero | tr '\0' x > "$work/mib.bin"
  chmod 0644 "$work/mib.bin"
  echo "1 MiB body from memory" >&2
  start_nginx; step body_mib nginx "$nginx_port" "$nginx_worker"; stop_nginx
  start_ry; step body_mib ry "$ry_port" "$ry_pid"; stop_ry
fi
if want 10; then
  echo "system calls per Connection: close request" >&2
  start_nginx; step close_syscalls nginx "$nginx_port" "$nginx_worker"; stop_nginx
  start_ry; step close_syscalls ry "$ry_port" "$ry_pid"; stop_ry
fi
if want 11; then
  if command -v node >/dev/null && [ -d "$root/tests/peers/node/node_modules/ws" ]; then
    echo "WebSocket echo" >&2
    if start_ws_peer; then
      step ws_echo node "ws://127.0.0.1:$ws_peer_port/ws" "$ws_echo_peer_pid"
    fi
    stop_ws_peer
    start_ry; step ws_echo ry "ws://127.0.0.1:$ry_port/ws" "$ry_pid"; stop_ry
  else
    echo "  WebSocket echo skipped: node or tests/peers/node/node_modules/ws missing" >&2
  fi
fi
if want 8; then
  echo "idle keep-alive connections" >&2
  start_nginx; step idle_keepalive nginx "$nginx_port" "$nginx_worker"; stop_nginx
  start_ry; step idle_keepalive ry "$ry_port" "$ry_pid"; stop_ry
fi

# ---- report ----------------------------------------------------------------
report="$root/bench/out/http-$stamp.json"
versions="$work/versions.txt"
{
  echo "wrk=$(wrk -v 2>&1 | head -1)"
  echo "nginx=$(nginx -v 2>&1 | head -1)"
  echo "h2load=$(h2load --version 2>&1 | head -1 || true)"
  echo "curl=$(curl --version | head -1)"
  echo "python=$($py --version 2>&1)"
} > "$versions"
noisy_file="$work/noisy.txt"
printf '%s\n' "${noisy_reasons[@]}" > "$noisy_file"
$py - "$results" "$report" "$versions" "$noisy_file" "$cores" "$(uname -r)" "$server_core" "$load_cores" <<'PY'
import json, math, statistics, sys
results, report, versions, noisy_file, cores, kernel, server_core, load_cores = sys.argv[1:9]
values = {}
for line in open(results):
    scenario, server, metric, value = line.rstrip("\n").split("\t")
    try:
        number = float(value)
    except ValueError:
        continue
    if not math.isnan(number):
        values.setdefault((scenario, server, metric), []).append(number)

def med(scenario, server, metric):
    v = values.get((scenario, server, metric))
    return statistics.median(v) if v else None

def ratio(a, b):
    return a / b if a is not None and b else None

rows = []
def row(name, ry, nginx, r, floor, goal, ok, goal_ok, detail):
    verdict = "n/a" if ok is None else ("pass" if ok else "FAIL")
    if ok and goal_ok:
        verdict = "goal"
    rows.append({"scenario": name, "ry": ry, "nginx": nginx, "ratio": r, "floor": floor, "goal": goal,
                 "verdict": verdict, "detail": detail})

def both(s, m):
    return med(s, "ry", m), med(s, "nginx", m)

# 1 keep-alive c64
ry, ng = both("keepalive_c64", "rps")
if ry is not None or ng is not None:
    r = ratio(ry, ng)
    p99r, p99n = both("keepalive_c64", "p99Ms")
    p99ok = p99r is not None and p99n is not None and p99r <= 3 * p99n + 1
    ok = None if r is None else (r >= 0.30 and p99ok)
    h2r, h2n = both("keepalive_c64", "h2loadRps")
    row("keepalive_c64", ry, ng, r, "0.30x throughput; p99 <= 3x nginx + 1 ms", "0.7x", ok, r is not None and r >= 0.7,
        {"p99MsRy": p99r, "p99MsNginx": p99n, "h2loadRpsRy": h2r, "h2loadRpsNginx": h2n,
         "h2loadRatio": ratio(h2r, h2n), "errorsRy": med("keepalive_c64", "ry", "errors")})
# 2 one connection
ry, ng = both("one_connection", "p50Ms")
if ry is not None or ng is not None:
    maxr = med("one_connection", "ry", "maxMs")
    r = ratio(ry, ng)
    ok = None if r is None else (r <= 4 and maxr is not None and maxr < 10)
    row("one_connection", ry, ng, r, "p50 <= 4x nginx; max < 10 ms", "p50 2x", ok, r is not None and r <= 2,
        {"metric": "p50Ms (ratio ry/nginx, lower is better)", "maxMsRy": maxr,
         "maxMsNginx": med("one_connection", "nginx", "maxMs"),
         "rpsRy": med("one_connection", "ry", "rps"), "rpsNginx": med("one_connection", "nginx", "rps")})
# 3, 4
for name, floor, goal in (("connection_close_c32", 0.30, 0.7), ("pipelined16_c64", 0.25, 0.6)):
    ry, ng = both(name, "rps")
    if ry is not None or ng is not None:
        r = ratio(ry, ng)
        row(name, ry, ng, r, "%.2fx" % floor, "%.1fx" % goal, None if r is None else r >= floor,
            r is not None and r >= goal,
            {"p99MsRy": med(name, "ry", "p99Ms"), "p99MsNginx": med(name, "nginx", "p99Ms"),
             "errorsRy": med(name, "ry", "errors"), "errorsNginx": med(name, "nginx", "errors")})
# 5 uploads
ry, ng = both("upload_64MiB", "bytesPerSec")
if ry is not None or ng is not None:
    r = ratio(ry, ng)
    rss = med("upload_512MiB_rss", "ry", "growthKiB")
    ok = None if r is None else (r >= 0.4 and rss is not None and rss < 16384)
    row("upload_64MiB", ry, ng, r, "0.4x nginx PUT; RSS growth < 16 MiB over 512 MiB", "0.9x", ok,
        r is not None and r >= 0.9,
        {"unit": "bytes/s", "expectDefaultRy": med("upload_64MiB_expect", "ry", "bytesPerSec"),
         "concurrent8x1MiBRy": med("upload_8x1MiB", "ry", "bytesPerSec"),
         "concurrent8x1MiBNginx": med("upload_8x1MiB", "nginx", "bytesPerSec"),
         "rssGrowthKiB512MiB": rss})
# 6 SSE (absolute bounds)
def sse(name, floor, check, goal_check=None, extra=None):
    p99 = med(name, "ry", "p99Ms")
    if p99 is None and med(name, "ry", "cpuCore") is None:
        return
    d = {m: med(name, "ry", m) for m in ("p99Ms", "p50Ms", "streamsServed", "droppedLive", "gaps",
                                         "droppedStalled", "cpuCore", "rssPerStreamKiB")}
    if extra:
        d.update(extra)
    ok = check(d)
    row(name, p99, None, None, floor, "", ok, goal_check(d) if goal_check else False, d)
lat = lambda d: d["p99Ms"] is not None and d["p99Ms"] < 50
sse("sse_1000x100", "p99 < 50 ms, no stream dropped, < 1 core",
    lambda d: lat(d) and d["droppedLive"] == 0 and d["cpuCore"] < 1.0)
sse("sse_5000x20", "goal row: p99 < 50 ms, no drop", lambda d: lat(d) and d["droppedLive"] == 0)
sse("sse_10000_idle", "< 20 KiB RSS per stream, < 5% core (goal < 8 KiB)",
    lambda d: d["rssPerStreamKiB"] < 20 and d["cpuCore"] < 0.05, lambda d: d["rssPerStreamKiB"] < 8)
sse("sse_10000_keepalive1s", "reported: one keepalive a second per stream (15x the launcher's rate)",
    lambda d: None)
base = med("sse_stalled_base", "ry", "p99Ms")
sse("sse_stalled_base", "baseline of the stalled row", lambda d: None)
sse("sse_stalled_10", "10 dropped past 1 MiB pending; others' p99 unchanged (<= 1.5x baseline + 5 ms)",
    lambda d: d["droppedStalled"] == 10 and d["droppedLive"] == 0 and base is not None and d["p99Ms"] is not None
    and d["p99Ms"] <= 1.5 * base + 5, extra={"baselineP99Ms": base})
# 7 slow-loris
p99 = med("slowloris_1000", "ry", "probeP99Ms")
if p99 is not None or med("slowloris_1000", "ry", "closed408") is not None:
    lo, hi = med("slowloris_1000", "ry", "closeMinS"), med("slowloris_1000", "ry", "closeMaxS")
    n = med("slowloris_1000", "ry", "closed408")
    ok = p99 is not None and p99 < 100 and lo is not None and hi is not None and lo >= 10.0 and hi <= 10.4
    row("slowloris_1000", p99, None, None, "probe p99 < 100 ms; closed 10-10.4 s after first byte", "", ok, False,
        {"closed408": n, "closeMinS": lo, "closeMaxS": hi,
         "probeFailures": med("slowloris_1000", "ry", "probeFailures")})
# 9 1 MiB body: rate at least 0.7x nginx's, CPU per request at most 2x
for name in ("body_1MiB_c4", "body_1MiB_c50"):
    ry, ng = both(name, "rps")
    if ry is None and ng is None:
        continue
    r = ratio(ry, ng)
    cr, cn = both(name, "cpuUsPerRequest")
    cpu = ratio(cr, cn)
    ok = None if r is None or cpu is None else (r >= 0.7 and cpu <= 2.0)
    row(name, ry, ng, r, "0.7x nginx req/s; CPU per request <= 2x nginx's", "0.8x", ok,
        r is not None and r >= 0.8, {"cpuUsPerRequestRy": cr, "cpuUsPerRequestNginx": cn, "cpuRatio": cpu})
# 10 system calls per Connection: close request (a count: load does not move it)
ry, ng = both("close_syscalls", "syscallsPerConnection")
if ry is not None:
    row("close_syscalls", ry, ng, ratio(ry, ng), "<= 8 system calls per connection", "", ry <= 8, False,
        {"unit": "system calls per connection"})
# 11 WebSocket echo against node's ws (the "nginx" column holds the node peer)
for name in ("ws_echo_64B_c1", "ws_echo_64KiB_c1", "ws_echo_64KiB_c50"):
    ry, peer = med(name, "ry", "rps"), med(name, "node", "rps")
    if ry is None and peer is None:
        continue
    r = ratio(ry, peer)
    cr, cn = med(name, "ry", "cpuUsPerRequest"), med(name, "node", "cpuUsPerRequest")
    row(name, ry, peer, r, ">= 1.0x node ws echoes/s", "", None if r is None else r >= 1.0, False,
        {"peer": "node ws", "cpuUsPerEchoRy": cr, "cpuUsPerEchoNode": cn, "cpuRatio": ratio(cr, cn)})
# 8 idle keep-alive
ry, ng = both("idle_keepalive", "rssPerConnKiB")
if ry is not None:
    row("idle_keepalive", ry, ng, ratio(ry, ng), "< 16 KiB RSS per connection", "", ry < 16, False,
        {"unit": "KiB per connection"})

noisy = [l for l in open(noisy_file).read().splitlines() if l]
doc = {
    "machine": {"cores": int(cores), "kernel": kernel, "serverCore": server_core, "loadCores": load_cores,
                "noisy": bool(noisy), "noisyReasons": noisy},
    "tools": dict(l.split("=", 1) for l in open(versions).read().splitlines() if "=" in l),
    "scenarios": rows,
    "raw": {"%s/%s/%s" % k: v for k, v in sorted(values.items())},
}
json.dump(doc, open(report, "w"), indent=2)

def fmt(v):
    if v is None:
        return "-"
    return "%.3g" % v if abs(v) < 1000 else "%.0f" % v
print("%-22s %12s %12s %8s  %-8s %s" % ("scenario", "ry", "nginx", "ratio", "verdict", "floor"))
for r in rows:
    print("%-22s %12s %12s %8s  %-8s %s" % (r["scenario"], fmt(r["ry"]), fmt(r["nginx"]), fmt(r["ratio"]),
                                            r["verdict"], r["floor"]))
if noisy:
    print("NOISY: " + "; ".join(noisy))
print("results: " + report)
PY
