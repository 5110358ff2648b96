#!/usr/bin/env bash
# A private Firebird server on the loopback interface, for tests of the
# remote path ("localhost/PORT:path"). It has its own root folder,
# firebird.conf (RemoteBindAddress = 127.0.0.1, its own port) and security
# database, all in STATE_DIR; it never touches the system's Firebird service.
#
# Usage: scripts/firebird-server.sh start|stop|status [STATE_DIR]
#   STATE_DIR            default ${TMPDIR:-/tmp}/kuvo-firebird-server-<uid>
# Environment:
#   KUVO_FB_PORT         the port (default: the one used before in STATE_DIR
#                        when free, else a free one); start prints it and
#                        writes STATE_DIR/port; a KUVO_FB_PORT that another
#                        program holds ends the start (exit code 1)
#   KUVO_FB_PASSWORD     SYSDBA's password (default masterkey)
#   KUVO_FB_WIRE_CRYPT   the server's WireCrypt (default Enabled); Disabled
#                        leaves the wire readable to a test's relay
# The server runs as Super: it holds every database file it has open with an
# exclusive lock on the file, so no embedded program or tool opens that file
# beside it (and it cannot open a file that a program holds embedded). While
# a program has its database open, look into it through such a server only:
# run the program on "localhost/PORT:FILE" and use
#   FIREBIRD=$PWD/db/firebird isql-fb -user SYSDBA -password masterkey localhost/PORT:FILE
# Its lock files go to a folder it makes fresh at every start in STATE_DIR
# (this user's only; FIREBIRD_LOCK from outside is not used).
# Starting a running server only prints its port.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=db/firebird-env.sh
. "$repo/db/firebird-env.sh"

