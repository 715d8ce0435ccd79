#!/usr/bin/env bash
# run.sh as a user after a start as root: stop, status and start see that
# they cannot reach root's state folder, say so and exit 1 (not "logs stay
# in ..." and 0). A copy of the script runs in a scratch checkout whose
# build/run/ is root's, as a root start leaves it; the user is nobody.
set -euo pipefail
script="$1"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root to make a root-owned state folder and to run as nobody"
  exit 0
fi
scratch="$(mktemp -d "${TMPDIR:-/tmp}/ry-runsh-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir -p "$scratch/scripts" "$scratch/build/run"
cp "$script" "$scratch/scripts/run.sh"
chmod 755 "$scratch/scripts/run.sh"
chmod 700 "$scratch/build/run"
echo "service 1 /bin/false" >"$scratch/build/run/pids"
failures=0
for command in stop status start; do
  set +e
  output="$(cd / && RY_RUN_SKIP_DEPS=1 setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$scratch/scripts/run.sh" "$command" 2>&1)"
  code=$?
  set -e
  expected="run.sh: the demo was started by root: run sudo ./scripts/run.sh $command"
  if [ "$code" -ne 1 ] || [ "$output" != "$expected" ]; then
    echo "FAIL: run.sh $command as a user exited $code with:"
    echo "$output"
    echo "expected exit 1 with: $expected"
    failures=1
  fi
done
[ -f "$scratch/build/run/pids" ] || { echo "FAIL: root's state was removed"; failures=1; }
exit "$failures"
