#!/usr/bin/env bash
# What one client's load leaves in the SOAP endpoint's memory, and what one
# address's idle connections cost the others; all on loopback, every client
# bounded in count and time.
#   big events   SESSIONS sessions (3) each send one ExecuteEvent of EVENT_MB
#                megabytes (60) of small INPUT entries at once: the program's
#                RSS at start, its peak (VmHWM) and its RSS once the replies
#                are in, first with the default settings (the event input
#                bounds refuse such an event), then with the bounds raised
#                so that the events are parsed.
#   burst        the hostile-background run of bench/soap_load.sh, for
#                DURATION seconds (10; the longer run there is 10 s too):
#                RSS and threads before, the highest RSS during, right after,
#                and AFTER seconds (60) after the run.
#   share        one address (127.0.0.2) opens as many idle connections as it
#                may (up to SOAPMaxConnections) and holds them; meanwhile wrk
#                runs normal clients at 8 connections from 127.0.0.1: req/s,
#                p50, p99 and the errors wrk saw, beside a run without it.
# Memory held once the work is done (a fresh program each; RSS at start, the
# peak (VmHWM), and AFTER seconds after the work):
#   keepalive    KEEP_N (20) keep-alive connections each send one body of
#                KEEP_MB (60) megabytes, answered with a fault, and stay open
#                idle; RSS AFTER seconds later, while they are still open.
#   stored       STORED_N (5) sessions each fetch a FILE_MB (53) megabyte file
#                with GetFile (with a RequestID) and send one tiny request;
#                RSS AFTER seconds later, the sessions still open.
#   slow         SLOW_N (8) clients, a session each, fetch that file again and
#                again for SLOW_SECS (20) seconds, each reading at SLOW_KBS
#                (2000) kB/s; then DISCONNECT; RSS AFTER seconds after that.
#   slowbig      one session reads a BIG_MB (40) megabyte file whole with
#                GetFile at BIG_KBS (1500) kB/s (its reply beyond the
#                address's reply share), while another session of the same
#                address sends Connect every 0.5 s: how many were answered,
#                how many got the busy fault; RSS AFTER seconds after.
#   flood        FLOOD_C (200) connections each send up to FLOOD_R (20)
#                GetFile requests for that file of one session, for at most
#                FLOOD_SECS (15) seconds; then DISCONNECT; RSS AFTER seconds
#                after that.
#   sessionshare SHARE_N (250) connections of one session (never logged
#                in) send GetFile again and again for SHARE_SECS (10)
#                seconds, of a file that does not exist and then of a 1 MB
#                file; meanwhile a normal client from 127.0.0.2 sends Connect
#                after Connect: its latencies and errors, and RSS AFTER
#                seconds after the run.
#
# usage: bench/soap_memory.sh [BUILD_DIR]   (default build-soap-rel)
#        (on a shared machine: taskset -c 2-7 bench/soap_memory.sh ...; the
#        figures and how they were taken: bench/results/endpoint-memory.md)
# env:   KUVOPORT (a program already built: no build; to compare two builds),
#        EVENT_MB, SESSIONS, DURATION, AFTER, the sizes and counts above,
#        PARTS ("events burst share keepalive stored slow slowbig flood
#        sessionshare"),
#        EXTRA_CONF (settings lines added to every run, e.g.
#        "SOAPReturnFreeMemory=0"), PRELOAD (a library for LD_PRELOAD, e.g.
#        another allocator)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-soap-rel}
event_mb=${EVENT_MB:-60}
sessions_n=${SESSIONS:-3}
duration=${DURATION:-10}
after=${AFTER:-60}
parts=${PARTS:-"events burst share keepalive stored slow slowbig flood sessionshare"}
file_mb=${FILE_MB:-53}
extra_conf=${EXTRA_CONF:-}
py=/usr/bin/python3
[ -x "$py" ] || py=python3

need=()
for p in wrk; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ] || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

