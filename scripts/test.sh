#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: once in the
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer.
# Fails when either run fails. Each stage prints its wall-clock and CPU time,
# and the machine's core count and load average when it starts and ends (a
# slow stage on a busy machine reads differently from one on a quiet one);
# the benchmarks are built and run by scripts/bench.sh, not here.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

# CPU seconds of every finished child process so far: cpuMark records them
# (`times` must run in this shell; a subshell counts only its own children),
# cpuRead prints the recorded "user sys".
cpu_file="$(mktemp)"
trap 'rm -f "$cpu_file"' EXIT
cpuMark() { times >"$cpu_file"; }
cpuRead() {
  tail -1 "$cpu_file" | awk '{
    for (i = 1; i <= 2; i++) { m = $i; sub(/m.*/, "", m); s = $i; sub(/^[0-9]+m/, "", s); sub(/s$/, "", s); t[i] = m * 60 + s }
    print t[1], t[2] }'
}
# The cores this run may use and the load average over 1, 5 and 15 minutes.
machine() {
  echo "=== machine: $1: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
# stage <name> <command...>: runs the command and prints its times.
stage() {
  local name="$1"; shift
  local start=$SECONDS rc u0 s0 u1 s1
  machine "$name starts"
  cpuMark; read -r u0 s0 < <(cpuRead)
  "$@"; rc=$?
  cpuMark; read -r u1 s1 < <(cpuRead)
  machine "$name ends"
  awk -v n="$name" -v w="$((SECONDS - start))" -v u="$u0" -v U="$u1" -v s="$s0" -v S="$s1" -v rc="$rc" 'BEGIN {
    printf "=== time: %s: %dm%02ds wall, %.0f s user + %.0f s sys CPU%s\n", n, w / 60, w % 60, U - u, S - s, rc ? " (failed)" : "" }'
  return "$rc"
}

machine "test run starts"
stage "set-up" "$top/scripts/install-deps.sh" || exit 1

jobs="$(nproc)"
status=0
# Both trees build with clang (CC=clang CXX=clang++): it compiles the whole
# normal tree in about 17 % less CPU than g++ (975 against 1,182 CPU-s, test
# programs at -O0 and libraries at -O2 alike) and the unoptimised,
# instrumented one in well under g++'s time. A tree another compiler
# configured starts over.
compilers=(CC=clang CXX=clang++)
build() {
  local dir="$1"; shift
  local cxx=""
  for setting in "${compilers[@]}"; do
    case "$setting" in CXX=*) cxx="${setting#CXX=}" ;; esac
  done
  if [ -n "$cxx" ] && [ -f "$dir/CMakeCache.txt" ] &&
    ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$cxx\$" "$dir/CMakeCache.txt"; then
    echo "=== $dir: configured with another compiler, starting over"
    rm -rf "$dir"
  fi
  env "${compilers[@]}" cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs"
}
# Twice as many entries as cores: most entries spend their time waiting for
# child processes, sockets and timers (one entry per core kept two cores
# less than half busy in the normal build), and the few that must not share
# a core say so (RUN_SERIAL, RESOURCE_LOCK in their CMakeLists.txt).
# Temporary files and the tests' IPC folders go to a memory file system, as
# the programs' own IPC objects do (XDG_RUNTIME_DIR or /dev/shm): on the
# build disk their creation, locking and syncing cost system time and waited
# behind every other writer of that disk. The folder is open to every user
# as /tmp is: cases run their children as an unprivileged user there.
check() {
  local dir="$1" scratch
  scratch="$(mktemp -d /dev/shm/ry-tests-XXXXXX 2>/dev/null || mktemp -d)"
  chmod 1777 "$scratch"
  TMPDIR="$scratch" TEST_TMPDIR="$scratch" \
    ctest --test-dir "$dir" -j "$((2 * jobs))" --output-on-failure --timeout 300
  local rc=$?
  rm -rf "$scratch"
  # A suite's entry passes when some of its cases skipped beside passing
  # ones: those cases are named here, so a skip is never silent.
  local log="$dir/Testing/Temporary/LastTest.log"
  if [ -f "$log" ] && grep -q '^\[  SKIPPED \] [^0-9]' "$log"; then
    echo "=== $dir: skipped cases:"
    grep '^\[  SKIPPED \] [^0-9]' "$log" | grep -v ' ms)$' | sort -u
  fi
  return "$rc"
}
# Both build trees live on one disk; the free space after each stage tells a
# full disk apart from a failing build.
disk() { echo "=== disk: $(df -h --output=used,avail . | tail -1 | awk '{print $1 " used, " $2 " free"}')"; }
free_kb() { df --output=avail -k . | tail -1; }
release_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRY_BUILD_BENCH=OFF -DRY_LINE_TABLES_ONLY=ON)
sanitizer_options=(-DCMAKE_BUILD_TYPE=Debug -DRY_SANITIZE=ON -DRY_BUILD_BENCH=OFF -DRY_PRECOMPILED_HEADERS=ON)
sanitized() {
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" "$@"
}
# Both trees precompile the common standard headers of the libraries and the
# test programs' headers (cmake/RyTargets.cmake).
sanitizer_build() {
  sanitized stage "sanitizer build" build build/asan "${sanitizer_options[@]}"
}

