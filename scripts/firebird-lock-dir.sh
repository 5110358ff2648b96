#!/usr/bin/env bash
# Prints the lock folder that programs opening FILE with the embedded engine
# use, for tools that open the live file beside them:
#   FIREBIRD=$PWD/db/firebird FIREBIRD_LOCK=$(scripts/firebird-lock-dir.sh FILE) isql-fb -user SYSDBA FILE
# Usage: scripts/firebird-lock-dir.sh FILE
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 FILE" >&2
  exit 2
fi
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../db/firebird-env.sh
. "$repo/db/firebird-env.sh"
fb_lock_dir "$1"