program=${KUVOPORT:-}
if [ -z "$program" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_SANITIZE=OFF \
    -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "${JOBS:-4}" --target kuvoport >/dev/null
  program=$build/src/server/kuvoport
fi

work=$(mktemp -d /tmp/soap-memory-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/loopback.sh  # free_port, wait_port
start_kuvoport() {  # PORT [CONF LINES] -> pid in kuvo_pid
  local home="$work/home-$1"
  mkdir -p "$home/bin" "$home/config"
  cp "$program" "$home/bin/kuvoport"
  printf '[General]\nSOAPPort=%s\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=0\nSOAPMaxSessions=100000\n%s\n%s\n' \
    "$1" "${2:-}" "$extra_conf" >"$home/config/kuvoport.conf"
  KUVO_LOCK_DIR="$home" LD_PRELOAD="${PRELOAD:-}" "$home/bin/kuvoport" >"$home/out.txt" 2>&1 &
  kuvo_pid=$!
  pids+=("$kuvo_pid")
  wait_port "$1"
}
stop_kuvoport() { kill "$kuvo_pid" 2>/dev/null || true; wait "$kuvo_pid" 2>/dev/null || true; }
status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$kuvo_pid/status"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.0f MB", k / 1024}'; }

run_wrk() {  # PORT CONNECTIONS SESSIONS -> one line
  local out
  out=$(SOAP_SESSIONS="$3" SOAP_THREADS=2 wrk -t 2 -c "$2" -d "${duration}s" --latency \
    -s bench/Soap_wrk.lua "http://127.0.0.1:$1/soap/IIeQor3Service")
  awk '/^Requests\/sec:/ {r = $2} $1 == "50%" {p50 = $2} $1 == "99%" {p99 = $2}
       /Non-2xx|Socket errors/ {e = e $0 " "}
       END {printf "%10s req/s  p50 %8s  p99 %8s  %s\n", r, p50, p99, e}' <<<"$out"
}

echo "program: $program${PRELOAD:+ with LD_PRELOAD=$PRELOAD}${extra_conf:+ ($extra_conf)}"

# ---- big events --------------------------------------------------------------------------
if [[ " $parts " == *" events "* ]]; then
  for conf in "" "EventInputMaxSize=$(( event_mb * 2000000 ))
EventInputMaxEntries=100000000"; do
    port=$(free_port)
    start_kuvoport "$port" "$conf"
    start=$(status_kb VmRSS)
    replies=$("$py" bench/Soap_memory.py bigevents "$port" "$sessions_n" "$event_mb")
    sleep 1
    label=${conf:-default bounds}
    echo "big events (${label//$'\n'/ }): RSS $(mb "$start") at start, peak $(mb "$(status_kb VmHWM)"), $(mb "$(status_kb VmRSS)") after the replies"
    echo "  replies: $replies" | cut -c1-300
    stop_kuvoport
  done
fi

# ---- burst: the hostile-background run -----------------------------------------------------
if [[ " $parts " == *" burst "* ]]; then
  port=$(free_port)
  start_kuvoport "$port"
  normal=$("$py" bench/Soap_sessions.py "$port" 8)
  rss0=$(status_kb VmRSS)
  threads0=$(status_kb Threads)
  "$py" bench/Soap_hostile.py hostile "$port" $((duration + 2)) >"$work/hostile.txt" 2>&1 &
  hostile_pid=$!
  pids+=("$hostile_pid")
  peak=0
  (while kill -0 "$hostile_pid" 2>/dev/null; do status_kb VmRSS; sleep 0.5; done) >"$work/rss.txt" &
  sleep 2
  line=$(run_wrk "$port" 8 "$normal")
  wait "$hostile_pid" || true
  sleep 1
  peak=$(sort -n "$work/rss.txt" | tail -1)
  rss1=$(status_kb VmRSS)
  threads1=$(status_kb Threads)
  samples=""
  for ((t = 10; t <= after; t += 10)); do
    sleep 10
    samples+=" ${t}s $(mb "$(status_kb VmRSS)")/$(status_kb Threads)t"
  done
  echo "burst (${duration}s hostile background): before $(mb "$rss0")/${threads0}t, during max $(mb "$peak"), right after $(mb "$rss1")/${threads1}t, then$samples"
  echo "  normal clients beside it: $line"
  stop_kuvoport
fi

# ---- memory held once the work is done -----------------------------------------------------
# LABEL CLIENT-ARGS...: runs a client of Soap_memory.py against a fresh program;
# the work is done when the client prints "ready" (it then holds what it
# opened) or ends. Prints RSS at start, the peak and RSS AFTER seconds later.
measure() {
  local label=$1
  shift
  local out="$work/client.txt"
  : >"$out"
  local rss0
  rss0=$(status_kb VmRSS)
  "$py" bench/Soap_memory.py "$@" >"$out" 2>&1 &
  local client=$!
  pids+=("$client")
  for _ in $(seq 1 3000); do
    kill -0 "$client" 2>/dev/null && ! grep -q '^ready' "$out" || break
    sleep 0.2
  done
  sleep "$after"
  local rss1 peak
  rss1=$(status_kb VmRSS)
  peak=$(status_kb VmHWM)
  wait "$client" || true
  echo "$label: start $(mb "$rss0"), peak $(mb "$peak"), ${after} s after $(mb "$rss1")"
  echo "  client: $(grep -v '^ready' "$out" | tr '\n' ' ' | cut -c1-240)"
}
# A program with a file of FILE_MB (or $2) megabytes in its home's Update
# folder (in big_file).
start_with_file() {
  port=$(free_port)
  start_kuvoport "$port" "${1:-}"
  mkdir -p "$work/home-$port/Update"
  big_file="$work/home-$port/Update/big.bin"
  head -c $((${2:-$file_mb} * 1000000)) /dev/urandom >"$big_file"
}

if [[ " $parts " == *" keepalive "* ]]; then
  port=$(free_port)
  start_kuvoport "$port"
  measure "keepalive (${KEEP_N:-20} x ${KEEP_MB:-60} MB bodies, then idle)" \
    keepalive "$port" "${KEEP_N:-20}" "${KEEP_MB:-60}" $((after + 3))
  stop_kuvoport
fi
if [[ " $parts " == *" stored "* ]]; then
  start_with_file
  measure "stored (${STORED_N:-5} sessions, GetFile of $file_mb MB, one tiny request)" \
    stored "$port" "${STORED_N:-5}" "$big_file" $((after + 3))
  stop_kuvoport
fi
if [[ " $parts " == *" slow "* ]]; then
  start_with_file
  measure "slow (${SLOW_N:-8} readers at ${SLOW_KBS:-2000} kB/s of a $file_mb MB file, ${SLOW_SECS:-20} s)" \
    slow "$port" "${SLOW_N:-8}" "$big_file" "${SLOW_SECS:-20}" "${SLOW_KBS:-2000}"
  stop_kuvoport
fi
if [[ " $parts " == *" slowbig "* ]]; then
  start_with_file "" "${BIG_MB:-40}"
  measure "slowbig (a ${BIG_MB:-40} MB file read at ${BIG_KBS:-1500} kB/s beside another session's requests)" \
    slowbig "$port" "$big_file" "${BIG_KBS:-1500}"
  stop_kuvoport
fi
if [[ " $parts " == *" flood "* ]]; then
  start_with_file
  measure "flood (${FLOOD_C:-200} connections x ${FLOOD_R:-20} GetFile of one session, ${FLOOD_SECS:-15} s)" \
    flood "$port" "${FLOOD_C:-200}" "${FLOOD_R:-20}" "$big_file" "${FLOOD_SECS:-15}"
  stop_kuvoport
fi

if [[ " $parts " == *" sessionshare "* ]]; then
  for size in 0 1; do
    port=$(free_port)
    start_kuvoport "$port"
    mkdir -p "$work/home-$port/Update"
    share_file="$work/home-$port/Update/share.bin"
    label="a file that does not exist"
    if [ "$size" -gt 0 ]; then
      head -c $((size * 1000000)) /dev/urandom >"$share_file"
      label="a $size MB file"
    fi
    measure "sessionshare (${SHARE_N:-250} connections of one session GetFile $label, ${SHARE_SECS:-10} s)" \
      share "$port" "${SHARE_N:-250}" "$share_file" "${SHARE_SECS:-10}"
    stop_kuvoport
  done
fi

# ---- share: one address holds its connections --------------------------------------------
if [[ " $parts " == *" share "* ]]; then
  port=$(free_port)
  start_kuvoport "$port"
  normal=$("$py" bench/Soap_sessions.py "$port" 8)
  echo "share: alone                   $(run_wrk "$port" 8 "$normal")"
  "$py" bench/Soap_memory.py hold "$port" 127.0.0.2 1000 $((duration + 5)) >"$work/hold.txt" &
  hold_pid=$!
  pids+=("$hold_pid")
  for _ in $(seq 1 100); do [ -s "$work/hold.txt" ] && break; sleep 0.1; done
  line=$(run_wrk "$port" 8 "$normal")
  echo "share: 127.0.0.2 holds $(head -1 "$work/hold.txt") idle $line"
  wait "$hold_pid" || true
  stop_kuvoport
fi
