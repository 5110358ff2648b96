#!/usr/bin/env bash
# scripts/firebird-server.sh and the port it is given: KUVO_FB_PORT taken by
# another program ends the start (exit 1, naming the port) and starts no
# server; a free KUVO_FB_PORT is the one the server listens on.
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
holder=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null
  bash "$repo/scripts/firebird-server.sh" stop "$work/fb" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Another program listens on a port: a python one that prints it.
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); print(s.getsockname()[1]); sys.stdout.flush(); time.sleep(120)' \
  >"$work/holder" &
holder=$!
for _ in $(seq 1 100); do [ -s "$work/holder" ] && break; sleep 0.05; done
taken="$(cat "$work/holder")"
[ -n "$taken" ] || fail "no port held"

out="$(KUVO_FB_PORT="$taken" bash "$repo/scripts/firebird-server.sh" start "$work/fb" 2>&1)"
code=$?
[ "$code" -eq 1 ] || fail "a taken KUVO_FB_PORT $taken: exit code $code, not 1 ($out)"
case "$out" in *"port $taken is taken"*) ;; *) fail "the refusal names the port: $out" ;; esac
status="$(bash "$repo/scripts/firebird-server.sh" status "$work/fb" 2>&1)" && fail "a server runs: $status"

kill "$holder"; wait "$holder" 2>/dev/null; holder=""
out="$(KUVO_FB_PORT="$taken" bash "$repo/scripts/firebird-server.sh" start "$work/fb" 2>&1)" ||
  fail "a free KUVO_FB_PORT $taken: $out"
[ "$(echo "$out" | tail -n 1)" = "$taken" ] || fail "the server's port is $taken: $out"
echo OK
