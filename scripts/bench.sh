#!/usr/bin/env bash
# Builds the Google Benchmark programs (bench/) in build/bench and runs each
# one; the test command (scripts/test.sh) builds none of them. Arguments go to
# every benchmark program, for example --benchmark_filter=Tcp or
# --benchmark_min_time=0.1s. The HTTP comparison against other servers is
# bench/http/run_http_bench.sh, run by hand.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
"$top/scripts/install-deps.sh" --bench || exit 1
dir="${RY_BENCH_BUILD_DIR:-build/bench}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRY_BUILD_BENCH=ON -DRY_BUILD_TESTS=OFF
cmake --build "$dir" -j "$(nproc)"
status=0
while IFS= read -r program; do
  echo "=== $program"
  "$program" "$@" || { echo "=== $program failed"; status=1; }
done < <(find "$dir/bench" -type f -executable -name '*_bench' | sort)
exit "$status"
