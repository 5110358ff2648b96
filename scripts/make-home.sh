#!/usr/bin/env bash
# Makes a home folder the server runs from: bin/kuvoport (a copy of the
# program), config/ (a copy of the repository's config folder: settings, rule
# files, form descriptions, images, dictionaries, style sheets), db/firebird
# (the embedded engine's configuration) and the sample database
# data/kuvo.fdb. Start the server with DIR/bin/kuvoport /A.
#
# Usage: scripts/make-home.sh [--port-base N] [--program FILE] [--link-config] DIR
#   --port-base N   SOAPPort=N and CorbaPort=N+1, and a ServiceDisplayName
#                   and ServiceName of their own, so that the home runs
#                   beside the sample home and other homes (default 22000
#                   for a new copied home)
#   --program FILE  copy this program (default: build/release/src/server/kuvoport,
#                   which is built first, JOBS compile jobs, default all cores)
#   --link-config   config is a link to the repository's config folder
#                   (the sample home of scripts/run-server.sh); no --port-base
# An existing home keeps its settings, its other config files and its
# database: the program is replaced, missing config files are added, and the
# port settings change only with --port-base.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
usage() { echo "usage: make-home.sh [--port-base N] [--program FILE] [--link-config] DIR" >&2; exit 2; }

port_base="" program="" link=0 home=""
while [ $# -gt 0 ]; do
  case "$1" in
    --port-base) [ $# -ge 2 ] || usage; port_base="$2"; shift ;;
    --port-base=*) port_base="${1#*=}" ;;
    --program) [ $# -ge 2 ] || usage; program="$2"; shift ;;
    --program=*) program="${1#*=}" ;;
    --link-config) link=1 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    -*) echo "make-home: unknown option $1" >&2; usage ;;
    *) [ -z "$home" ] || { echo "make-home: one home folder only" >&2; usage; }; home="$1" ;;
  esac
  shift
done
[ -n "$home" ] || usage
if [ -n "$port_base" ]; then
  case "$port_base" in *[!0-9]*|"") echo "make-home: --port-base takes a number" >&2; exit 2 ;; esac
  if [ "${#port_base}" -gt 5 ] || [ "$port_base" -lt 1024 ] || [ "$port_base" -gt 65534 ]; then
    echo "make-home: --port-base must lie between 1024 and 65534" >&2
    exit 2
  fi
  [ "$link" = 0 ] || { echo "make-home: --link-config keeps the repository's settings; no --port-base" >&2; exit 2; }
fi

# The settings hold the database password, the logs users' names and form
# data, data/ the database and the users' files, bin/ the program root may
# run: the home and all that is made in it are closed to the machine's other
# users whatever the umask (the program keeps it so), and an existing home
# loses its world bits (at the end, below). The folders above it that are
# missing are made as the caller's umask makes them, as any other folder:
# a user the home is handed to (a service's) must pass them.
build_umask=$(umask)
mkdir -p "$(dirname -- "$home")"
umask "$(printf '%04o' $(( build_umask | 8#007 )))"
mkdir -p "$home"
home="$(cd "$home" && pwd)"
chmod o-rwx "$home"
if [ "$link" = 1 ] && [ -e "$home/config" ] && [ ! -L "$home/config" ]; then
  echo "make-home: $home/config is a folder of its own; --link-config would replace it" >&2
  exit 1
fi
if [ "$link" = 0 ] && [ -L "$home/config" ]; then
  echo "make-home: $home/config links to $(readlink "$home/config"); remove the link to give the home a copy" >&2
  exit 1
fi

# The program: built here unless one is given.
if [ -z "$program" ]; then
  (
    umask "$build_umask"  # the repository's build, as the caller's other builds
    # Batched (unity) sources: a first build in less than half the time of
    # one source at a time; CI builds the same way with warnings as errors.
    cmake -S "$repo" -B "$repo/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_UNITY=ON \
      -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_BENCH=OFF >/dev/null
    cmake --build "$repo/build/release" -j "${JOBS:-$(nproc)}" --target kuvoport
  )
  program="$repo/build/release/src/server/kuvoport"
fi
[ -f "$program" ] && [ -x "$program" ] || { echo "make-home: no program $program" >&2; exit 1; }
mkdir -p "$home/bin" "$home/log" "$home/data"
# Copied beside, then renamed: a running program keeps its file.
cp -f "$program" "$home/bin/.kuvoport.new"
mv -f "$home/bin/.kuvoport.new" "$home/bin/kuvoport"

conf="$home/config/kuvoport.conf"
new_conf=0
if [ "$link" = 1 ]; then
  ln -sfn "$repo/config" "$home/config"
else
  [ -e "$conf" ] || new_conf=1
  mkdir -p "$home/config"
  # Missing files only: what the home changed stays.
  cp -R --update=none "$repo/config/." "$home/config/" 2>/dev/null || cp -R -n "$repo/config/." "$home/config/"
  [ -n "$port_base" ] || [ "$new_conf" = 0 ] || port_base=22000
fi

