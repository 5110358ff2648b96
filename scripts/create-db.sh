#!/usr/bin/env bash
# Creates a fresh database of the filing editor with isql-fb: SQL dialect 1,
# the schema of db/schema.sql and, with --sample, the reference data of
# db/sample.sql. A file of this machine is made through the embedded engine;
# a Firebird server's database (host:/path or host/port:/path) through that
# server, in a folder its user may write.
#
# Usage: scripts/create-db.sh [--sample] [--force] [--no-forced-writes] [--home DIR] [FILE]
#   --sample            also load db/sample.sql
#   --force             replace FILE when it exists (nobody may have it open;
#                       a file of this machine only)
#   --no-forced-writes  asynchronous writes (tests and benchmarks only: a
#                       crash of the machine can lose committed work)
#   --home DIR          the database of the home made by scripts/make-home.sh
#                       ([Location] DataBaseProduction of DIR/config/kuvoport.conf)
#                       when no FILE is given, and on a server the home's login
#                       (DataBaseUser, DataBasePassword)
# On a server without --home, the login is ISC_USER (default SYSDBA) and
# ISC_PASSWORD from the environment. The project's Firebird root (db/firebird)
# is used unless FIREBIRD is set; FIREBIRD_LOCK defaults to a fresh temporary
# folder.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=db/firebird-env.sh
. "$repo/db/firebird-env.sh"
usage="usage: create-db.sh [--sample] [--force] [--no-forced-writes] [--home DIR] [FILE]"

sample=0 force=0 async=0 file="" home=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sample) sample=1 ;;
    --force) force=1 ;;
    --no-forced-writes) async=1 ;;
    --home) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; home="$2"; shift ;;
    --home=*) home="${1#*=}" ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    -*) echo "create-db: unknown option $1" >&2; exit 2 ;;
    *) [ -z "$file" ] || { echo "create-db: one database file only" >&2; exit 2; }; file="$1" ;;
  esac
  shift
done

# setting KEY: the first value of KEY in [Location] of the home's settings,
# without the blanks around it (as the program reads it).
setting() {
  sed -n '/^[[:space:]]*\[Location\]/,/^[[:space:]]*\[/{s/^[[:space:]]*'"$1"'[[:space:]]*=[[:space:]]*//;T;s/[[:space:]]*$//;p;q}' \
    "$conf"
}
if [ -n "$home" ]; then
  conf="$home/config/kuvoport.conf"
  [ -r "$conf" ] || { echo "create-db: cannot read $conf (the settings of the home $home)" >&2; exit 1; }
  if [ -z "$file" ]; then
    file=$(setting DataBaseProduction)
    file=${file:-data/kuvo.fdb}
    case "$file" in /*|*:*) ;; *) file="$(cd "$home" && pwd)/$file" ;; esac
  fi
fi
[ -n "$file" ] || { echo "$usage" >&2; exit 2; }

# As the program tells them apart: a name that does not begin with "/" and
# holds ":" is a server's.
server=0
case "$file" in
  /*) ;;
  *:*) server=1 ;;
  *) file="$PWD/$file" ;;
esac

fb_link_root "$repo/db/firebird"  # repairs links that point nowhere
if [ -z "${FIREBIRD:-}" ]; then
  export FIREBIRD="$repo/db/firebird"
fi
tmp_lock=""
if [ -z "${FIREBIRD_LOCK:-}" ]; then
  tmp_lock="$(mktemp -d)"
  export FIREBIRD_LOCK="$tmp_lock"
fi
cleanup() { [ -z "$tmp_lock" ] || rm -rf "$tmp_lock"; }
trap cleanup EXIT

# The login: the tools read ISC_USER and ISC_PASSWORD from the environment,
# which other users cannot see (a command line they can).
if [ "$server" = 1 ]; then
  [ "$force" = 0 ] || { echo "create-db: --force replaces a file of this machine only; drop a server's database with isql-fb (DROP DATABASE)" >&2; exit 2; }
  if [ -n "$home" ]; then
    ISC_USER=$(setting DataBaseUser)
    ISC_PASSWORD=$(setting DataBasePassword)
    ISC_USER=${ISC_USER:-SYSDBA}
    ISC_PASSWORD=${ISC_PASSWORD:-masterkey}
  fi
  export ISC_USER="${ISC_USER:-SYSDBA}"
  [ -n "${ISC_PASSWORD:-}" ] || { echo "create-db: $file is a server's database: give the login (--home DIR, or ISC_PASSWORD)" >&2; exit 2; }
  export ISC_PASSWORD
  login="USER $(fb_sql_quote "$ISC_USER") PASSWORD $(fb_sql_quote "$ISC_PASSWORD")"
else
  if [ -e "$file" ]; then
    [ "$force" = 1 ] || { echo "create-db: $file exists (use --force to replace it)" >&2; exit 1; }
    rm -f "$file"
  fi
  mkdir -p "$(dirname "$file")"
  export ISC_USER=SYSDBA
  unset ISC_PASSWORD
  login="USER 'SYSDBA'"
fi

created=0
fail() {
  echo "create-db: $1" >&2
  if [ "$created" = 1 ]; then
    if [ "$server" = 1 ]; then
      echo "DROP DATABASE;" | isql-fb -q -user "$ISC_USER" "$file" >/dev/null 2>&1 || echo "create-db: $file is left on the server; drop it (isql-fb, DROP DATABASE)" >&2
    else
      rm -f "$file"
    fi
  fi
  exit 1
}

# The statement goes through standard input: the password stays off every
# command line.
printf 'SET SQL DIALECT 1;\nCREATE DATABASE %s %s PAGE_SIZE 8192 DEFAULT CHARACTER SET NONE;\n' \
  "$(fb_sql_quote "$file")" "$login" | isql-fb -q -b || fail "cannot create $file"
created=1
# Loading with forced writes would sync the disk at every DDL commit.
gfix -write async -user "$ISC_USER" "$file" || fail "gfix failed"
isql-fb -q -b -user "$ISC_USER" -i "$repo/db/schema.sql" "$file" || fail "db/schema.sql failed"
if [ "$sample" = 1 ]; then
  isql-fb -q -b -user "$ISC_USER" -i "$repo/db/sample.sql" "$file" || fail "db/sample.sql failed"
fi
if [ "$async" = 0 ]; then
  gfix -write sync -user "$ISC_USER" "$file" || fail "gfix failed"
fi
