#!/usr/bin/env bash
# Measures the reference figures the HTTP benchmarks compare against: nginx's
# time per keep-alive request on a tiny response (median of three wrk runs)
# and its PUT upload rate to disk (median of three 64 MiB curl uploads).
# Prints two lines: RY_NGINX_NS_PER_REQUEST=<ns> and
# RY_NGINX_PUT_BYTES_PER_SEC=<bytes/s>. Loopback only.
set -euo pipefail

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
if [ "${#need[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}" >/dev/null
fi

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=18471
mkdir -p "$work/dav" "$work/tmp"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  client_max_body_size 1g;
  server {
    listen 127.0.0.1:$port;
    location = /small { return 200 "hello"; }
    location /dav/ { root $work; dav_methods PUT; create_full_put_path on; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pid=$!
for _ in $(seq 50); do curl -s "http://127.0.0.1:$port/small" >/dev/null && break; sleep 0.1; done

median() { sort -g | sed -n 2p; }

ns=$(for _ in 1 2 3; do
  wrk -t2 -c64 -d10s "http://127.0.0.1:$port/small" | awk '/Requests\/sec/ { printf "%.1f\n", 1e9 / $2 }'
done | median)

head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/upload.bin"
rate=$(for i in 1 2 3; do
  curl -s -o /dev/null -w '%{speed_upload}\n' -T "$work/upload.bin" "http://127.0.0.1:$port/dav/u$i.bin"
done | median)

echo "RY_NGINX_NS_PER_REQUEST=$ns"
echo "RY_NGINX_PUT_BYTES_PER_SEC=$rate"
