#!/usr/bin/env bash
# CPU per ExecuteEvent request of two or more builds, side by side, on a
# machine whose other load moves the figure of one build by 10-20% from one
# run to the next. Each program is started once and kept (sessions opened
# once, a warm-up load); then in each round every program gets the same
# short wrk load of bench/soap_load.sh (600-byte envelopes, one session per
# connection), one after the other, the order reversed every other round,
# and its CPU time per request (user and system, from /proc) is noted. What
# disturbs a round disturbs the programs of that round alike, so the figure
# that counts is each round's ratio to the first program; the summary gives
# the median of those ratios with a 95% interval (bootstrap over the rounds)
# and the user time's median ratio. Servers run on the first half of the
# CPUs, wrk on the second half.
#
# usage: bench/soap_pairs.sh PROGRAM PROGRAM [PROGRAM ...]   (the first is the yardstick)
# env:   ROUNDS (50), CONNECTIONS (64), LOAD_SECONDS (2, each load), WARMUP (2)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 PROGRAM PROGRAM [PROGRAM ...]" >&2; exit 2; }
rounds=${ROUNDS:-50}
connections=${CONNECTIONS:-64}
seconds=${LOAD_SECONDS:-2}
warmup=${WARMUP:-2}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
command -v wrk >/dev/null || { echo "$0: wrk is needed" >&2; exit 2; }

. bench/loopback.sh  # bench_work, free_port, wait_port
bench_work soap-pairs

cpus=$(nproc)
half=$(( cpus > 1 ? cpus / 2 : 1 ))
server_cpus="0-$((half - 1))"
client_cpus="$half-$((cpus - 1))"
[ "$cpus" -gt 1 ] || client_cpus=0
threads=$(( connections < half ? connections : half ))

programs=("$@")
ports=(); sessions=(); server_pids=()
for i in "${!programs[@]}"; do
  prog=${programs[$i]}
  home=$work/home-$i
  mkdir -p "$home/bin" "$home/config"
  cp "$prog" "$home/bin/kuvoport"
  port=$(free_port)
  printf '[General]\nSOAPPort=%s\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=0\nSOAPMaxSessions=100000\n' \
    "$port" >"$home/config/kuvoport.conf"
  KUVO_LOCK_DIR="$home" taskset -c "$server_cpus" "$home/bin/kuvoport" >"$home/out.txt" 2>&1 &
  pids+=($!); server_pids+=($!); ports+=("$port")
  wait_port "$port"
  sessions+=("$("$py" bench/Soap_sessions.py "$port" "$connections")")
done

# PORT SESSIONS SECONDS -> requests answered
load() {
  SOAP_SESSIONS="$2" SOAP_THREADS="$threads" taskset -c "$client_cpus" wrk -t "$threads" -c "$connections" \
    -d "${3}s" -s bench/Soap_wrk.lua "http://127.0.0.1:$1/soap/IIeQor3Service" | awk '/ requests in / {print $1}'
}
ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

for i in "${!ports[@]}"; do load "${ports[$i]}" "${sessions[$i]}" "$warmup" >/dev/null; done

echo "$# programs, $rounds rounds of ${seconds}s at $connections connections; servers on CPUs $server_cpus, wrk on $client_cpus"
results=$work/rounds.txt
for r in $(seq 1 "$rounds"); do
  order=$(seq 0 $(($# - 1)))
  [ $((r % 2)) = 0 ] && order=$(seq $(($# - 1)) -1 0)
  declare -A row=()
  for i in $order; do
    read -r u0 s0 < <(ticks "${server_pids[$i]}")
    n=$(load "${ports[$i]}" "${sessions[$i]}" "$seconds")
    read -r u1 s1 < <(ticks "${server_pids[$i]}")
    row[$i]=$(awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v n="$n" -v hz="$hz" \
      'BEGIN {printf "%.3f %.3f", u * 1e6 / hz / n, s * 1e6 / hz / n}')
  done
  line=""
  for i in $(seq 0 $(($# - 1))); do line="$line ${row[$i]}"; done
  echo "$line" >>"$results"
done

"$py" - "$results" "$@" <<'EOF'
import random, statistics as st, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
names = sys.argv[2:]
user = [[r[2 * i] for r in rows] for i in range(len(names))]
total = [[r[2 * i] + r[2 * i + 1] for r in rows] for i in range(len(names))]
random.seed(1)
print(f"{'program':40} {'CPU/request':>12} {'user':>8} {'ratio':>7} {'95% interval':>14} {'user ratio':>10}")
for i, name in enumerate(names):
    line = f"{name[-40:]:40} {st.median(total[i]):10.2f}us {st.median(user[i]):6.2f}us"
    if i:
        ratios = [a / b for a, b in zip(total[i], total[0])]
        boots = sorted(st.median(random.choices(ratios, k=len(ratios))) for _ in range(2000))
        uratio = st.median(a / b for a, b in zip(user[i], user[0]))
        line += f" {st.median(ratios):7.3f} {boots[50]:6.3f}-{boots[1949]:.3f} {uratio:10.3f}"
    print(line)
EOF
