#!/usr/bin/env bash
# Fails when a strong symbol is defined in two of the project's static
# libraries: a program linking both gets whichever archive the linker reads
# first, so two definitions of one name are a wrong answer waiting for a
# change of link order. Weak definitions (inline functions, templates,
# vtables and type info of inline classes: nm types W, V and the GNU unique
# u) are excluded; the linker folds those by design.
#
# Usage: scripts/check-duplicate-symbols.sh [build-dir]   (default build/release)
# Reads every lib*.a under the build directory except the test frameworks
# the build fetches (gtest, gmock, benchmark).
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$top/build/release}"
if [ ! -d "$dir" ]; then
  echo "check-duplicate-symbols: no build directory $dir" >&2
  exit 2
fi

archives=()
while IFS= read -r archive; do
  case "$(basename "$archive")" in
    libgtest*.a | libgmock*.a | libbenchmark*.a) continue ;;
  esac
  archives+=("$archive")
done < <(find "$dir" -name 'lib*.a' -type f -not -path '*/_deps/*' | sort)
if [ "${#archives[@]}" -eq 0 ]; then
  echo "check-duplicate-symbols: no static library under $dir" >&2
  exit 2
fi

# One line per (symbol, archive): uppercase types other than U, W and V are
# strong global definitions (text, data, read-only, bss, small data).
listing="$(mktemp)"
trap 'rm -f "$listing"' EXIT
for archive in "${archives[@]}"; do
  name="${archive#"$dir"/}"
  nm --defined-only --extern-only --format=posix "$archive" 2>/dev/null |
    awk -v lib="$name" 'NF >= 2 && $2 ~ /^[TDBRSG]$/ { print $1 "\t" lib }'
done | sort -u >"$listing"

duplicates="$(awk -F'\t' '
  $1 == last { libs = libs ", " $2; count++; next }
  { if (count > 1) print last "\t" libs; last = $1; libs = $2; count = 1 }
  END { if (count > 1) print last "\t" libs }' "$listing")"
if [ -n "$duplicates" ]; then
  echo "check-duplicate-symbols: strong symbols defined in more than one static library:"
  while IFS=$'\t' read -r symbol libs; do
    printf '  %s (%s)\n    in %s\n' "$(c++filt "$symbol")" "$symbol" "$libs"
  done <<<"$duplicates"
  exit 1
fi
echo "check-duplicate-symbols: ${#archives[@]} static libraries, no strong symbol defined twice"