cmd="${1:-}"
state="${2:-${TMPDIR:-/tmp}/kuvo-firebird-server-$(id -u)}"
case "$state" in /*) ;; *) state="$PWD/$state" ;; esac
root="$state/root"
pidfile="$state/firebird.pid"
password="${KUVO_FB_PASSWORD:-masterkey}"
wire_crypt="${KUVO_FB_WIRE_CRYPT:-Enabled}"
case "$wire_crypt" in Enabled|Disabled|Required) ;; *) echo "firebird-server: KUVO_FB_WIRE_CRYPT: $wire_crypt" >&2; exit 2 ;; esac

server_bin() {
  local b
  for b in "$(command -v firebird 2>/dev/null || true)" /usr/sbin/firebird; do
    if [ -n "$b" ] && [ -x "$b" ]; then echo "$b"; return 0; fi
  done
  echo "firebird-server: no Firebird server binary; run scripts/install-deps.sh" >&2
  return 1
}

# The pid of our running server, or nothing.
running_pid() {
  local pid
  [ -f "$pidfile" ] || return 0
  pid="$(cat "$pidfile")"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
     [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "firebird" ]; then
    echo "$pid"
  fi
}

# The tests of this machine claim the ports they choose, before the
# programs they start bind them: a lock on a file of the port in this folder
# (tests/support/TestPorts.cpp, tests/server/tools/program_home.py). A port
# claimed there is not taken, and the server's own port is claimed for it
# while it starts (once it listens, a test's look at the port finds it
# taken). Without the folder (no test ran here) nothing is claimed.
claims="${TMPDIR:-/tmp}/kuvo-test-ports-$(id -u)"

# Claims port $1; false when another holds its claim.
claim_port() {
  [ -d "$claims" ] || return 0
  exec {claim_fd}>>"$claims/$1" 2>/dev/null || return 0
  flock -n "$claim_fd" || { exec {claim_fd}>&-; return 1; }
}

# A port outside the kernel's range for outgoing connections (any process
# that connects anywhere may take one of that range before the server binds
# it), free on every address and claimed by no test.
free_port() {
  python3 -c 'import fcntl, os, random, socket, sys
claims = sys.argv[1]
low, high = (int(v) for v in open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[:2])
def claimed(p):
    try:
        fd = os.open(os.path.join(claims, str(p)), os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)
for _ in range(200):
    p = random.choice([random.randint(10000, low - 1), random.randint(high + 1, 65535)])
    if claimed(p): continue
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("0.0.0.0", p)); print(p); break
    except OSError: pass
    finally: s.close()' "$claims"
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

write_root() {
  local port="$1" mode="$2"
  fb_link_root "$root"
  cat > "$root/firebird.conf" <<CONF
# Written by scripts/firebird-server.sh; replaced at every start.
ServerMode = $mode
RemoteBindAddress = 127.0.0.1
RemoteServicePort = $port
SecurityDatabase = $state/security3.fdb
AuthServer = Srp
UserManager = Srp
WireCrypt = $wire_crypt
CONF
  # The security database under the name the system's server gives it, so
  # that a user's password changes as on that server:
  # gsec -database localhost/PORT:security.db
  cat > "$root/databases.conf" <<CONF
# Written by scripts/firebird-server.sh; replaced at every start.
security.db = $state/security3.fdb
{
	RemoteAccess = false
}
CONF
}

# Creates the security database on first start and sets SYSDBA's password
# (through the embedded engine, before the server runs).
write_security_db() {
  local sql=""
  if [ ! -f "$state/security3.fdb" ]; then
    sql="CREATE DATABASE $(fb_sql_quote "$state/security3.fdb") USER 'SYSDBA';"
  else
    sql="CONNECT $(fb_sql_quote "$state/security3.fdb") USER 'SYSDBA';"
  fi
  printf '%s\nCREATE OR ALTER USER SYSDBA PASSWORD %s USING PLUGIN Srp;\nCOMMIT;\n' \
    "$sql" "$(fb_sql_quote "$password")" |
    FIREBIRD="$root" isql-fb -q -b >"$state/setup.log" 2>&1 ||
    { cat "$state/setup.log" >&2; echo "firebird-server: cannot set up the security database" >&2; exit 1; }
}

start() {
  local pid port bin
  pid="$(running_pid)"
  if [ -n "$pid" ]; then
    cat "$state/port"
    return 0
  fi
  bin="$(server_bin)"
  port="${KUVO_FB_PORT:-}"
  # The port asked for is the one the homes set for it reach: another
  # program on it would answer them in the server's place.
  if [ -n "$port" ] && port_open "$port"; then
    echo "firebird-server: not started: port $port is taken by another program (KUVO_FB_PORT); free it or choose another port" >&2
    exit 1
  fi
  if [ -z "$port" ] && [ -f "$state/port" ]; then port="$(cat "$state/port")"; fi
  if [ -n "$port" ] && ! port_open "$port"; then
    claim_port "$port" || true  # its own port: a test's claim of it is stale
  else
    port=""
    for _ in 1 2 3 4 5 6 7 8; do
      port="$(free_port)"
      [ -n "$port" ] && claim_port "$port" && break
      port=""
    done
    [ -n "$port" ] || { echo "firebird-server: no free port found" >&2; exit 1; }
  fi
  write_root "$port" Super
  # A lock folder made fresh for this run, never one found ready-made.
  rm -rf "$state"/lock "$state"/lock.*
  FIREBIRD_LOCK="$(mktemp -d "$state/lock.XXXXXX")"
  export FIREBIRD_LOCK
  write_security_db
  # setsid and closed standard streams: the server must not hold the pipes of
  # whoever started it (CTest waits for them to close).
  FIREBIRD="$root" setsid "$bin" </dev/null >"$state/server.log" 2>&1 &
  echo $! > "$pidfile"
  echo "$port" > "$state/port"
  # Up to 30 s: a loaded machine (a parallel test run) starts it slowly.
  for _ in $(seq 1 300); do
    if port_open "$port"; then
      echo "$port"
      return 0
    fi
    # Gone, not merely still starting: until setsid has run the server, the
    # process bears another name.
    kill -0 "$(cat "$pidfile")" 2>/dev/null || break
    sleep 0.1
  done
  cat "$state/server.log" >&2 || true
  tail -n 20 "$root/firebird.log" >&2 2>/dev/null || true
  stop
  echo "firebird-server: the server did not start on port $port" >&2
  exit 1
}

stop() {
  local pid
  pid="$(running_pid)"
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    # Gone before the next start binds its port and opens its files.
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$pidfile"
}

mkdir -p "$state"
# The state folder holds the server's root and lock files: this user's own.
if [ -L "$state" ] || [ ! -O "$state" ]; then
  echo "firebird-server: $state is not a folder of this user; choose another STATE_DIR" >&2
  exit 1
fi
chmod 700 "$state"
exec 9>"$state/.lock"
flock 9
case "$cmd" in
  start) start ;;
  stop) stop ;;
  status)
    if [ -n "$(running_pid)" ]; then echo "running on port $(cat "$state/port")"; else echo "stopped"; exit 1; fi ;;
  *) echo "usage: firebird-server.sh start|stop|status [STATE_DIR]" >&2; exit 2 ;;
esac
