#!/usr/bin/env bash
# Load test of the SOAP endpoint against two yardsticks, all on loopback:
#   kuvoport  - the program (Release build), the framework's application with
#               no event handler, so ExecuteEvent is a no-op;
#   nginx     - a fixed reply of the same size (the machine's HTTP limit);
#   gsoap     - a minimal multi-threaded gSOAP server with the same operation.
# wrk posts 600-byte ExecuteEvent envelopes at 1, 8 and 64 connections for
# DURATION seconds each (one logged-in SOAP session per connection); the
# servers run on the first half of the CPUs, wrk on the second half. Besides
# requests per second and latency, each row shows the server's CPU time per
# request (user and system; a figure that other load on the machine disturbs
# less than the rate; not for nginx, whose workers are other processes). The
# program runs with its default number of network threads (SOAPNetworkThreads:
# the CPUs it may use, at most 4). Then the
# resident memory of the program with 1,000 open idle sessions. Last, the
# hostile-background run: on a fresh program, wrk's normal clients alone, then
# the same beside one hostile client (bench/Soap_hostile.py) that at once sends
# 100,000-parameter bodies, pipelines "Expect: 100-continue" requests on up to
# 400 connections without reading a reply, and opens sessions as fast as it
# can; both rows come from the same run.
#
# usage: bench/soap_load.sh [BUILD_DIR]   (default build-soap-rel)
# env:   DURATION (10), CONNECTIONS ("1 8 64"), IDLE_SESSIONS (1000),
#        HOSTILE_CONNECTIONS (8; 0 skips the hostile-background run),
#        JOBS (build jobs; default all CPUs), KUVOPORT (a program already
#        built: no build, e.g. to compare two builds side by side),
#        YARDSTICKS (1; 0 runs the program alone, without nginx and gSOAP),
#        PERF_DATA (a path: each run of the program is sampled by perf
#        record into PATH.CONNECTIONS, for perf report; PERF_CALLS: the call
#        graph option, default -g, e.g. "--call-graph dwarf,8192")
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-soap-rel}
duration=${DURATION:-10}
connections=${CONNECTIONS:-"1 8 64"}
idle_sessions=${IDLE_SESSIONS:-1000}
hostile_connections=${HOSTILE_CONNECTIONS:-8}
yardsticks=${YARDSTICKS:-1}
py=/usr/bin/python3
[ -x "$py" ] || py=python3

# ---- tools (benchmark only; not part of scripts/install-deps.sh) -------------
need=()
for p in wrk nginx-light gsoap libgsoap-dev; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ] || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# ---- builds ------------------------------------------------------------------------
program=${KUVOPORT:-}
if [ -z "$program" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_SANITIZE=OFF \
    -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target kuvoport >/dev/null
  program=$build/src/server/kuvoport
fi

work=$(mktemp -d /tmp/soap-load-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

[ "$yardsticks" = 0 ] || (cd "$work" && mkdir gsoap && cd gsoap &&
  soapcpp2 -S -L -x "$root/bench/Soap_gsoap_service.h" >/dev/null &&
  g++ -O2 -std=c++17 -I. -o server "$root/bench/Soap_gsoap_server.cpp" soapC.cpp soapServer.cpp \
    -lgsoap++ -lpthread)

. bench/loopback.sh  # free_port, wait_port
cpus=$(nproc)
half=$(( cpus > 1 ? cpus / 2 : 1 ))
server_cpus="0-$((half - 1))"
client_cpus="$half-$((cpus - 1))"
[ "$cpus" -gt 1 ] || client_cpus=0

start_kuvoport() {  # PORT -> pid in kuvo_pid
  local home="$work/home-$1"
  mkdir -p "$home/bin" "$home/config"
  cp "$program" "$home/bin/kuvoport"
  printf '[General]\nSOAPPort=%s\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=0\nSOAPMaxSessions=100000\n' \
    "$1" >"$home/config/kuvoport.conf"
  KUVO_LOCK_DIR="$home" taskset -c "$server_cpus" "$home/bin/kuvoport" >"$home/out.txt" 2>&1 &
  kuvo_pid=$!
  pids+=("$kuvo_pid")
  wait_port "$1"
}

# ---- the three servers ------------------------------------------------------------------
kuvo_port=$(free_port)
start_kuvoport "$kuvo_port"
sessions=$("$py" bench/Soap_sessions.py "$kuvo_port" 64)

# The program's reply to one request fixes the size of nginx's fixed reply.
first_id=${sessions%%,*}
probe=$(curl -s -H 'Content-Type: text/xml' --data-binary \
  "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><ExecuteEvent><ServerUserID>$first_id</ServerUserID><EventName>Bench_Noop</EventName></ExecuteEvent></soap:Body></soap:Envelope>" \
  "http://127.0.0.1:$kuvo_port/soap/IIeQor3Service")
reply_size=${#probe}

if [ "$yardsticks" != 0 ]; then
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
body=$(head -c "$reply_size" /dev/zero | tr '\0' 'x')
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $half;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/xml; return 200 '$body'; }
  }
}
EOF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_port"

