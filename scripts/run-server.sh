#!/usr/bin/env bash
# Installs what is missing, builds the server (optimised) and starts it in the
# foreground with the given arguments; Ctrl-C (or SIGTERM) stops it cleanly.
#
# The program reads config/<name>.conf beside its program folder, so it runs
# from a home folder build/release/home: bin/kuvoport (a copy of the build),
# config (a link to the repository's config folder), and the log and data
# folders it creates itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target kuvoport
home=build/release/home
mkdir -p "$home/bin"
cp -f build/release/src/server/kuvoport "$home/bin/kuvoport"
ln -sfn "$PWD/config" "$home/config"
# The embedded database is made from db/schema.sql and db/sample.sql on first start.
mkdir -p "$home/data"
[ -f "$home/data/kuvo.fdb" ] || bash scripts/create-db.sh --sample "$home/data/kuvo.fdb"
# The server runs in the background of this script so that, once it listens,
# the script can print how to run the demo client against it; Ctrl-C and
# SIGTERM are passed on, and the script ends with the server's exit code.
port=$(sed -n 's/^[[:space:]]*SOAPPort[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' config/kuvoport.conf | head -n 1)
port=${port:-21000}
"$home/bin/kuvoport" "$@" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null' INT TERM
for _ in $(seq 600); do
  kill -0 "$server" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "run-server: listening on port $port; the demo client: python3 scripts/demo-session.py $port"
    break
  fi
  sleep 0.1
done
status=0
wait "$server" || status=$?
# A signal interrupts the first wait; the second collects the exit code.
if kill -0 "$server" 2>/dev/null; then
  status=0
  wait "$server" || status=$?
fi
exit "$status"
