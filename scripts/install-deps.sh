#!/usr/bin/env bash
# Installs the Debian packages of scripts/deps.txt that are missing, then
# tries those of scripts/deps-optional.txt one by one, reporting a failure.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0

missingFrom() {
  local pkg
  while read -r pkg; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
  done < <(grep -Ev '^\s*(#|$)' "$1")
}

mapfile -t missing < <(missingFrom "$here/deps.txt")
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

# The node WebSocket peers (tests/peers/node): the npm packages of its lock file.
node_peers="$here/../tests/peers/node"
if command -v npm >/dev/null 2>&1 && [ -f "$node_peers/package-lock.json" ]; then
  (cd "$node_peers" && npm ci --no-audit --no-fund -q) \
    || echo "install-deps: npm ci in tests/peers/node failed; the node peer tests skip" >&2
fi
