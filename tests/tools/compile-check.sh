#!/usr/bin/env bash
# Checks scripts/compile-check.py, the CI stage that compiles the default
# configuration's sources one by one: a source that uses a declaration only
# an earlier source of its batch brings in compiles in the batch (as the
# batched builds of CI compile it) and is found alone; a warning is found;
# sound sources pass. Real g++ on small sources.
#   tests/tools/compile-check.sh
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/compile-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# The compiler's messages in plain quotes.
export LC_ALL=C

cat >first.cpp <<'EOF'
#include <string>
std::string First() { return "first"; }
EOF
# Uses std::string without its header, which only first.cpp includes.
cat >second.cpp <<'EOF'
std::string Second() { return "second"; }
EOF
cat >fixed.cpp <<'EOF'
#include <string>
std::string Second() { return "second"; }
EOF
cat >warns.cpp <<'EOF'
int Pick(int a, int b) {
  if (a)
    if (b) return 1;
    else return 2;
  return 0;
}
EOF
printf '#include "first.cpp"\n#include "second.cpp"\n' >batch.cpp

# commands FILE...: a compile_commands.json of the files in build/.
commands() {
  mkdir -p build
  local sep="" f
  {
    echo "["
    for f in "$@"; do
      printf '%s{"directory": "%s", "file": "%s", "command": "g++ -std=c++20 -Wall -Wextra -o %s.o -c %s"}\n' \
        "$sep" "$work" "$work/$f" "$work/build/$f" "$work/$f"
      sep=","
    done
    echo "]"
  } >build/compile_commands.json
}

failed=0
check_args=()  # further arguments of compile-check.py
# row NAME WANT_STATUS WANT_TEXT FILE...
row() {
  local name="$1" want="$2" text="$3" status=0
  shift 3
  commands "$@"
  python3 "$repo/scripts/compile-check.py" -j 2 "${check_args[@]}" build >out.txt 2>&1 || status=$?
  if [ "$status" -ne "$want" ] || ! grep -qF -e "$text" out.txt; then
    echo "FAIL: $name: status $status (want $want), output without \"$text\":"
    cat out.txt
    failed=1
  else
    echo "ok: $name"
  fi
}

g++ -std=c++20 -Wall -Wextra -fsyntax-only batch.cpp ||
  { echo "FAIL: the batch of both sources does not compile"; failed=1; }
row "a source that needs its batch's include" 1 "$work/second.cpp: failed" first.cpp second.cpp
row "the compiler's reason" 1 "'string' in namespace 'std' does not name a type" first.cpp second.cpp
row "a warning" 1 "$work/warns.cpp: warnings" first.cpp warns.cpp
row "sound sources" 0 "2 sources, 0 with errors or warnings" first.cpp fixed.cpp
[ ! -e build/first.cpp.o ] || { echo "FAIL: an object file was written"; failed=1; }

# --alone-in: a batched build whose batch puts first.cpp before second.cpp
# and compiles fixed.cpp outside a batch. first.cpp and fixed.cpp were
# compiled alone there and are left out; second.cpp is still checked.
mkdir -p batched/Unity
printf '#include "%s"\n#include "%s"\n' "$work/first.cpp" "$work/second.cpp" >batched/Unity/unity_0_cxx.cxx
printf '[{"directory": "%s", "file": "%s", "command": "g++ -o batch.o -c x"},\n {"directory": "%s", "file": "%s", "command": "g++ -o fixed.o -c y"}]\n' \
  "$work/batched" "$work/batched/Unity/unity_0_cxx.cxx" "$work/batched" "$work/fixed.cpp" >batched/compile_commands.json
touch batched/batch.o batched/fixed.o
check_args=(--alone-in batched)
row "the batch's second source is checked" 1 "$work/second.cpp: failed" first.cpp second.cpp fixed.cpp
row "sources compiled alone are left out" 0 "0 sources, 0 with errors or warnings (2 compiled alone by batched)" \
  first.cpp fixed.cpp
# A build of some targets only (the optimised build of CI): a source whose
# object it did not make, or made before the source changed, is checked.
rm batched/fixed.o
row "a source the build did not compile is checked" 0 "1 sources, 0 with errors or warnings (1 compiled alone by batched)" \
  first.cpp fixed.cpp
touch -d '1 hour ago' batched/fixed.o
row "an object older than its source is not counted" 0 "1 sources, 0 with errors or warnings (1 compiled alone by batched)" \
  first.cpp fixed.cpp
# Two builds: what either compiled alone is left out.
mkdir -p plain
printf '[{"directory": "%s", "file": "%s", "command": "g++ -o fixed.o -c y"}]\n' "$work/plain" "$work/fixed.cpp" \
  >plain/compile_commands.json
touch plain/fixed.o
check_args=(--alone-in batched --alone-in plain)
row "sources compiled alone by either build are left out" 0 \
  "0 sources, 0 with errors or warnings (2 compiled alone by batched and plain)" first.cpp fixed.cpp
exit "$failed"
