#!/usr/bin/env bash
# Instructions per ExecuteEvent request, counted by callgrind: a figure that
# other load on the machine does not move (the CPU time of soap_load.sh
# moves by up to 30% between rounds on a shared machine), for comparing
# builds side by side. Each program runs under valgrind --tool=callgrind;
# after WARMUP seconds of load the counts are zeroed, then wrk posts the
# same 600-byte envelopes as soap_load.sh for DURATION seconds and the
# counts are dumped: all instructions the program ran meanwhile (every
# thread), divided by the requests answered. Inclusive counts per function
# of the request path are in the dump (callgrind_annotate OUT_DIR/NAME.out).
#
# usage: bench/soap_instructions.sh PROGRAM [PROGRAM ...]
# env:   CONNECTIONS (8), DURATION (20), WARMUP (5), CALLGRIND_OPTS (more
#        options of callgrind, e.g. "--cache-sim=yes --branch-sim=yes": the
#        simulated cache misses and mispredicted branches are in the dumps),
#        OUT_DIR (a new folder
#        under /tmp, kept)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM [PROGRAM ...]" >&2; exit 2; }
connections=${CONNECTIONS:-8}
duration=${DURATION:-20}
warmup=${WARMUP:-5}
out_dir=${OUT_DIR:-$(mktemp -d /tmp/soap-instructions-XXXXXX)}
mkdir -p "$out_dir"
py=/usr/bin/python3
[ -x "$py" ] || py=python3
for t in valgrind callgrind_control wrk; do
  command -v "$t" >/dev/null || { echo "$0: $t is needed (valgrind, wrk)" >&2; exit 2; }
done

. bench/loopback.sh  # bench_work, free_port, wait_port
bench_work soap-instructions

wrk_load() {  # PORT SESSIONS SECONDS -> requests answered
  SOAP_SESSIONS="$2" SOAP_THREADS=1 wrk -t 1 -c "$connections" -d "${3}s" -s bench/Soap_wrk.lua \
    "http://127.0.0.1:$1/soap/IIeQor3Service" | awk '/ requests in / {print $1}'
}

printf '%-40s %6s %10s %14s\n' program conns requests "instr/request"
n=0
for program in "$@"; do
  n=$((n + 1))
  home="$work/home-$n"
  mkdir -p "$home/bin" "$home/config"
  cp "$program" "$home/bin/kuvoport"
  port=$(free_port)
  printf '[General]\nSOAPPort=%s\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=0\nSOAPMaxSessions=100000\n' \
    "$port" >"$home/config/kuvoport.conf"
  out="$out_dir/$n-$(basename "$program").out"
  KUVO_LOCK_DIR="$home" valgrind --tool=callgrind ${CALLGRIND_OPTS:-} --callgrind-out-file="$out" \
    "$home/bin/kuvoport" >"$home/valgrind.txt" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 120); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.5
  done
  sessions=$("$py" bench/Soap_sessions.py "$port" "$connections")
  wrk_load "$port" "$sessions" "$warmup" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  requests=$(wrk_load "$port" "$sessions" "$duration")
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # The dump made on request is the file with the highest part number.
  dump=$(ls -v "$out".* 2>/dev/null | tail -1)
  total=$(awk '/^summary:/ {print $2}' "$dump")
  printf '%-40s %6s %10s %14.0f\n' "$program" "$connections" "$requests" "$(echo "$total / $requests" | bc -l)"
done
echo "dumps in $out_dir"
