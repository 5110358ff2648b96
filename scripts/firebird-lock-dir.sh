#!/usr/bin/env bash
# Which program holds a database FILE embedded, and where its engine keeps
# its lock files.
#
# The rule: one database file has one lock manager. The embedded engine runs
# in Super mode (db/firebird/firebird.conf) and holds every file it opens with
# an exclusive lock on the file itself, so while a program has FILE open no
# other program and no embedded tool (isql-fb, gfix, gbak) opens it, whatever
# path, mount or lock folder it uses; they are refused with "Database already
# opened with engine instance, incompatible with current". Each program keeps
# its lock files in a folder it makes fresh for itself
# (/dev/shm/kuvo-firebird-<uid>-<random>, only its user may enter it) and
# removes at its end; a folder of an ended program goes at the next start.
# To look into a live database: run the program on a Firebird server
# (scripts/firebird-server.sh start prints the port; settings name
# "localhost/PORT:FILE") and use
#   FIREBIRD=$PWD/db/firebird isql-fb -user SYSDBA -password masterkey localhost/PORT:FILE
# or stop the program and open FILE directly.
#
# Usage: scripts/firebird-lock-dir.sh FILE
# Prints the holding process and its lock folder (exit 0), or says that
# nobody holds FILE (exit 1).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 FILE" >&2
  exit 2
fi
file="$(realpath -e -- "$1")"
# The file as /proc/locks names it: MAJOR:MINOR:INODE, in hex for the device.
dev="$(stat -c '%D' -- "$file")"
ino="$(stat -c '%i' -- "$file")"
major=$(( 16#$dev >> 8 ))
minor=$(( (16#$dev & 0xff) | ((16#$dev >> 12) & 0xfff00) ))
where="$(printf '%02x:%02x:%s' "$major" "$minor" "$ino")"
pid="$(awk -v w="$where" '$2 == "FLOCK" && $4 == "WRITE" && $6 == w { print $5; exit }' /proc/locks)"
if [ -z "$pid" ]; then
  echo "$file: no program holds it; with the program stopped, tools open it directly:"
  echo "  FIREBIRD=$(cd "$(dirname "$0")/.." && pwd)/db/firebird isql-fb -user SYSDBA $file"
  exit 1
fi
name="$(cat "/proc/$pid/comm" 2>/dev/null || echo '?')"
lock="$(grep -m1 -o '/[^ ]*/fb_lock_[0-9a-f]*' "/proc/$pid/maps" 2>/dev/null || true)"
echo "$file: held by process $pid ($name)"
if [ -n "$lock" ]; then
  echo "lock folder: $(dirname -- "$lock")"
fi
echo "look into it through a Firebird server (scripts/firebird-server.sh), or stop the program"
