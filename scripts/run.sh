#!/usr/bin/env bash
# Runs the main job: sets up the machine, builds the release tree (only the
# launcher and its sample unit) and starts the launcher on the sample
# manifest the build generates: one ticker unit, restarted when it crashes or
# leaves the registry, and the control API on 127.0.0.1:7777. Ctrl-C stops
# the launcher and its unit.
#
# The control API's bearer token comes from RY_LAUNCH_CONTROL_TOKEN; when it is
# unset a random one is made and printed once, so no fixed token ever guards
# the API. It prints the curl commands that read the state and follow the
# log stream. Extra arguments go to the launcher.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

"$top/scripts/install-deps.sh"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRY_BUILD_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target RyLaunch ry_launch_unit

launcher=build/release/tools/RyNode/RyLaunch
if [[ -z "${RY_LAUNCH_CONTROL_TOKEN:-}" ]]; then
  RY_LAUNCH_CONTROL_TOKEN="$(openssl rand -hex 16)"
  echo "control API token (this run only): $RY_LAUNCH_CONTROL_TOKEN"
fi
export RY_LAUNCH_CONTROL_TOKEN
echo "state:      curl -H \"Authorization: Bearer \$RY_LAUNCH_CONTROL_TOKEN\" http://127.0.0.1:7777/api/launch/state"
echo "log stream: curl -N -H \"Authorization: Bearer \$RY_LAUNCH_CONTROL_TOKEN\" http://127.0.0.1:7777/api/launch/logs/stream"
exec "$launcher/RyLaunch" --config_file="$launcher/launch.sample.json" "$@"
