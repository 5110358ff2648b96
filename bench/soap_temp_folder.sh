#!/usr/bin/env bash
# What a bare-Connect upload attack leaves in the program's temp folder
# (data/temp), and what a normal client on another address sees meanwhile;
# on loopback, the attack bounded in count and size.
#   attack   UPLOADS (10) sessions of 127.0.0.2, opened by Connect and never
#            logged in, each upload a file of UPLOAD_MB (200) megabytes in
#            chunks (bench/Soap_hostile.py uploads); the bytes of data/temp
#            before, the most seen during (sampled every 0.5 s) and after,
#            the answers the uploads got
#   normal   meanwhile wrk runs 8 connections of logged-in sessions from
#            127.0.0.1 for DURATION seconds (20): req/s, p50, p99, errors
#
# usage: bench/soap_temp_folder.sh [BUILD_DIR]   (default build-soap-rel)
#        (on a shared machine: taskset -c 6,7 bench/soap_temp_folder.sh ...)
# env:   KUVOPORT (a program already built: no build; to compare two builds),
#        UPLOADS, UPLOAD_MB, DURATION, EXTRA_CONF (settings lines)
set -euo pipefail
cd "$(dirname "$0")/.."
py=/usr/bin/python3
[ -x "$py" ] || py=python3
uploads=${UPLOADS:-10}
upload_mb=${UPLOAD_MB:-200}
duration=${DURATION:-20}
. bench/loopback.sh
bench_program "${1:-build-soap-rel}"
bench_work soap-temp

port=$(free_port)
home="$work/home"
mkdir -p "$home/bin" "$home/config"
cp "$program" "$home/bin/kuvoport"
printf '[General]\nSOAPPort=%s\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=0\n%s\n' \
  "$port" "${EXTRA_CONF:-}" >"$home/config/kuvoport.conf"
KUVO_LOCK_DIR="$home" "$home/bin/kuvoport" >"$home/out.txt" 2>&1 &
pids+=($!)
wait_port "$port"
temp="$home/data/temp"
bytes() { du -sb "$temp" | cut -f1; }
mb() { awk -v b="$1" 'BEGIN {printf "%.0f MB", b / 1e6}'; }

echo "program: $program${EXTRA_CONF:+ ($EXTRA_CONF)}"
normal=$("$py" bench/Soap_sessions.py "$port" 8)
before=$(bytes)
t0=$(date +%s.%N)
SOAP_TEMP_DIR="$temp" "$py" bench/Soap_hostile.py uploads "$port" "$uploads" "$upload_mb" >"$work/attack.txt" 2>&1 &
attack=$!
pids+=("$attack")
(while kill -0 "$attack" 2>/dev/null; do bytes; sleep 0.5; done; date +%s.%N >"$work/end.txt") >"$work/du.txt" &
out=$(SOAP_SESSIONS="$normal" SOAP_THREADS=2 wrk -t 2 -c 8 -d "${duration}s" --latency \
  -s bench/Soap_wrk.lua "http://127.0.0.1:$port/soap/IIeQor3Service")
wait "$attack" || true
sleep 1
peak=$(sort -n "$work/du.txt" | tail -1)
took=$(awk -v a="$t0" -v b="$(cat "$work/end.txt" 2>/dev/null || date +%s.%N)" 'BEGIN {printf "%.1f s", b - a}')
echo "attack ($uploads sessions never logged in, ${upload_mb} MB each, from 127.0.0.2, over in $took):" \
  "data/temp $(mb "$before") before, at most $(mb "${peak:-0}") during, $(mb "$(bytes)") after"
echo "  answers: $(cat "$work/attack.txt")"
awk '/^Requests\/sec:/ {r = $2} $1 == "50%" {p50 = $2} $1 == "99%" {p99 = $2}
     /Non-2xx|Socket errors/ {e = e $0 " "}
     END {printf "  normal client (127.0.0.1, 8 connections): %s req/s  p50 %s  p99 %s  %s\n", r, p50, p99, e}' <<<"$out"
