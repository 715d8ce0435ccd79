#!/usr/bin/env bash
# Builds rich_text_fuzz with clang in build-fuzz, replays the seeds once,
# then fuzzes for ${1:-60} seconds into a fresh corpus under ${TMPDIR:-/tmp}
# (never inside the repository). Exits non-zero on a finding and prints the
# crash file's path; exits 77 when clang is missing.
set -euo pipefail

seconds="${1:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../../../.." && pwd)"

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "rich_text_fuzz: clang is not installed; libFuzzer needs it" >&2
  exit 77
fi

build="$root/build-fuzz"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DRY_FUZZ=ON -DRY_BUILD_BENCH=OFF -DRY_PRECOMPILED_HEADERS=OFF -DRY_PRECOMPILED_TEST_HEADERS=OFF "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined >/dev/null
ninja -C "$build" -j"${RY_FUZZ_JOBS:-3}" rich_text_fuzz

fuzzer="$build/tests/core/gui/text/rich_text_fuzz"
work="$(mktemp -d "${TMPDIR:-/tmp}/rich_text_fuzz.XXXXXX")"
corpus="$work/corpus"
mkdir -p "$corpus"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

report_crash() {
  local found
  found="$(ls -1 "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null | head -n 1 || true)"
  echo "rich_text_fuzz: finding${found:+ saved in $found}" >&2
}

if ! "$fuzzer" -runs=0 -artifact_prefix="$work/" "$here/seeds"; then
  report_crash
  exit 1
fi
echo "rich_text_fuzz: seeds replayed cleanly"

if ! "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$corpus" "$here/seeds"; then
  report_crash
  exit 1
fi
echo "rich_text_fuzz: no finding in ${seconds} s; corpus of $(find "$corpus" -type f | wc -l) inputs in $corpus"
