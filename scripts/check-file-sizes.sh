#!/usr/bin/env bash
# Fails when a source file of the project is over 1,000 lines: past that a
# file holds a second class or a second reason to change, and a reader can no
# longer take it in at one sitting. Looks at the C and C++ sources and headers
# git tracks under src/, client/, server/, tools/, tests/ and bench/.
#
# Usage: scripts/check-file-sizes.sh [limit]   (default 1000)
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
limit="${1:-1000}"

# One wc for all files (a process per file took 20 s on the CI machine);
# its own "total" line is left out.
mapfile -t over < <(
  git ls-files -z -- 'src/*' 'client/*' 'server/*' 'tools/*' 'tests/*' 'bench/*' |
    grep -zE '\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inl)$' |
    xargs -0 -r wc -l |
    awk -v limit="$limit" '$2 != "total" && $1 > limit { printf "%6d  %s\n", $1, $2 }'
)

if [ "${#over[@]}" -gt 0 ]; then
  echo "check-file-sizes: source files over $limit lines:"
  printf '%s\n' "${over[@]}" | sort -rn
  exit 1
fi
echo "check-file-sizes: no source file over $limit lines"
