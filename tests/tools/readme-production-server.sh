#!/usr/bin/env bash
# Follows README.md's operator steps for a production Firebird server, its
# shell blocks as written, with a private server (scripts/firebird-server.sh,
# SYSDBA's password masterkey as scripts/install-deps.sh leaves the
# system's) standing in for the system's, and the machine's places mapped
# into a folder of the test (/etc, /var/lib/firebird, /backup, /tmp, ~/kuvo;
# port 3050 to the private server's). The lines that install and start the
# system's service are left out. Checked on the way:
#  - the first block changes SYSDBA's password before anything else is on
#    the server: masterkey is refused afterwards, the new one (in a file only
#    its owner reads) accepted, Debian's note holds it;
#  - a home's database moves to the server; two homes run on it at once (a
#    form stored by one opens in the other; a form id that does not exist is
#    named so by the demo client);
#  - the backups of the README (kuvoport /B, the home's archive, the
#    server's gbak) are readable by their owner only under umask 022, and
#    the restored copy is sound;
#  - make-home.sh on a home whose database is a server's says how to create
#    a fresh one there, and that command creates it.
#   tests/tools/readme-production-server.sh PROGRAM
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
program="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/readme-production-server.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$repo/scripts/firebird-server.sh" stop "$work/server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# The README's commands close their files themselves.
umask 022
unset ISC_USER ISC_PASSWORD
export KUVO_LOCK_DIR="$work/lock" ASAN_OPTIONS=detect_leaks=0
mkdir -p "$work/lock" "$work/backup" "$work/tmp" "$work/etc/firebird/3.0" "$work/var/lib/firebird"
fail() { echo "FAIL: $*" >&2; exit 1; }
say() { echo "readme-production-server: $*"; }

