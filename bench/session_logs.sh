#!/usr/bin/env bash
# What a client that makes the server write session logs leaves on disk, and
# what a normal client sees meanwhile; all on loopback.
#   From 127.0.0.2, SESSIONS sessions (200) each get LINES (1000) failing
#   GetFile requests (an unknown file type; the names SIZE (2000) bytes in
#   all), sent by THREADS (4) keep-alive connections: each request writes one
#   session-log line of about SIZE bytes. Once with the same request again and
#   again per session, once with every name different. Meanwhile wrk runs the
#   normal client (4 connections, DURATION (10) seconds, 4 logged-in sessions)
#   from 127.0.0.1. Printed: the session logs' files and bytes when the
#   client is done, the client's requests and time, and wrk's req/s, p99 and
#   errors (and a wrk run alone first).
#
# usage: bench/session_logs.sh [BUILD_DIR]   (default build-soap-rel)
#        (on a shared machine: taskset -c 4,5 bench/session_logs.sh ...; the
#        figures: bench/results/endpoint-memory.md)
# env:   KUVOPORT (a program already built: no build), SESSIONS, LINES, SIZE,
#        THREADS, DURATION, VARY ("0 1"), CONF (settings lines added, e.g.
#        "SessionLogFolderMaxSize=104857600")
set -euo pipefail
cd "$(dirname "$0")/.."
py=/usr/bin/python3
[ -x "$py" ] || py=python3
sessions_n=${SESSIONS:-200}
lines=${LINES:-1000}
size=${SIZE:-2000}
threads=${THREADS:-4}
duration=${DURATION:-10}
conf=${CONF:-}

. bench/loopback.sh
bench_program "${1:-build-soap-rel}"
bench_work session-logs

start_kuvoport() {  # PORT -> kuvo_pid, home
  home="$work/home-$1"
  mkdir -p "$home/bin" "$home/config"
  cp "$program" "$home/bin/kuvoport"
  # Level 1: errors, such as a file not found, go to the session logs.
  printf '[General]\nSOAPPort=%s\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=1\nSOAPMaxSessions=100000\nSOAPMaxWaitingSessionsPerAddress=%s\n%s\n' \
    "$1" $((sessions_n + 10)) "$conf" >"$home/config/kuvoport.conf"
  KUVO_LOCK_DIR="$home" "$home/bin/kuvoport" >"$home/out.txt" 2>&1 &
  kuvo_pid=$!
  pids+=("$kuvo_pid")
  wait_port "$1"
}
stop_kuvoport() { kill "$kuvo_pid" 2>/dev/null || true; wait "$kuvo_pid" 2>/dev/null || true; }

run_wrk() {  # PORT SESSIONS -> one line
  local out
  out=$(SOAP_SESSIONS="$2" SOAP_THREADS=2 wrk -t 2 -c 4 -d "${duration}s" --latency \
    -s bench/Soap_wrk.lua "http://127.0.0.1:$1/soap/IIeQor3Service")
  awk '/^Requests\/sec:/ {r = $2} $1 == "99%" {p99 = $2}
       /Non-2xx|Socket errors/ {e = e $0 " "}
       END {printf "%s req/s, p99 %s, errors: %s", r, p99, (e == "" ? "none" : e)}' <<<"$out"
}

session_logs() {  # -> "<files> files, <MB> MB"
  find "$home/log" -maxdepth 1 -type f -name 'kuvoport_*_*.log*' -printf '%s\n' |
    awk '{n++; b += $1} END {printf "%d files, %.1f MB", n, b / 1e6}'
}

echo "program: $program; $sessions_n sessions x $lines GetFile lines of ~$size bytes${conf:+; $conf}"
for vary in ${VARY:-0 1}; do
  port=$(free_port)
  start_kuvoport "$port"
  normal=$("$py" bench/Soap_sessions.py "$port" 4)
  [ "$vary" = 0 ] && echo "normal client alone: $(run_wrk "$port" "$normal")"
  "$py" bench/Soap_hostile.py logfill "$port" "$sessions_n" "$lines" "$size" "$vary" "$threads" >"$work/fill.txt" 2>&1 &
  fill_pid=$!
  pids+=("$fill_pid")
  sleep 2
  line=$(run_wrk "$port" "$normal")
  wait "$fill_pid" || true
  label=$([ "$vary" = 1 ] && echo "every line different" || echo "one line repeated per session")
  echo "$label: session logs $(session_logs) (client: $(cat "$work/fill.txt"))"
  echo "  normal client beside it: $line"
  stop_kuvoport
  echo "  after the stop: session logs $(session_logs)"
  [ -n "${KEEP_HOME:-}" ] && grep -h "session logs" "$home/log/kuvoport.log" | tail -n 30
  rm -rf "$home"
done
