#!/usr/bin/env bash
# The SOAP endpoint's CPU per new client when it must make room at the
# connection cap (1000 idle connections held), against the same below the
# cap: the network thread that accepts, and the whole program
# (bench/Soap_room.py). Each program given is measured in turn.
#
# usage: bench/soap_room.sh PROGRAM [PROGRAM ...]   (Release builds of kuvoport)
# env:   RUNS (3: each program's figures are printed per run)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [PROGRAM ...]" >&2; exit 2; }
py=/usr/bin/python3
[ -x "$py" ] || py=python3
. bench/loopback.sh  # bench_work
bench_work soap-room
for r in $(seq 1 "${RUNS:-3}"); do
  for prog in "$@"; do
    home=$work/home
    rm -rf "$home" && mkdir -p "$home/bin"
    cp "$prog" "$home/bin/kuvoport"
    echo "run $r: $prog"
    "$py" bench/Soap_room.py "$home/bin/kuvoport" "$home"
  done
done
