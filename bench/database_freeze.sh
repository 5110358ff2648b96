#!/usr/bin/env bash
# The SOAP worker pool while the database does not answer: N sessions save
# against a frozen private Firebird server (DatabaseRequestTimeout 3 s, 16
# workers) while a normal client opens about boxes; prints the client's p50,
# p99 and max beside N.
# usage: bench/database_freeze.sh [PROGRAM] [N...]   (default build/dev, N = 8 32)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-$repo/build/dev/src/server/kuvoport}"
shift || true
for n in "${@:-8 32}"; do
  for k in $n; do
    python3 "$repo/tests/server/tools/frozen_database.py" "$program" "${TMPDIR:-/tmp}/kuvo-freeze-bench" --bench "$k" |
      grep BENCH
  done
done
