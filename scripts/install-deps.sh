#!/usr/bin/env bash
# Installs the Debian packages of scripts/deps.txt (with --bench, also those of
# scripts/deps-bench.txt; with --load, those of scripts/deps-load.txt) that
# are missing, then
# tries those of scripts/deps-optional.txt one by one, reporting a failure,
# and installs the npm packages of the node test peers (not with --programs:
# the programs themselves need none of them).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0

# A package counts as present when it, or an installed package that provides
# it, is installed: a nodejs from another repository provides npm and
# conflicts with the Debian npm package, which must then not be installed.
installedOrProvided() {
  dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Provides}\n' 2>/dev/null \
    | awk -F'\t' '$1 ~ /^ii/ { print $2; n = split($3, p, ","); for (i = 1; i <= n; i++) { sub(/^ +/, "", p[i]); sub(/ .*/, "", p[i]); print p[i] } }' \
    | sort -u
}
missingFrom() {
  grep -Ehv '^\s*(#|$)' "$@" | sort -u | comm -23 - <(installedOrProvided)
}

lists=("$here/deps.txt")
node_peers_wanted=1
for option in "$@"; do
  case "$option" in
    # The benchmark programs compare against other libraries, headers only.
    --bench) lists+=("$here/deps-bench.txt") ;;
    --programs) node_peers_wanted=0 ;;
    # scripts/test-under-load.sh: the load it runs beside the tests.
    --load) lists+=("$here/deps-load.txt") ;;
    *) echo "install-deps: unknown option $option (--bench, --load, --programs)" >&2; exit 2 ;;
  esac
done
mapfile -t missing < <(missingFrom "${lists[@]}")
if ((${#missing[@]})); then
  $sudo apt-get update -q
  updated=1
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

mapfile -t optional < <(missingFrom "$here/deps-optional.txt")
for pkg in "${optional[@]}"; do
  if ((updated == 0)); then
    $sudo apt-get update -q || true
    updated=1
  fi
  $sudo apt-get install -y -q --no-install-recommends "$pkg" \
    || echo "install-deps: optional package $pkg could not be installed; its tests use their fallback" >&2
done

# The node WebSocket peers (tests/peers/node): the npm packages of its lock
# file, from the npm registry. Without them the node peer tests skip, and
# fail under RY_TEST_STRICT=1 (CI), so a failure here stops CI at once.
node_peers="$here/../tests/peers/node"
if ((node_peers_wanted)) && [ -f "$node_peers/package-lock.json" ]; then
  node_error=""
  npm_log="$(mktemp)"
  if ! command -v npm >/dev/null 2>&1; then
    node_error="npm is not installed (it is in scripts/deps.txt)"
  elif ! (cd "$node_peers" && npm ci --no-audit --no-fund -q 2>&1 | tee "$npm_log"; exit "${PIPESTATUS[0]}"); then
    if grep -q 'EACCES' "$npm_log"; then
      # A run as root leaves node_modules to root; npm then cannot replace it.
      owner="$(stat -c %U "$node_peers/node_modules" 2>/dev/null || echo another user)"
      node_error="npm ci in tests/peers/node failed with EACCES: permission denied (node_modules belongs to $owner; sudo chown -R $(id -un) tests/peers/node/node_modules, or run as $owner)"
    else
      node_error="npm ci in tests/peers/node failed (npm's error is above: no way to the npm registry, or a proxy's CA not given in NODE_EXTRA_CA_CERTS)"
    fi
  fi
  rm -f "$npm_log"
  # Run as root in a user's checkout, the packages go back to that user, whose
  # next npm ci must replace them.
  owner_uid="$(stat -c %u "$here/..")"
  if [ "$(id -u)" -eq 0 ] && [ "$owner_uid" -ne 0 ] && [ -d "$node_peers/node_modules" ]; then
    chown -R "$owner_uid:$(stat -c %g "$here/..")" "$node_peers/node_modules"
  fi
  if [ -n "$node_error" ]; then
    if [ "${RY_TEST_STRICT:-0}" = 1 ]; then
      echo "install-deps: ERROR: $node_error; the node peer tests (WebSocket, MCP) cannot run" >&2
      exit 1
    fi
    echo "install-deps: WARNING: $node_error; the node peer tests (WebSocket, MCP) will skip" >&2
  fi
fi
