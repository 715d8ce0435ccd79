#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: once in the
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer.
# Fails when either run fails.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
"$top/scripts/install-deps.sh" || exit 1

jobs="$(nproc)"
status=0
run_suite() {
  local dir="$1"; shift
  echo "=== $dir: configure, build, test"
  cmake -S . -B "$dir" -G Ninja "$@" || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 || return 1
}
# Both build trees live on one disk; the free space after each stage tells a
# full disk apart from a failing build.
disk() { echo "=== disk: $(df -h --output=used,avail . | tail -1 | awk '{print $1 " used, " $2 " free"}')"; }
disk
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
disk
# A machine that only checks (CI) needs no release tree once its tests ran;
# dropping it halves the disk the sanitizer build has to find.
if [ "${RY_TEST_DROP_BUILDS:-0}" = 1 ]; then rm -rf build/release; disk; fi
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DRY_SANITIZE=ON -DRY_BUILD_BENCH=OFF || status=1
disk
if [ "$status" -ne 0 ]; then echo "=== FAILED"; else echo "=== all tests passed"; fi
exit "$status"
