#!/usr/bin/env bash
# One client address's idle CORBA connections against everyone else: the
# program runs with a low descriptor limit (FD_LIMIT, 3000); 127.0.0.2 opens
# up to HOLD (3100) idle connections to the CORBA port and holds them for
# HOLD_SECS (40) seconds. Meanwhile one SOAP Connect and one CORBA client
# (the test client: CreateInstance, then OnMessage) from 127.0.0.1 must be
# served, each bounded by 30 s. Reports how many connections the holder
# kept, the program's threads and descriptors during the hold, the two
# clients' results and times, and the threads 15 and 30 s after the holder
# closed its connections. All on loopback, every client bounded in count and
# time.
#
# usage: KUVOPORT=<program> [CORBA_CLIENT=<corba_test_client>] bench/corba_share.sh
#        (KUVOPORT unset: a Release build into BUILD_DIR, default
#        build-corba-rel; the figures: bench/results/endpoint-memory.md)
# env:   FD_LIMIT, HOLD, HOLD_SECS, EXTRA_CONF (settings lines for the run)
set -euo pipefail
cd "$(dirname "$0")/.."
fd_limit=${FD_LIMIT:-3000}
hold_n=${HOLD:-3100}
hold_secs=${HOLD_SECS:-40}
extra_conf=${EXTRA_CONF:-}
client=${CORBA_CLIENT:-build/test/tests/server/corba/corba_test_client}
py=/usr/bin/python3
[ -x "$py" ] || py=python3

. bench/loopback.sh
bench_program "${BUILD_DIR:-build-corba-rel}"
[ -x "$client" ] || { echo "no CORBA test client at $client (CORBA_CLIENT)" >&2; exit 1; }
bench_work corba-share

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$kuvo_pid/status"; }
fds() { ls "/proc/$kuvo_pid/fd" 2>/dev/null | wc -l; }
now_ms() { date +%s%3N; }

soap_port=$(free_port)
corba_port=$(free_port)
home="$work/home"
mkdir -p "$home/bin" "$home/config"
cp "$program" "$home/bin/kuvoport"
printf '[General]\nSOAPPort=%s\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=0\nDisableCORBA=0\nCorbaPort=%s\nCorbaListenAddress=127.0.0.1\n%s\n' \
  "$soap_port" "$corba_port" "$extra_conf" >"$home/config/kuvoport.conf"
(ulimit -n "$fd_limit"; KUVO_LOCK_DIR="$home" exec "$home/bin/kuvoport" >"$home/out.txt" 2>&1) &
kuvo_pid=$!
pids+=("$kuvo_pid")
wait_port "$soap_port"
wait_port "$corba_port"
echo "program: $program (descriptor limit $fd_limit)${extra_conf:+ ($extra_conf)}"
echo "before: $(status Threads) threads, $(fds) descriptors"

"$py" bench/Corba_share.py hold "$corba_port" 127.0.0.2 "$hold_n" "$hold_secs" >"$work/hold.txt" 2>&1 &
hold_pid=$!
pids+=("$hold_pid")
for _ in $(seq 1 900); do grep -qs '^kept' "$work/hold.txt" && break; sleep 0.1; done
echo "holder 127.0.0.2: $(tr '\n' ' ' <"$work/hold.txt")of $hold_n; program: $(status Threads) threads, $(fds) descriptors"

echo "SOAP Connect from 127.0.0.1: $("$py" bench/Corba_share.py soap "$soap_port")"

t0=$(now_ms)
answer=$(printf 'create\tIDL:GUIEngine:1.0\nmsg\t0\t1\tbench\n' |
  timeout 30 "$client" "corbaloc::127.0.0.1:$corba_port/FGUIEngineFactory" 2>&1 | tr '\n' ' ' || true)
echo "CORBA client from 127.0.0.1: ${answer:-(no answer)} ($(( $(now_ms) - t0 )) ms)"

for _ in $(seq 1 $(( (hold_secs + 30) * 10 ))); do grep -qs '^closed' "$work/hold.txt" && break; sleep 0.1; done
sleep 15
echo "15 s after the holder closed: $(status Threads) threads, $(fds) descriptors"
sleep 15
echo "30 s after: $(status Threads) threads, $(fds) descriptors"
