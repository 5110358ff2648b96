#!/usr/bin/env bash
# Installs what is missing, builds the server (optimised; JOBS compile jobs,
# default all cores) and starts it in the foreground with the given
# arguments; Ctrl-C (or SIGTERM) stops it cleanly.
#   scripts/run-server.sh [args]              the sample home build/release/home
#   scripts/run-server.sh --home DIR [args]   a home made by scripts/make-home.sh
#                                             (nothing is installed or built)
#
# The program reads config/<name>.conf beside its program folder, so it runs
# from the sample home build/release/home that scripts/make-home.sh makes:
# bin/kuvoport (a copy of the build), config (a link to the repository's
# config folder), db/firebird, data/kuvo.fdb (the sample database, made once)
# and log/.
#
# "/S" stops the program that runs on the sample home before anything is
# installed, built or made (a source that does not compile stops nothing).
#
# Once the program's SOAP endpoint listens, the script says so with the demo
# client's command line. Its exit code is the program's: 2 when another
# instance runs on the home (the script says which process and port), 3
# after "/S" that found no instance (the program's own codes, README).
set -euo pipefail
cd "$(dirname "$0")/.."
home=build/release/home
if [ "${1:-}" = --home ]; then
  [ $# -ge 2 ] || { echo "usage: run-server.sh [--home DIR] [args]" >&2; exit 2; }
  home=$2
  shift 2
  [ -x "$home/bin/kuvoport" ] || {
    echo "run-server: no program $home/bin/kuvoport; make the home with scripts/make-home.sh" >&2
    exit 1
  }
else
  stop=0
  for arg in "$@"; do
    case "$arg" in /[Ss]) stop=1 ;; esac
  done
  if [ "$stop" = 0 ]; then
    bash scripts/install-deps.sh
    bash scripts/make-home.sh --link-config "$home"
  elif [ ! -x "$home/bin/kuvoport" ]; then
    # No sample home: nothing runs on it (the program's own code for that).
    echo "run-server: no program $home/bin/kuvoport: no running instance found" >&2
    exit 3
  fi
fi
# sed quits at the first match itself (under pipefail, a reader that ends
# early would kill the writer of its pipe and fail the line).
port=$(sed -n '/^[[:space:]]*\[General\]/,/^[[:space:]]*\[/{s/^[[:space:]]*SOAPPort[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/;T;p;q}' \
  "$home/config/kuvoport.conf")
port=${port:-21000}

# The program writes its console lines into two files, which are shown as
# they grow; the script reads from them what the program says.
out=$(mktemp)
err=$(mktemp)
server=
cleanup() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null
  rm -f "$out" "$err"
}
trap cleanup EXIT
"$home/bin/kuvoport" "$@" >"$out" 2>"$err" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null' INT TERM
# The lines shown until the program ends (a Ctrl-C leaves them running).
(trap '' INT; exec tail -n +1 -f --pid="$server" "$out") &
show_out=$!
(trap '' INT; exec tail -n +1 -f --pid="$server" "$err" >&2) &
show_err=$!

# The program's own line, not a connection to the port: another program
# may listen there.
for _ in $(seq 600); do
  kill -0 "$server" 2>/dev/null || break
  listening=$(sed -n 's|.*SOAP endpoint http://.*:\([0-9][0-9]*\)/.*|\1|;T;p;q' "$out")
  if [ -n "$listening" ]; then
    echo "run-server: listening on port $listening; the demo client: python3 scripts/demo-session.py $listening"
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
server=
wait "$show_out" "$show_err" 2>/dev/null || true

# A path as the shell takes it: in single quotes when it holds a blank or
# another character the shell would take apart.
quoted() {
  case "$1" in
    *[!A-Za-z0-9_./+:@%=-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}
home=$(realpath -m "$home")
if [ "$status" -eq 2 ]; then
  pid=$(sed -n 's/.*already running (pid \([0-9][0-9]*\)).*/\1/;T;p;q' "$err")
  exe=$(readlink "/proc/${pid:-0}/exe" 2>/dev/null | sed 's/ (deleted)$//' || true)
  # The home's lock names the program that runs on it (whatever path it was
  # started by); else by path: a program made again since that process
  # started is a new file.
  held=$(head -n 1 "$home/data/instance-lock" 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$held" = "$pid" ] || { [ -n "$exe" ] && [ "$exe" = "$home/bin/kuvoport" ]; }; then
    echo "run-server: not started: a program already runs on $home (pid $pid, SOAP port $port); stop it with $(quoted "$home/bin/kuvoport") /S" >&2
  else
    echo "run-server: not started: a program of the same display name already runs (pid ${pid:-unknown}${exe:+, $exe}); give this home its own ServiceDisplayName (scripts/make-home.sh --port-base)" >&2
  fi
elif [ "$status" -eq 1 ] && grep -q 'SOAP endpoint not listening' "$out"; then
  # The program's own reason ("bind: Address already in use": another program
  # holds the port).
  why=$(sed -n 's/.*SOAP endpoint not listening (port [0-9]*): //;T;p;q' "$out")
  echo "run-server: not started: the SOAP endpoint cannot listen on port $port (${why:-see the log}); see $home/log/kuvoport.log" >&2
fi
exit "$status"
