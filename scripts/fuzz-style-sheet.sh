#!/usr/bin/env bash
# Builds the style-sheet parser's libFuzzer target with clang in build-fuzz
# and runs it over its seeds.
#
#   scripts/fuzz-style-sheet.sh [runs]     (default 100000 inputs)
#
# Exits non-zero when the fuzzer finds a crash; libFuzzer then names the
# crashing input (crash-<sha1>) in its output, written to build-fuzz/style-fuzz.
set -euo pipefail

runs="${1:-100000}"
case "$runs" in
  ''|*[!0-9]*) echo "usage: $0 [runs]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz-style-sheet: clang++ is not installed" >&2
  exit 2
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRY_FUZZ=ON -DRY_BUILD_BENCH=OFF -DRY_PRECOMPILED_HEADERS=OFF -DRY_PRECOMPILED_TEST_HEADERS=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined >/dev/null
ninja -C "$build" -j"${RY_FUZZ_JOBS:-3}" style_sheet_fuzz

# The fuzzer adds what it finds to a working corpus; the seeds stay as they are.
work="$build/style-fuzz"
mkdir -p "$work/corpus"
cd "$work"
exec "$build/tests/core/gui/fuzz/style_sheet_fuzz" -runs="$runs" -max_len=4096 -timeout=10 \
  "$work/corpus" "$root/tests/core/gui/fuzz/seeds"
