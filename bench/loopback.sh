# Helpers of the loopback benchmark scripts; sourced, not run. The script
# sets py (a python3) first.
#
#   bench_program DIR   sets program: $KUVOPORT, or kuvoport of a Release
#                       build into DIR (built here)
#   bench_work NAME     sets work (a new folder under /tmp) and pids (the
#                       processes started); at exit every listed process is
#                       ended and the folder removed
#   free_port           a free TCP port of 127.0.0.1
#   wait_port PORT      waits (10 s at most) until 127.0.0.1:PORT accepts

bench_program() {
  program=${KUVOPORT:-}
  [ -n "$program" ] && return 0
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_SANITIZE=OFF \
    -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$1" -j "${JOBS:-4}" --target kuvoport >/dev/null
  program=$1/src/server/kuvoport
}

bench_work() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}