disk
echo "=== build/release: configure, build, test"
# Line tables only in the normal build too: its tests read no more than the
# crash handler does, and the code is the same (see RY_LINE_TABLES_ONLY).
release_built=0
stage "release build" build build/release "${release_options[@]}" && release_built=1 || status=1
disk
# A source file over 1,000 lines holds more than one reason to change.
stage "file sizes" "$top/scripts/check-file-sizes.sh" || status=1
# Two libraries defining one strong symbol leave the choice to link order.
if [ "$release_built" = 1 ]; then
  stage "duplicate symbols" "$top/scripts/check-duplicate-symbols.sh" build/release || status=1
fi
# The normal tests leave about half of the cores idle (they wait on children,
# sockets and timers): the sanitizer tree builds in that idle time, at a lower
# priority so the tests keep their share, when the disk holds both trees
# (the normal tree about 1.5 GB, the sanitizer tree about 5 GB). Its log is
# printed once it ends.
sanitizer_log=""
sanitizer_pid=""
if [ "$release_built" = 1 ] && [ "$(free_kb)" -gt $((12 * 1024 * 1024)) ]; then
  sanitizer_log="$(mktemp)"
  echo "=== build/asan: building beside the normal tests (log follows them)"
  # Its own record of CPU times: `times` in the subshell counts its children only.
  (
    cpu_file="$(mktemp)"
    renice -n 10 -p "$BASHPID" >/dev/null
    sanitizer_build; rc=$?
    rm -f "$cpu_file"
    exit "$rc"
  ) >"$sanitizer_log" 2>&1 &
  sanitizer_pid=$!
fi
if [ "$release_built" = 1 ]; then
  stage "release tests" check build/release || status=1
fi
# A machine that only checks (CI) needs no release tree once its tests ran;
# dropping it leaves the disk to the sanitizer tree.
if [ "${RY_TEST_DROP_BUILDS:-0}" = 1 ]; then rm -rf build/release; disk; fi
echo "=== build/asan: configure, build, test"
sanitizer_built=0
if [ -n "$sanitizer_pid" ]; then
  wait "$sanitizer_pid" && sanitizer_built=1
  cat "$sanitizer_log"
  rm -f "$sanitizer_log"
else
  sanitizer_build && sanitizer_built=1
fi
if [ "$sanitizer_built" = 1 ]; then
  sanitized stage "sanitizer tests" check build/asan || status=1
else
  status=1
fi
disk
echo "=== time: total: $((SECONDS / 60))m$(printf '%02d' $((SECONDS % 60)))s wall"
if [ "$status" -ne 0 ]; then echo "=== FAILED"; else echo "=== all tests passed"; fi
exit "$status"
