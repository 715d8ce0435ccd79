#!/usr/bin/env bash
# The test command on a busy machine: runs scripts/test.sh (both build trees)
# while stress-ng keeps twice as many CPU workers busy as there are cores,
# then, with --repeat N, runs the suites that failed on busy machines before
# and the programs' suites (coordination service, launcher, bridge, agent)
# N more times in each tree, still under the load. Fails when any run fails.
# Not part of .ci/run: it takes several times as long.
#
#   scripts/test-under-load.sh [--repeat N] [--skip-full]
#
# --skip-full leaves out the full test command and only repeats the suites
# (in the trees already built).
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

repeat=0
full=1
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat="${2:-}"; shift 2 ;;
    --repeat=*) repeat="${1#--repeat=}"; shift ;;
    --skip-full) full=0; shift ;;
    *) echo "usage: $0 [--repeat N] [--skip-full]" >&2; exit 2 ;;
  esac
done
if ! [[ "$repeat" =~ ^[0-9]+$ ]]; then
  echo "error: --repeat needs a whole number, not \"$repeat\"" >&2
  exit 2
fi

"$top/scripts/install-deps.sh" --load || exit 1

# The entries that failed on busy machines before, and the programs' suites:
# the coordination service (HalvoCoordService*, CoordApiContract, CoordHub),
# the launcher (RyLaunchProgram), the bridge (McpBridgeEndToEnd) and the
# agent (its program suite runs in the ry_client_agent_tests.netns entry).
suites=(
  ry_mesh_offline_netns_tests HalvoVpnConsoleProgramX11Test RyPlainTextEditClipboardTest
  RySortFilterProxyModelTest 'RyHttpServerEndToEnd\.fairness' RyTopLevelXvfbTest
  RyLaunchControllerDeployTest ApiRequestLayerPeerTest
  HalvoCoordServiceProgramTest CoordApiContractTest CoordHubProgramTest
  RyLaunchProgramTest McpBridgeEndToEnd 'ry_client_agent_tests\.netns'
)
pattern="$(IFS='|'; echo "^(${suites[*]})")"

cores="$(nproc)"
workers=$((2 * cores))
echo "=== load: stress-ng --cpu $workers beside the tests ($cores cores)"
# Its own process group, so the trap ends the workers with it.
setsid stress-ng --cpu "$workers" --timeout 0 --quiet &
load_pid=$!
trap 'kill -TERM -- "-$load_pid" 2>/dev/null; wait "$load_pid" 2>/dev/null' EXIT

status=0
if [ "$full" = 1 ]; then
  "$top/scripts/test.sh" || status=1
fi
sanitized() {
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" "$@"
}
for dir in build/release build/asan; do
  [ "$repeat" -gt 0 ] || break
  if [ ! -f "$dir/CTestTestfile.cmake" ]; then
    echo "=== $dir: not built, its suites are not repeated"
    continue
  fi
  scratch="$(mktemp -d /dev/shm/ry-load-XXXXXX 2>/dev/null || mktemp -d)"
  chmod 1777 "$scratch"
  for ((round = 1; round <= repeat; round++)); do
    echo "=== $dir: the named suites, round $round of $repeat, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    TMPDIR="$scratch" TEST_TMPDIR="$scratch" sanitized \
      ctest --test-dir "$dir" -R "$pattern" -j "$((2 * cores))" --output-on-failure --timeout 900 || status=1
  done
  rm -rf "$scratch"
done
if [ "$status" -ne 0 ]; then echo "=== FAILED under load"; else echo "=== all tests passed under load"; fi
exit "$status"
