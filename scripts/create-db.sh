#!/usr/bin/env bash
# Creates a fresh database of the filing editor with isql-fb and the embedded
# engine: SQL dialect 1, the schema of db/schema.sql and, with --sample, the
# reference data of db/sample.sql.
#
# Usage: scripts/create-db.sh [--sample] [--force] [--no-forced-writes] FILE
#   --sample            also load db/sample.sql
#   --force             replace FILE when it exists (nobody may have it open)
#   --no-forced-writes  asynchronous writes (tests and benchmarks only: a
#                       crash of the machine can lose committed work)
# The project's Firebird root (db/firebird) is used unless FIREBIRD is set;
# FIREBIRD_LOCK defaults to a fresh temporary folder.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=db/firebird-env.sh
. "$repo/db/firebird-env.sh"

sample=0 force=0 async=0 file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sample) sample=1 ;;
    --force) force=1 ;;
    --no-forced-writes) async=1 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "create-db: unknown option $1" >&2; exit 2 ;;
    *) [ -z "$file" ] || { echo "create-db: one database file only" >&2; exit 2; }; file="$1" ;;
  esac
  shift
done
[ -n "$file" ] || { echo "usage: create-db.sh [--sample] [--force] [--no-forced-writes] FILE" >&2; exit 2; }

case "$file" in /*) ;; *) file="$PWD/$file" ;; esac
if [ -e "$file" ]; then
  [ "$force" = 1 ] || { echo "create-db: $file exists (use --force to replace it)" >&2; exit 1; }
  rm -f "$file"
fi
mkdir -p "$(dirname "$file")"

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

fail() {
  echo "create-db: $1" >&2
  rm -f "$file"
  exit 1
}

printf 'SET SQL DIALECT 1;\nCREATE DATABASE %s USER %s PAGE_SIZE 8192 DEFAULT CHARACTER SET NONE;\n' \
  "$(fb_sql_quote "$file")" "'SYSDBA'" | isql-fb -q -b || fail "cannot create $file"
# Loading with forced writes would sync the disk at every DDL commit.
gfix -write async -user SYSDBA "$file" || fail "gfix failed"
isql-fb -q -b -user SYSDBA -i "$repo/db/schema.sql" "$file" || fail "db/schema.sql failed"
if [ "$sample" = 1 ]; then
  isql-fb -q -b -user SYSDBA -i "$repo/db/sample.sql" "$file" || fail "db/sample.sql failed"
fi
if [ "$async" = 0 ]; then
  gfix -write sync -user SYSDBA "$file" || fail "gfix failed"
fi
