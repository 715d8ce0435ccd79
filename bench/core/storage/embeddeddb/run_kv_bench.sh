#!/usr/bin/env bash
# Our embedded store beside LevelDB and RocksDB on this machine, in one run:
# ry_kv_compare drives the three stores through db_bench's workloads (each
# RUNS times per store, medians compared), then db_bench itself runs with the
# matching flags, for the figures a user would look up.
#
# Usage: run_kv_bench.sh [--program PATH] [--runs N] [--ops N] [--workloads LIST]
#   --program    the built ry_kv_compare (default: the first under build*/)
#   --runs       repetitions per workload and store (default 3)
#   --ops        operations per workload (default 1000000)
#   --workloads  ry_kv_compare's list (default all)
#
# Writes bench/out/kv-<UTC time>.json (ry_kv_compare's report with the
# db_bench lines and the run's conditions added) and prints the ratio table.
# Builds nothing; removes its folders and stops only the processes it
# started, by pid.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
program=""
runs=3
ops=1000000
workloads=""
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --ops) ops="$2"; shift 2 ;;
    --workloads) workloads="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
for number in "$runs" "$ops"; do
  case "$number" in '' | *[!0-9]*) echo "--runs and --ops take counts" >&2; exit 2 ;; esac
done

# ---- tools ----------------------------------------------------------------
need=()
[ -e /usr/include/leveldb/db.h ] || need+=(libleveldb-dev)
[ -e /usr/include/rocksdb/db.h ] || need+=(librocksdb-dev)
command -v db_bench >/dev/null || need+=(rocksdb-tools)
if [ "${#need[@]}" -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null ||
    echo "apt-get install ${need[*]} failed; continuing with what is there" >&2
fi
if [ -z "$program" ]; then
  for candidate in "$root"/build*/bench/core/storage/embeddeddb/ry_kv_compare \
    "$root"/build*/*/bench/core/storage/embeddeddb/ry_kv_compare; do
    if [ -x "$candidate" ]; then program="$candidate"; break; fi
  done
fi
[ -x "$program" ] || {
  echo "ry_kv_compare not found: install libleveldb-dev and librocksdb-dev, configure and build it, or pass --program" >&2
  exit 2
}

# ---- work folder and room -----------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/ry_kv_bench_XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The space-amplification workload holds up to eleven times its 256 MiB
# live set before a store collects it.
needed_kib=$((11 * 256 * 1024 + 512 * 1024))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$needed_kib" ]; then
  echo "refusing: $work has $((free_kib / 1024)) MiB free, the space-amplification workload needs $((needed_kib / 1024)) MiB" >&2
  exit 2
fi

# ---- cores and load ----------------------------------------------------------
# The highest-numbered core this script may use (run it under taskset to
# keep it off cores that other work needs).
cores=$(nproc)
pin=()
allowed=$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)
last_core=${allowed##*[,-]}
if [ "$cores" -ge 2 ] && [ -n "$last_core" ]; then pin=(taskset -c "$last_core"); fi
noisy=()
load1=$(cut -d' ' -f1 /proc/loadavg)
if awk -v l="$load1" 'BEGIN { exit !(l > 1.0) }'; then
  noisy+=("load average $load1 at the start")
fi

# ---- the comparison ------------------------------------------------------------
stamp=$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$root/bench/out"
out="$root/bench/out/kv-$stamp.json"
compare_json="$work/compare.json"
args=(--db-root "$work" --ops "$ops" --runs "$runs" --json "$compare_json")
[ -n "$workloads" ] && args+=(--workloads "$workloads")
echo "ry_kv_compare ${args[*]} (pinned: ${pin[*]:-no})" >&2
"${pin[@]}" "$program" "${args[@]}" &
pids+=($!)
wait "${pids[-1]}"
pids=()

# ---- db_bench, the peers' own figures --------------------------------------------
dbb_lines="$work/db_bench.txt"
: >"$dbb_lines"
if command -v db_bench >/dev/null; then
  dbb_folder="$(mktemp -d "$work/db_bench_XXXXXX")"
  "${pin[@]}" db_bench --benchmarks=fillseq,fillrandom,overwrite,readrandom,readseq --num="$ops" --key_size=16 \
    --value_size=100 --compression_type=none --write_buffer_size=67108864 --bloom_bits=10 \
    --cache_size=536870912 --sync=0 --db="$dbb_folder" >"$work/db_bench.out" 2>&1 &
  pids+=($!)
  if wait "${pids[-1]}"; then
    grep -E '^(fillseq|fillrandom|overwrite|readrandom|readseq) ' "$work/db_bench.out" >"$dbb_lines" || true
  else
    echo "db_bench failed; its figures are left out" >&2
  fi
  pids=()
  rm -rf "$dbb_folder"
else
  echo "db_bench missing (rocksdb-tools); its figures are left out" >&2
fi
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

/usr/bin/python3 - "$compare_json" "$dbb_lines" "$out" "$load1" "$load_end" "${noisy[*]:-}" <<'PY'
import json, sys
compare, dbb, out, load_start, load_end, noisy = sys.argv[1:7]
with open(compare) as f:
    report = json.load(f)
report["db_bench"] = [line.strip() for line in open(dbb) if line.strip()]
report["load_average_start"] = load_start
report["load_average_end"] = load_end
report["noisy"] = noisy or None
with open(out, "w") as f:
    json.dump(report, f, indent=1)
print()
print("%-40s %9s %9s  %s" % ("measure (ratio: ours over the peer)", "leveldb", "rocksdb", "goal"))
for m in report["measures"]:
    def r(v):
        return "-" if v is None else "%.3g" % v
    goal = (m["goal"] + " " + m["verdict"]) if m["goal"] else ""
    print("%-40s %9s %9s  %s" % (m["name"] + " (" + m["unit"] + ")", r(m["ratio_leveldb"]), r(m["ratio_rocksdb"]), goal))
for line in report["db_bench"]:
    print("db_bench " + line)
print("load average %s at the start, %s at the end%s" % (load_start, load_end, "; NOISY: " + noisy if noisy else ""))
print("results: " + out)
PY