# set_general KEY VALUE...: sets keys of [General] in the copied settings,
# in place of the key's line (or its commented-out line), else at the
# section's end; the file is replaced only once it is complete.
set_general() {
  local tmp="$conf.new" pairs
  pairs=$(printf '%s\037' "$@")
  awk -v pairs="$pairs" '
    BEGIN { n = split(pairs, p, "\037"); for (i = 1; i < n; i += 2) { want[p[i]] = p[i + 1]; order[++k] = p[i] } }
    function flush(   j) { for (j = 1; j <= k; j++) if (!(order[j] in done)) { print order[j] "=" want[order[j]]; done[order[j]] = 1 } }
    /^[[:space:]]*\[/ { if (general) flush(); general = ($0 ~ /^[[:space:]]*\[General\]/); seen = seen || general }
    general {
      line = $0; sub(/^[[:space:]]*;?[[:space:]]*/, "", line)
      eq = index(line, "="); key = eq ? substr(line, 1, eq - 1) : ""; sub(/[[:space:]]+$/, "", key)
      if (key in want && !(key in done)) { print key "=" want[key]; done[key] = 1; next }
      if (key in want && $0 !~ /^[[:space:]]*;/) next
    }
    { print }
    END { if (general) flush(); else if (!seen) { print "[General]"; flush() } }
  ' "$conf" > "$tmp"
  chmod --reference="$conf" "$tmp"
  mv -f "$tmp" "$conf"
}
if [ -n "$port_base" ]; then
  set_general SOAPPort "$port_base" CorbaPort "$((port_base + 1))" \
    ServiceDisplayName "Kuvo-Port kuvoport Server $port_base" ServiceName "Kuvoport_kuvoport_${port_base}_Service"
fi

# The embedded engine's configuration inside the home, so that the home does
# not depend on the source tree it was made from.
# shellcheck source=db/firebird-env.sh
. "$repo/db/firebird-env.sh"
mkdir -p "$home/db/firebird"
fbconf="$home/db/firebird/firebird.conf"
if [ ! -f "$fbconf" ]; then
  cp "$repo/db/firebird/firebird.conf" "$fbconf"
elif ! grep -Eq '^[[:space:]]*ServerMode[[:space:]]*=[[:space:]]*Super[[:space:]]*$' "$fbconf"; then
  # A home made before the engine ran in Super mode: the program refuses an
  # embedded open in any other mode (two lock managers on one file corrupt
  # it), so the home gets the project's engine settings; its own file is kept
  # beside them.
  cp -p "$fbconf" "$fbconf.before-super"
  cp "$repo/db/firebird/firebird.conf" "$fbconf"
  echo "make-home: $fbconf now runs the engine in Super mode (the earlier file: $fbconf.before-super)"
fi
fb_link_root "$home/db/firebird"

# The database the settings name, when it is a file of this machine. Each
# search quits at its first match itself: a reader that ends early kills the
# writer of its pipe, which pipefail takes for a failure.
db=$(sed -n '/^[[:space:]]*\[Location\]/,/^[[:space:]]*\[/{s/^[[:space:]]*DataBaseProduction[[:space:]]*=[[:space:]]*//;T;s/[[:space:]]*$//;p;q}' \
  "$conf")
db=${db:-data/kuvo.fdb}
# A path to paste: in single quotes when it holds a blank or another
# character the shell would take apart.
quoted() {
  case "$1" in
    *[!A-Za-z0-9_./+:@%=-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}
# As the program tells them apart: a name that does not begin with "/" and
# holds ":" is a server's, which make-home cannot look into.
case "$db" in
  /*|*:*) ;;
  *) db="$home/$db" ;;
esac
case "$db" in
  /*) [ -f "$db" ] || bash "$repo/scripts/create-db.sh" --sample "$db" ;;
  *) echo "make-home: the database $db is a server's, left as it is; where it does not exist yet, create it there as the home logs in: $(quoted "$repo/scripts/create-db.sh") --sample --home $(quoted "$home")" ;;
esac

# Run by root on a home of another user (the home folder's owner): what it
# made there is that user's, as is all that the program makes (root's start
# of such a home runs as its owner). Links are given, not followed.
if [ "$(id -u)" = 0 ]; then
  owner=$(stat -c '%u:%g' "$home")
  case "$owner" in
    0:*) ;;
    *) find "$home" -xdev -user 0 -exec chown -h "$owner" {} + ;;
  esac
fi

# Everything in the home without world bits, also what an earlier version
# made (links are neither changed nor followed: a linked config stays the
# repository's). The closed home folder keeps other users out of what
# cannot be changed here (files of another user).
find "$home" -perm /o=rwx ! -type l -exec chmod o-rwx {} + 2>/dev/null ||
  echo "make-home: some files in $home keep bits for other users (not this user's); the home folder itself is closed" >&2

# The folders above the home that other users cannot pass: a user the home
# is handed to (chown -R, then a service's --chuid or User=) does not reach
# it through them, and the program ends at once.
up=$(dirname -- "$home")
while :; do
  mode=$(stat -c %a -- "$up" 2>/dev/null || echo 1)
  if [ $(( 8#$mode & 1 )) -eq 0 ]; then
    echo "make-home: other users cannot pass $(quoted "$up") (owner $(stat -c %U -- "$up"), mode $mode): to run the home as another user, give that user passage (chmod o+x, or g+x with a group of theirs)" >&2
  fi
  [ "$up" != / ] || break
  up=$(dirname -- "$up")
done

soap=$(sed -n '/^[[:space:]]*\[General\]/,/^[[:space:]]*\[/{s/^[[:space:]]*SOAPPort[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/;T;p;q}' \
  "$conf")
# A program that runs on the home holds its lock file (flock): it keeps the
# program file it started from until its next start.
lock="$home/data/instance-lock"
if [ -f "$lock" ] && ! flock -n -s "$lock" true 2>/dev/null; then
  pid=$(head -n 1 "$lock" 2>/dev/null || true)
  echo "make-home: $home (SOAP port ${soap:-21000}); a program runs on it (pid ${pid:-unknown}): the new program runs from its next start ($(quoted "$home/bin/kuvoport") /S /W, then start it again)"
else
  echo "make-home: $home (SOAP port ${soap:-21000}); start it with $(quoted "$home/bin/kuvoport") /A"
fi
