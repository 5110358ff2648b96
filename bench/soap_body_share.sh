#!/usr/bin/env bash
# Slow request bodies against the SOAP endpoint, and what a normal client on
# another address sees meanwhile; all on loopback, every client bounded in
# time. A fresh program for each part; the attack runs ATTACK seconds (30),
# the normal client (bench/Soap_body_attack.py probe: PROBE_RATE (20) Connects
# a second, a new connection each, from 127.0.0.1) from the moment every
# attacking connection holds its first part to the attack's end (at least
# 5 s), ending 3 s before it; RSS is read then, its peak, and AFTER seconds
# (60) after the attack's end.
#   budget   127.0.0.2 opens BUDGET_N (8) connections that announce BUDGET_MB
#            (64) megabyte bodies, send half, then one byte every GAP (20)
#            seconds: the shared body memory (SOAPMaxBodyMemory, 512 MiB
#            unless EXTRA_CONF says otherwise).
#   cap      CAP_N (1000) connections from 127.0.0.2-5 (a quarter each)
#            announce 1000-byte bodies, send one byte, then one every GAP
#            seconds: the connection cap (SOAPMaxConnections 1000).
#
# usage: bench/soap_body_share.sh [BUILD_DIR]   (default build-soap-rel)
#        (on a shared machine: taskset -c 0,1 bench/soap_body_share.sh ...)
# env:   KUVOPORT (a program already built: no build; to compare two builds),
#        PARTS ("budget cap"), ATTACK, AFTER, GAP, PROBE_RATE, BUDGET_N,
#        BUDGET_MB, CAP_N, EXTRA_CONF (settings lines added to every run)
set -euo pipefail
cd "$(dirname "$0")/.."
py=/usr/bin/python3
[ -x "$py" ] || py=python3
. bench/loopback.sh
bench_program "${1:-build-soap-rel}"
bench_work soap-body-share

attack=${ATTACK:-30}
after=${AFTER:-60}
gap=${GAP:-20}
rate=${PROBE_RATE:-20}
parts=${PARTS:-"budget cap"}
extra_conf=${EXTRA_CONF:-}

start_kuvoport() {  # PORT -> pid in kuvo_pid
  local home="$work/home-$1"
  mkdir -p "$home/bin" "$home/config"
  cp "$program" "$home/bin/kuvoport"
  # The normal client opens a session a request: the session caps stay out
  # of the way.
  printf '[General]\nSOAPPort=%s\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=0\nSOAPMaxSessions=100000\nSOAPMaxSessionsPerAddress=100000\nSOAPMaxWaitingSessionsPerAddress=100000\n%s\n' \
    "$1" "$extra_conf" >"$home/config/kuvoport.conf"
  KUVO_LOCK_DIR="$home" "$home/bin/kuvoport" >"$home/out.txt" 2>&1 &
  kuvo_pid=$!
  pids+=("$kuvo_pid")
  wait_port "$1"
}
stop_kuvoport() { kill "$kuvo_pid" 2>/dev/null || true; wait "$kuvo_pid" 2>/dev/null || true; }
rss_mb() { awk '$1 == "VmRSS:" {printf "%.0f MB", $2 / 1024}' "/proc/$kuvo_pid/status"; }

# LABEL ATTACK-ARGS...: the attack, the normal client beside it, RSS after.
run() {
  local label=$1
  shift
  local port
  port=$(free_port)
  start_kuvoport "$port"
  local rss0
  rss0=$(rss_mb)
  "$py" bench/Soap_body_attack.py hold "$port" "$@" "$attack" "$gap" >"$work/attack.txt" 2>&1 &
  local attacker=$!
  pids+=("$attacker")
  # The normal client runs from the moment every attacking connection holds
  # its part to the attack's end.
  local t0=$SECONDS
  for _ in $(seq 1 600); do
    grep -q '^ready' "$work/attack.txt" && break
    sleep 0.1
  done
  local fill=$((SECONDS - t0))
  local normal
  normal=$("$py" bench/Soap_body_attack.py probe "$port" $((attack - fill > 8 ? attack - fill - 3 : 5)) "$rate")
  local rss1
  rss1=$(rss_mb)
  wait "$attacker" || true
  sleep "$after"
  echo "$label: RSS $rss0 at start, $rss1 near the attack's end (peak $(awk '$1 == "VmHWM:" {printf "%.0f MB", $2 / 1024}' "/proc/$kuvo_pid/status")), $(rss_mb) ${after} s after"
  echo "  normal client (127.0.0.1): $normal"
  echo "  attacker (${fill} s to hold its parts): $(grep -v '^ready' "$work/attack.txt" | tr '\n' ' ')"
  grep -h "bodies\|body from\|connections open" "$work/home-$port/log/"*.log 2>/dev/null | awk 'NR <= 3' |
    cut -c1-200 | sed 's/^/  log: /' || true
  stop_kuvoport
}

echo "program: $program${extra_conf:+ ($extra_conf)}"
if [[ " $parts " == *" budget "* ]]; then
  mb=${BUDGET_MB:-64}
  run "budget (${BUDGET_N:-8} x $mb MB bodies, half sent, from 127.0.0.2)" \
    127.0.0.2 "${BUDGET_N:-8}" $((mb << 20)) $((mb << 19))
fi
if [[ " $parts " == *" cap "* ]]; then
  run "cap (${CAP_N:-1000} slow bodies from 127.0.0.2-5)" \
    127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5 "${CAP_N:-1000}" 1000 1
fi
