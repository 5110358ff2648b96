#!/usr/bin/env bash
# Installs what is missing, builds the server (optimised; JOBS compile jobs,
# default all cores) and starts it in the foreground with the given
# arguments; Ctrl-C (or SIGTERM) stops it cleanly.
#
# The program reads config/<name>.conf beside its program folder, so it runs
# from the sample home build/release/home that scripts/make-home.sh makes:
# bin/kuvoport (a copy of the build), config (a link to the repository's
# config folder), db/firebird, data/kuvo.fdb (the sample database, made once)
# and log/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
home=build/release/home
bash scripts/make-home.sh --link-config "$home"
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