# The shell blocks of a README section, one file each: DIR/1.sh, DIR/2.sh...
blocks() {
  local heading="$1" dir="$2"
  mkdir -p "$dir"
  awk -v heading="$heading" -v dir="$dir" '
    $0 == heading { inside = 1; next }
    inside && /^##/ { inside = 0 }
    inside && /^```sh$/ { n++; block = 1; next }
    block && /^```$/ { block = 0; next }
    block { print > (dir "/" n ".sh") }
  ' "$repo/README.md"
}
# A block as this test runs it: the machine's places mapped into the test's
# folder, the lines that install or start the system's service left out.
mapped() {
  local chown=""
  [ "$(id -u)" = 0 ] && id firebird >/dev/null 2>&1 || chown='s/ -o firebird -g firebird / /;'
  sed -e '/^apt-get install /d' -e '/^systemctl /d' -e '/\(systemctl\|service\|update-rc\.d\) [^;]*firebird3\.0/d' \
    -e "$chown" \
    -e "s|localhost/3050:|localhost/$port:|g" \
    -e "s|/var/lib/firebird/kuvo|$work/var/lib/firebird/kuvo|g" \
    -e "s|/etc/kuvo-firebird.password|$work/etc/kuvo-firebird.password|g" \
    -e "s|/etc/firebird/3.0/SYSDBA.password|$work/etc/firebird/3.0/SYSDBA.password|g" \
    -e "s|/backup/|$work/backup/|g" -e "s|/tmp/kuvo.fbk|$work/tmp/kuvo.fbk|g" \
    -e "s|~/kuvo\\b|$home_a|g" -e "s|2026-12-14|$(date +%F)|g" "$1"
}
# run_block FILE: what the block wrote goes to FILE.out (and is shown).
run_block() {
  mapped "$1" >"$1.run"
  say "running $(basename "$(dirname "$1")") block $(basename "$1"):"
  sed 's/^/    /' "$1.run"
  bash -euo pipefail "$1.run" >"$1.out" 2>&1 || { cat "$1.out"; fail "the block $1 failed"; }
  sed 's/^/  > /' "$1.out"
}
mode_of() { stat -c %a "$1"; }
closed() {  # FILE...: each exists and is its owner's only
  local f
  for f in "$@"; do
    [ -f "$f" ] || fail "no file $f"
    [ "$(mode_of "$f")" = 600 ] || fail "$f has mode $(mode_of "$f"), not 600"
  done
}
free_port() {  # a base of two ports outside the kernel's range for outgoing connections
  python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import program_home; print(program_home.free_port(2))' \
    "$repo/tests/server/tools"
}
make_home() {  # DIR
  bash "$repo/scripts/make-home.sh" --port-base "$(free_port)" --program "$program" "$1" >"$work/make.txt" 2>&1 ||
    { cat "$work/make.txt"; fail "make-home.sh $1"; }
}
# start DIR: the program of the home in the background, until it listens.
start() {
  (cd "$1" && exec "$1/bin/kuvoport" /A >"$1/out.txt" 2>&1) &
  echo $! >"$1/pid"
  pids+=($!)
  local _
  for _ in $(seq 1200); do
    grep -q 'SOAP endpoint http://' "$1/out.txt" 2>/dev/null && return 0
    kill -0 "$(cat "$1/pid")" 2>/dev/null || break
    sleep 0.1
  done
  cat "$1/out.txt" "$1/log/kuvoport.log" 2>/dev/null || true
  fail "the program of $1 did not start"
}
stop() {
  local pid status=0
  pid=$(cat "$1/pid")
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "the program of $1 ended with $status"
}
port_of() { sed -n 's/^SOAPPort=//p;T;q' "$1/config/kuvoport.conf"; }
demo() {  # DIR ARGS...: the demo client against the home's port
  local dir="$1"
  shift
  python3 "$repo/scripts/demo-session.py" "$(port_of "$dir")" "$@" >"$work/demo.txt" 2>&1
}
# settings DIR FILE: the keys of the README's [Location] block (FILE) set in
# the home's [Location] section, in place of the keys it has.
settings() {
  local conf="$1/config/kuvoport.conf"
  awk -v block="$2" -v password="$(cat "$work/etc/kuvo-firebird.password")" '
    BEGIN { while ((getline line < block) > 0) if (line ~ /=/) {
              k = substr(line, 1, index(line, "=") - 1); v = substr(line, index(line, "=") + 1)
              if (k == "DataBasePassword") v = password
              want[k] = v; order[++n] = k } }
    function flush(   i) { for (i = 1; i <= n; i++) if (!(order[i] in done)) print order[i] "=" want[order[i]] }
    /^\[/ { if (loc) flush(); loc = ($0 == "[Location]" && !seen); seen = seen || loc }
    loc { k = $0; sub(/=.*/, "", k); if (k in want) { print k "=" want[k]; done[k] = 1; next } }
    { print }
    END { if (loc) flush() }
  ' "$conf" >"$conf.new"
  chmod --reference="$conf" "$conf.new"
  mv "$conf.new" "$conf"
}
sql() {  # DATABASE STATEMENT: through the private server with the new password
  printf 'SET HEADING OFF;\n%s\n' "$2" |
    isql-fb -q -user SYSDBA -fetch_password "$work/etc/kuvo-firebird.password" "localhost/$port:$1"
}

blocks "### Backing up" "$work/backing-up"
blocks "### A Firebird server for production" "$work/production"
[ -f "$work/backing-up/1.sh" ] && [ -f "$work/production/3.sh" ] && [ ! -e "$work/production/4.sh" ] ||
  fail "README.md: not the blocks this test follows (Backing up: 1, A Firebird server for production: 3)"
awk '/^```ini$/ { b = 1; next } b && /^```$/ { exit } b' \
  <(sed -n '/^### A Firebird server for production$/,/^## /p' "$repo/README.md") >"$work/production/settings.ini"
grep -q '^DataBasePassword=' "$work/production/settings.ini" || fail "README.md: no [Location] block"

# The stand-in of the system's server, as scripts/install-deps.sh leaves it:
# SYSDBA's password masterkey (nothing goes on it before the first block).
port=$(KUVO_FB_PASSWORD=masterkey bash "$repo/scripts/firebird-server.sh" start "$work/server")
home_a="$work/kuvo" home_b="$work/kuvo-b"
make_home "$home_a"
make_home "$home_b"

# An embedded home backed up while it runs.
start "$home_a"
demo "$home_a" || { cat "$work/demo.txt"; fail "the demo on $home_a"; }
run_block "$work/backing-up/1.sh"
closed "$work/backup/kuvo-$(date +%F).fbk" "$work/backup/kuvo-home-$(date +%F).tgz"
tar -tzf "$work/backup/kuvo-home-$(date +%F).tgz" >"$work/listing.txt"
grep -qx 'config/kuvoport.conf' "$work/listing.txt" || fail "no settings in the archive"
# Out of the way of the server's backup of the same name below.
mkdir "$work/backup/embedded"
mv "$work/backup/"kuvo-* "$work/backup/embedded/"
stop "$home_a"

# Debian's note of SYSDBA's password, root's only.
printf '# Password for firebird SYSDBA user\nISC_USER=sysdba\nISC_PASSWORD="masterkey"\n' \
  >"$work/etc/firebird/3.0/SYSDBA.password"
chmod 600 "$work/etc/firebird/3.0/SYSDBA.password"
login() { gsec -user SYSDBA "$@" -database "localhost/$port:security.db" -display </dev/null >/dev/null 2>&1; }
login -password masterkey || fail "the private server does not take masterkey"
run_block "$work/production/1.sh"
closed "$work/etc/kuvo-firebird.password"
! login -password masterkey || fail "SYSDBA still logs in with masterkey"
login -fetch_password "$work/etc/kuvo-firebird.password" || fail "SYSDBA does not log in with the new password"
( . "$work/etc/firebird/3.0/SYSDBA.password"; [ "$ISC_PASSWORD" = "$(cat "$work/etc/kuvo-firebird.password")" ] ) ||
  fail "Debian's note does not hold the new password"
[ -d "$work/var/lib/firebird/kuvo" ] || fail "no folder for the database"
say "SYSDBA's password changed first: masterkey refused, the new one accepted"

# The home's database moved to the server; both homes on it.
run_block "$work/production/2.sh"
[ ! -e "$work/tmp/kuvo.fbk" ] || fail "the moved database's backup is left in /tmp"
mapped "$work/production/settings.ini" >"$work/settings.ini"
settings "$home_a" "$work/settings.ini"
settings "$home_b" "$work/settings.ini"
start "$home_a"
start "$home_b"
stored=$(sql "$work/var/lib/firebird/kuvo/kuvo.fdb" 'SELECT MAX(FORMID) FROM FORMS;' | tr -d ' \n')
[ -n "$stored" ] && [ "$stored" != "<null>" ] || fail "no form moved to the server"
demo "$home_a" || { cat "$work/demo.txt"; fail "the demo on $home_a through the server"; }
demo "$home_b" --formid "$stored" || { cat "$work/demo.txt"; fail "home B does not open the form $stored of home A"; }
grep -q 'Save and exit: stored and closed' "$work/demo.txt" || { cat "$work/demo.txt"; fail "no save in home B"; }
! demo "$home_b" --formid 999999 || fail "the demo opened a form that does not exist"
grep -q 'the form id 999999 does not exist' "$work/demo.txt" || { cat "$work/demo.txt"; fail "the demo does not say the form id does not exist"; }
say "two homes on one database: form $stored of one home stored again by the other"

# The server's backup while both run: closed, restored and sound.
run_block "$work/production/3.sh"
closed "$work/backup/kuvo-$(date +%F).fbk"
[ ! -s "$work/production/3.sh.out" ] || fail "gbak or gfix said something (gfix -v -full prints nothing for a sound database)"
say "the server's backup is closed (600) and its restore sound"
stop "$home_a"
stop "$home_b"

# A home whose settings name a database that does not exist on the server
# yet: make-home.sh says how to create it, and that command creates it.
home_c="$work/kuvo-c"
make_home "$home_c"
sed 's|/kuvo/kuvo.fdb|/kuvo/fresh.fdb|' "$work/settings.ini" >"$work/fresh.ini"
settings "$home_c" "$work/fresh.ini"
bash "$repo/scripts/make-home.sh" --program "$program" "$home_c" >"$work/make.txt" 2>&1 || { cat "$work/make.txt"; fail "make-home.sh again"; }
create=$(sed -n 's/.*create it there as the home logs in: //p' "$work/make.txt")
[ -n "$create" ] || { cat "$work/make.txt"; fail "make-home.sh gives no command for a server's database"; }
say "make-home.sh: $create"
bash -c "$create" || fail "the command of make-home.sh failed"
[ "$(sql "$work/var/lib/firebird/kuvo/fresh.fdb" "SELECT COUNT(*) FROM RDB\$RELATIONS WHERE RDB\$RELATION_NAME = 'FORMS';" | tr -d ' \n')" = 1 ] ||
  fail "no fresh database with the schema on the server"
say "a fresh database made on the server as make-home.sh says"
say "ok"
