#!/usr/bin/env bash
# Checks that the ThreadSanitizer stage of scripts/run-tests.sh builds the
# allocator test with jemalloc exactly where the build has that target,
# however long ninja's list of targets is: a search that stops at the first
# match while ninja still writes kills ninja (SIGPIPE), and under pipefail
# that read as "no such target". Runs the stage's function with fake ninja,
# cmake and ctest first on PATH (ninja lists more than a pipe buffer of
# targets; cmake and ctest record their calls); nothing is built.
#   tests/tools/run-tests-targets.sh
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/run-tests-targets.XXXXXX")
trap 'rm -rf "$work"' EXIT

bin="$work/bin"
mkdir -p "$bin"
export FAKE_CALLS="$work/calls"
# ninja -t targets all: FAKE_TARGETS says where the allocator test stands in
# the list (first, last, none) or that ninja fails (fail).
cat >"$bin/ninja" <<'EOF'
#!/usr/bin/env bash
[ "$FAKE_TARGETS" != fail ] || { echo "ninja: error: loading 'build.ninja': No such file or directory" >&2; exit 1; }
# One writer for the whole list, as ninja is: its end is the tool's end.
exec awk -v where="$FAKE_TARGETS" 'BEGIN {
  if (where == "first") print "arena_memory_jemalloc_tests: phony"
  for (i = 1; i <= 50000; i++) print "tests/other/target_" i ": phony"
  if (where == "last") print "arena_memory_jemalloc_tests: phony"
}'
EOF
printf '#!/usr/bin/env bash\necho "cmake $*" >>"$FAKE_CALLS"\n' >"$bin/cmake"
printf '#!/usr/bin/env bash\necho "ctest $*" >>"$FAKE_CALLS"\n' >"$bin/ctest"
chmod +x "$bin/ninja" "$bin/cmake" "$bin/ctest"

failed=0
# row WHERE STATUS WANT: the stage's status and whether the build names the
# allocator test (yes, no; "-" when nothing is built).
row() {
  local where="$1" want_status="$2" want="$3" status=0 build
  : >"$FAKE_CALLS"
  (
    export PATH="$bin:$PATH" FAKE_TARGETS="$where"
    # shellcheck source=scripts/run-tests.sh
    . "$repo/scripts/run-tests.sh"
    run_tsan concurrency -R Session
  ) >"$work/out" 2>&1 || status=$?
  build=$(grep '^cmake --build' "$FAKE_CALLS" || true)
  local got=-
  if [ -n "$build" ]; then
    case " $build " in *" arena_memory_jemalloc_tests "*) got=yes ;; *) got=no ;; esac
  fi
  if [ "$status" -ne "$want_status" ] || [ "$got" != "$want" ]; then
    echo "FAIL: the allocator test $where in the list: status $status (want $want_status), built: $got (want $want)"
    cat "$FAKE_CALLS" "$work/out"
    failed=1
  else
    echo "ok: the allocator test $where in the list: status $status, built: $got"
  fi
}
row first 0 yes
row last 0 yes
row none 0 no
row fail 1 -
# The stage's tests run with the label and the arguments given.
row first 0 yes
grep -qx 'ctest --test-dir build/tsan --output-on-failure --timeout 600 -j [0-9]* -L concurrency -R Session' \
  "$FAKE_CALLS" || { echo "FAIL: ctest was not run with the label and the arguments"; cat "$FAKE_CALLS"; failed=1; }
exit "$failed"