gsoap_port=$(free_port)
taskset -c "$server_cpus" "$work/gsoap/server" "$gsoap_port" >"$work/gsoap/out.txt" 2>&1 &
gsoap_pid=$!
pids+=("$gsoap_pid")
wait_port "$gsoap_port"
fi

# ---- load ----------------------------------------------------------------------------------
cpu_ticks() { [ -n "$1" ] && awk '{print $14 + $15}' "/proc/$1/stat" || echo 0; }
run_wrk() {  # NAME PORT CONNECTIONS [SESSIONS] [PID: CPU time per request]
  local threads=$(( $3 < half ? $3 : half ))
  local out cpu0 perf_pid=""
  cpu0=$(cpu_ticks "${5:-}")
  if [ -n "${PERF_DATA:-}" ] && [ -n "${5:-}" ]; then
    # The samples of the server CPUs (the program and the kernel's work for
    # it) with call graphs, one file per connection count.
    perf record -q -F 2000 ${PERF_CALLS:--g} -C "$server_cpus" -o "$PERF_DATA.$3" -- sleep "$duration" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  out=$(SOAP_SESSIONS="${4:-$sessions}" SOAP_THREADS="$threads" taskset -c "$client_cpus" \
    wrk -t "$threads" -c "$3" -d "${duration}s" --latency -s bench/Soap_wrk.lua \
    "http://127.0.0.1:$2/soap/IIeQor3Service")
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
  local cpu=-
  if [ -n "${5:-}" ]; then
    cpu=$(awk -v t="$(( $(cpu_ticks "$5") - cpu0 ))" -v hz="$(getconf CLK_TCK)" \
      '/ requests in / {n = $1} END {if (n > 0) printf "%.1fus", t * 1e6 / hz / n}' <<<"$out")
  fi
  printf '%-9s %5s %12s %10s %10s %9s  %s\n' "$1" "$3" "$rps" "$p50" "$p99" "$cpu" "$errors"
}

echo "reply size ${reply_size} bytes; servers on CPUs $server_cpus, wrk on CPUs $client_cpus; ${duration}s per run"
printf '%-9s %5s %12s %10s %10s %9s\n' server conns "req/s" p50 p99 "cpu/req"
for c in $connections; do
  run_wrk kuvoport "$kuvo_port" "$c" "$sessions" "$kuvo_pid"
  [ "$yardsticks" != 0 ] || continue
  run_wrk nginx "$nginx_port" "$c"
  run_wrk gsoap "$gsoap_port" "$c" "$sessions" "$gsoap_pid"
done

# ---- memory with idle sessions ------------------------------------------------------------
if [ "$idle_sessions" -gt 0 ]; then
mem_port=$(free_port)
start_kuvoport "$mem_port"
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$kuvo_pid/status"; }
before=$(rss_kb)
"$py" bench/Soap_sessions.py "$mem_port" "$idle_sessions" >/dev/null
after=$(rss_kb)
echo "memory: ${before} kB RSS at start, ${after} kB RSS with ${idle_sessions} open idle sessions"
fi

# ---- hostile background ------------------------------------------------------------------
[ "$hostile_connections" -gt 0 ] || exit 0
hostile_port=$(free_port)
start_kuvoport "$hostile_port"
normal_sessions=$("$py" bench/Soap_sessions.py "$hostile_port" "$hostile_connections")
echo
echo "hostile background: $hostile_connections normal connections, ${duration}s per run"
printf '%-9s %5s %12s %10s %10s %9s\n' run conns "req/s" p50 p99 "cpu/req"
run_wrk alone "$hostile_port" "$hostile_connections" "$normal_sessions" "$kuvo_pid"
taskset -c "$client_cpus" "$py" bench/Soap_hostile.py hostile "$hostile_port" $((duration + 2)) \
  >"$work/hostile.txt" 2>&1 &
hostile_pid=$!
pids+=("$hostile_pid")
sleep 2
run_wrk hostile "$hostile_port" "$hostile_connections" "$normal_sessions" "$kuvo_pid"
wait "$hostile_pid" || true
echo "hostile client: $(cat "$work/hostile.txt") (requests sent per kind; expect: connections opened)"
echo "program after the run: $(awk '/^VmRSS:/ {print $2 " kB RSS,"} /^Threads:/ {print $2 " threads"}' \
  "/proc/$kuvo_pid/status" | tr '\n' ' ')"
