#!/usr/bin/env bash
# Checks that scripts/install-deps.sh waits for a package lock that another
# program holds, saying so once, and fails with one clear line when the lock
# stays taken. Needs root (it takes apt's and dpkg's locks itself, as apt
# does) and the packages installed already: the script then only reads the
# package lists (INSTALL_DEPS_ALWAYS=1).
#   tests/tools/install-deps-lock.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "$(id -u)" -eq 0 ] || { echo "install-deps-lock: needs root" >&2; exit 2; }

out=$(mktemp)
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -f "$out"
}
trap cleanup EXIT

# Takes apt's and dpkg's locks (fcntl write locks, as apt takes them) until
# killed; returns once they are held.
hold_lock() {
  local marker
  marker=$(mktemp -u)
  python3 -c '
import fcntl, sys, time
files = [open(p, "a") for p in ("/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock")]
for f in files:
    fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[1], "w").close()
time.sleep(600)' "$marker" &
  holder=$!
  for _ in $(seq 120); do
    [ -e "$marker" ] && break
    sleep 0.5
  done
  rm -f "$marker"
}
release_lock() {
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  holder=
}
# Waits up to 120 s for the script's waiting line in $out.
await_waiting_line() {
  for _ in $(seq 240); do
    grep -q 'waiting for it' "$out" && return 0
    sleep 0.5
  done
  return 1
}

failed=0
# 1. The lock is released while the script waits: it says so once and succeeds.
hold_lock
INSTALL_DEPS_ALWAYS=1 bash scripts/install-deps.sh >"$out" 2>&1 &
script=$!
if await_waiting_line; then sleep 3; fi
release_lock
status=0
wait "$script" || status=$?
waits=$(grep -c 'waiting for it' "$out" || true)
if [ "$status" -ne 0 ] || [ "$waits" -ne 1 ]; then
  echo "FAIL: a lock released during the wait: status $status, $waits waiting lines"
  cat "$out"
  failed=1
else
  echo "ok: a lock released during the wait: one waiting line, then success"
fi

# 2. The lock stays taken past the wait: exit 1 with one clear line.
hold_lock
status=0
INSTALL_DEPS_ALWAYS=1 INSTALL_DEPS_LOCK_WAIT=3 bash scripts/install-deps.sh >"$out" 2>&1 || status=$?
release_lock
if [ "$status" -ne 1 ] || ! grep -q 'held the package lock for 3 s' "$out" || grep -q 'Could not get lock' "$out"; then
  echo "FAIL: a lock kept past the wait: status $status"
  cat "$out"
  failed=1
else
  echo "ok: a lock kept past the wait ends with: $(tail -1 "$out")"
fi
exit "$failed"
