#!/usr/bin/env bash
# Runs nginx_reference.sh, then the HTTP benchmark binaries given as
# arguments (default: the parser benchmark of build/release) with the
# reference figures in the environment, five repetitions per case, and prints
# the medians with their x_nginx ratios.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../../../.." && pwd)"
binaries=("$@")
[ "${#binaries[@]}" -gt 0 ] || binaries=("$top/build/release/bench/core/io/http/ry_http_bench")
while IFS= read -r line; do export "${line?}"; done < <("$here/nginx_reference.sh")
echo "nginx: $RY_NGINX_NS_PER_REQUEST ns per request, $RY_NGINX_PUT_BYTES_PER_SEC bytes/s PUT"
for binary in "${binaries[@]}"; do
  "$binary" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_display_aggregates_only=true | grep -E "median|Benchmark|----"
done
