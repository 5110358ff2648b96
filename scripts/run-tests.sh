#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer (the fuzz targets too), fuzzes each fuzz target
# for a moment and runs every test through CTest (the fuzz targets over
# their corpus among them), then builds
# the concurrency tests (session core, SOAP and CORBA front ends: CTest label
# "concurrency") under ThreadSanitizer and runs them.
#   scripts/run-tests.sh [ctest arguments]         the whole run (CI)
#   scripts/run-tests.sh --tsan [ctest arguments]  ThreadSanitizer only, every test
# Beside them, what scripts/run-server.sh builds is compiled as it builds it
# (optimised, GCC) with -Werror, with the tests that skip under sanitizers,
# and every other source of the default configuration is compiled alone
# (errors and warnings only), since the builds here compile in batches.
# KUVO_OPTIMISED=0 leaves the optimised build out.
# KUVO_TSAN=0 leaves the ThreadSanitizer stage out of the whole run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Wall and CPU time of each stage, printed as a table at the end of the run.
# The CPU time is that of the stage's finished child processes (bash `times`).
# The jobs that run beside the stages count their own, written to a file as
# they end (beside_cpu): the shell counts a child's CPU when it reaps it,
# which may be in the middle of any later stage, so a stage leaves out the
# CPU of the jobs beside it that have ended (beside_pids, beside_files).
stage_rows=()
stage_t0=0
stage_c0=0
beside_pids=()
beside_files=()
# Sets cpu_now to the CPU seconds (user and system) of this shell's finished
# children: the second line of `times`, run in this shell itself, since a
# subshell would see only its own children.
cpu_now=0
children_cpu() {
  local f
  f=$(mktemp)
  times >"$f"
  cpu_now=$(sed -n 2p "$f" | awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); n += a[1] * 60 + a[2] } printf "%.1f", n }')
  rm -f "$f"
}
# In a job beside the stages, as its last step: its children's CPU seconds
# into the file.
beside_cpu() {
  children_cpu
  echo "$cpu_now" >"$1"
}
# cpu_now without the jobs beside the stages that have ended and been reaped
# (a process the shell has reaped is gone: kill -0 fails).
stages_cpu() {
  children_cpu
  local i
  for i in "${!beside_pids[@]}"; do
    if ! kill -0 "${beside_pids[$i]}" 2>/dev/null && [ -s "${beside_files[$i]}" ]; then
      cpu_now=$(awk -v a="$cpu_now" -v b="$(cat "${beside_files[$i]}")" 'BEGIN { printf "%.1f", a - b }')
    fi
  done
}
stage_begin() {
  stage_name=$1
  stage_t0=$(date +%s.%N)
  stages_cpu
  stage_c0=$cpu_now
}
# stage_end [CPU]: the stage's own CPU seconds when given (a job beside).
stage_end() {
  local t1
  t1=$(date +%s.%N)
  stages_cpu
  [ -z "${1:-}" ] || { cpu_now=$1; stage_c0=0; }
  stage_rows+=("$(awk -v n="$stage_name" -v t0="$stage_t0" -v t1="$t1" -v c0="$stage_c0" -v c1="$cpu_now" \
    'BEGIN { printf "%-28s %8.1f %8.1f", n, t1 - t0, c1 - c0 }')")
}
print_stages() {
  echo "run-tests: stage                       wall s    CPU s"
  local row
  for row in "${stage_rows[@]}"; do
    echo "run-tests: $row"
  done
}
run_t0=$(date +%s.%N)

jobs=$(nproc)
# Runs a build step with glibc's malloc asking the kernel for transparent huge
# pages (GLIBC_TUNABLES glibc.malloc.hugetlb=1: madvise on its heap), which
# the kernel's default setting ("madvise") then gives: the compilers and the
# linker fault in and look up a fraction of the pages, and a build takes about
# a fifth less CPU here (clang and lld; an eighth for GCC, whose front end
# maps its own memory). A kernel without huge pages ignores it. The tests run
# without it: several of them measure their programs' memory.
with_huge_pages() {
  GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1" "$@"
}
# ThreadSanitizer in build/tsan (RelWithDebInfo, no benchmarks) with the
# suppressions of tests/tsan.supp (library code only); a report ends the test
# that caused it. With a label, only the test programs that carry it are built
# and run (the label's folders in tests/CMakeLists.txt). Every step returns
# its failure itself: set -e does not act inside a function called before ||.
tsan_build() {
  local label="$1"
  # -O1, as ThreadSanitizer's own examples use: it compiles faster than
  # RelWithDebInfo's -O2. Line tables only (-g1): a report's stacks keep their
  # files and lines, and the build writes a quarter less. Clang (as for the
  # fuzz targets) compiles it in two thirds of GCC's time.
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUVO_TSAN=ON -DKUVO_UNITY=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DKUVO_BUILD_BENCH=OFF || return
  if [ -n "$label" ]; then
    # Every program of the label's folders (the allocator test with jemalloc
    # only where jemalloc is installed, as its CMake file says).
    local targets=(session_tests soap_tests memory_pressure_tests corba_tests arena_memory_tests database_tests) all
    # The whole list first, then the search: grep -q in a pipeline ends at the
    # first match and ninja, still writing, dies of SIGPIPE, which pipefail
    # takes for a failure of the search.
    all=$(ninja -C build/tsan -t targets all) || return
    if grep -q '^arena_memory_jemalloc_tests:' <<<"$all"; then
      targets+=(arena_memory_jemalloc_tests)
    fi
    cmake --build build/tsan -j "$jobs" --target "${targets[@]}"
  else
    cmake --build build/tsan -j "$jobs"
  fi
}
tsan_tests() {
  local label="$1"
  shift
  [ -z "$label" ] || set -- -L "$label" "$@"
  with_test_costs build/tsan
  TSAN_OPTIONS="suppressions='$PWD/tests/tsan.supp' halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir build/tsan --output-on-failure --timeout 600 -j "$jobs" "$@"
}
run_tsan() {
  with_huge_pages tsan_build "$1" && tsan_tests "$@"
}
# CTest starts the tests that took longest first when it knows their times
# (its own record of the last run in the build folder); a fresh build folder
# takes them from tests/ctest-costs.txt (CTest's format: name, runs, seconds),
# so that a long test does not start last and hold the stage alone at its end.
with_test_costs() {
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  [ -s "$costs" ] || { mkdir -p "${costs%/*}" && cp tests/ctest-costs.txt "$costs"; }
}
# OptimisedBuildWithoutWarnings: the server as scripts/run-server.sh builds
# it (scripts/make-home.sh: Release, the default compiler, sources in
# batches) with warnings as errors, in build/optimised: the optimiser warns of
# what the front end alone never sees (-Wstringop-overflow and the like).
# Beside it, without warnings as errors (tests/CMakeLists.txt), the test
# program of the tests that skip under sanitizers (their
# shadow memory takes the address space those tests limit), run by
# run_optimised_tests. ninja goes on after a failure (-k 0), so that one
# run shows every warning.
optimised_build() {
  local dir=build/optimised
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_UNITY=ON -DKUVO_BUILD_BENCH=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null || return
  cmake --build "$dir" -j "$jobs" --target kuvoport memory_pressure_tests -- -k 0
}
# The tests that skip under sanitizers, in the optimised build.
optimised_tests=(-R '^(MemoryPressure|AddressSpaceAtStart|StopWithoutRoom|BackupWithoutRoom)$')
run_optimised_tests() {
  ctest --test-dir build/optimised --output-on-failure --timeout 600 "${optimised_tests[@]}"
}
# The default configuration's sources as they stand, one by one: the batched
# builds of the stages below hide a source that needs a declaration only an
# earlier source of its batch brings in (the default build compiles each
# source alone). The compiler's front end only (errors and warnings; no code,
# no links: a fraction of a build), after the precompiled headers and the
# generated sources that the commands use. The sources that the ASan build
# or the optimised build compiled alone (the first of each batch, those
# outside a batch; both fail on warnings) are not compiled again. With
# clang, whose front end takes from two thirds to a third of GCC's time here
# (it loads only what a source uses of a precompiled header, GCC all of it);
# GCC's own warnings come from the optimised build.
check_default_sources() {
  local dir=build/default prerequisites
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null || return
  # The precompiled headers and the generated sources (custom commands other
  # than CMake's own .util targets), not the programs that targets wait for.
  mapfile -t prerequisites < <(ninja -C "$dir" -t targets all |
    sed -n -e 's/^\([^:]*\.[gp]ch\): .*/\1/p' -e '/\.util: /d' -e 's/^\([^/][^:]*\): CUSTOM_COMMAND$/\1/p')
  [ "${#prerequisites[@]}" -gt 0 ] || { echo "run-tests: no targets in $dir" >&2; return 1; }
  ninja -C "$dir" --quiet "${prerequisites[@]}" || return
  local alone=(--alone-in build/test)
  [ "${KUVO_OPTIMISED:-1}" = 0 ] || alone+=(--alone-in build/optimised)
  python3 scripts/compile-check.py -j "$jobs" "${alone[@]}" "$dir"
}
# Sourced (tests/tools/run-tests-targets.sh): the functions only.
if [ "${BASH_SOURCE[0]}" != "$0" ]; then
  return 0
fi

stage_begin "install-deps"
bash scripts/install-deps.sh
stage_end
# The builds take about 8 GB and the tests a few more at their peak; a disk
# that runs full fails tests far from the cause ("mkdtemp failed"), so the
# room there is said first.
free_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
echo "run-tests: $((free_kb / 1024 / 1024)) GB free on the build's disk, ${TMPDIR:-/tmp} for the tests' files"
if [ "$free_kb" -lt $((12 * 1024 * 1024)) ]; then
  echo "run-tests: warning: less than 12 GB free; tests may fail for want of room" >&2
fi

if [ "${1:-}" = --tsan ]; then
  shift
  run_tsan "" "$@"
  exit
fi

stage_begin "ASan build"
# Line tables only (-g1): sanitizer reports keep their files and lines; the
# compile takes 15% less and the objects a quarter less room. A warning
# fails the build (the check of the default sources counts on it). Clang
# compiles it in half of GCC's time; the default build's compiler, GCC,
# sees every other source in the check below. The fuzz targets are built
# here too (their CTest tests run each over its committed corpus with the
# other tests), libFuzzer's coverage in their own sources only (counters in
# the shared sources would slow the tests); a build of their own took as long
# again. KUVO_FUZZ=0 leaves them out.
fuzz_option=ON
[ "${KUVO_FUZZ:-1}" != 0 ] || fuzz_option=OFF
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUVO_SANITIZE=ON -DKUVO_FUZZ="$fuzz_option" -DKUVO_UNITY=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Werror" -DCMAKE_C_FLAGS_DEBUG="-g1 -Werror"
with_huge_pages cmake --build build/test -j "$jobs"
stage_end
# The optimised build and then the check of the default build's sources run
# beside the stages below, at the lowest priority: the fuzz runs and the
# tests leave the cores idle much of their time (they wait on time-outs, the
# database and their clients), and a test's timing barely feels a process of
# that priority. Their messages come after the tests'. KUVO_OPTIMISED=0 and
# KUVO_COMPILE_CHECK=0 leave them out.
# The ThreadSanitizer programs build beside the fuzz runs and the ASan tests
# too, at a low priority but before the optimised build, so that their tests
# can follow the ASan tests at once.
tsan_pid=
if [ "${KUVO_TSAN:-1}" != 0 ]; then
  tsan_log=$(mktemp "${TMPDIR:-/tmp}/run-tests-tsan.XXXXXX")
  (
    renice -n 15 -p "$BASHPID" >/dev/null
    t0=$(date +%s.%N)
    status=0
    with_huge_pages tsan_build concurrency || status=$?
    echo "tsan-build: status $status, $(awk -v t0="$t0" -v t1="$(date +%s.%N)" 'BEGIN { printf "%.1f", t1 - t0 }') s"
    beside_cpu "$tsan_log.cpu"
  ) >"$tsan_log" 2>&1 &
  tsan_pid=$!
  beside_pids+=("$tsan_pid")
  beside_files+=("$tsan_log.cpu")
fi
compile_status=0
optimised_status=0
optimised_tests_status=0
compile_pid=
if [ "${KUVO_COMPILE_CHECK:-1}" != 0 ] || [ "${KUVO_OPTIMISED:-1}" != 0 ]; then
  compile_log=$(mktemp "${TMPDIR:-/tmp}/run-tests-compile.XXXXXX")
  optimised_log=$(mktemp "${TMPDIR:-/tmp}/run-tests-optimised.XXXXXX")
  compile_t0=$(date +%s.%N)
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    # The optimised build's status and its time in its log's last line.
    if [ "${KUVO_OPTIMISED:-1}" != 0 ]; then
      t0=$(date +%s.%N)
      status=0
      with_huge_pages optimised_build >"$optimised_log" 2>&1 || status=$?
      echo "optimised-build: status $status, $(awk -v t0="$t0" -v t1="$(date +%s.%N)" 'BEGIN { printf "%.1f", t1 - t0 }') s" \
        >>"$optimised_log"
    fi
    compile_check_status=0
    [ "${KUVO_COMPILE_CHECK:-1}" = 0 ] || with_huge_pages check_default_sources || compile_check_status=$?
    beside_cpu "$compile_log.cpu"
    exit "$compile_check_status"
  ) >"$compile_log" 2>&1 &
  compile_pid=$!
  beside_pids+=("$compile_pid")
  beside_files+=("$compile_log.cpu")
fi
# A short fresh run of each fuzz target of the ASan build for
# KUVO_FUZZ_SECONDS (default 2; 0 skips it; KUVO_FUZZ=0 skips the stage; the
# runs over the committed corpus are tests of the ASan stage).
# Run before the unit tests so that CTest's summary stays the last line; a
# failure fails the run after the unit tests have run too.
fuzz_status=0
if [ "${KUVO_FUZZ:-1}" != 0 ] && [ "${KUVO_FUZZ_SECONDS:-2}" != 0 ]; then
  stage_begin "fuzz (fresh)"
  bash scripts/fuzz.sh --fresh-in build/test "${KUVO_FUZZ_SECONDS:-2}" || fuzz_status=$?
  stage_end
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A test that hangs fails after 10 minutes (the longest takes about two)
# rather than after CTest's default of 25. The tests spend about half their
# time waiting (for paced clients, time-outs, programs that start and stop),
# so one more runs than there are CPUs.
asan_status=0
stage_begin "ASan tests"
with_test_costs build/test
ctest --test-dir build/test --output-on-failure --timeout 600 -j "$((jobs + 1))" "$@" || asan_status=$?
stage_end
tsan_status=0
if [ -n "$tsan_pid" ]; then
  echo "run-tests: the concurrency tests under ThreadSanitizer (build/tsan)"
  stage_begin "TSan build's rest, tests"
  wait "$tsan_pid" || true
  # ninja's progress lines left out: the compiler's messages and the failed commands.
  grep -v '^\[[0-9]*/[0-9]*\] ' "$tsan_log" || true
  status_line=$(tail -n 1 "$tsan_log")
  tsan_status=$(sed -n 's/^tsan-build: status \([0-9]*\),.*/\1/p' <<<"$status_line")
  tsan_status=${tsan_status:-1}
  tsan_build_seconds=$(sed -n 's/.*, \([0-9.]*\) s$/\1/p' <<<"$status_line")
  if [ "$tsan_status" -eq 0 ]; then
    tsan_tests concurrency "$@" || tsan_status=$?
  else
    echo "run-tests: the ThreadSanitizer build FAILED (status $tsan_status)"
  fi
  stage_end
  stage_rows+=("$(printf '%-28s %8s %8s' "  TSan build (beside)" "$tsan_build_seconds" "$(cat "$tsan_log.cpu" 2>/dev/null)")")
  rm -f "$tsan_log" "$tsan_log.cpu"
fi
if [ -n "$compile_pid" ]; then
  stage_name="optimised + sources (beside)"
  stage_t0=$compile_t0
  wait "$compile_pid" || compile_status=$?
  # A job that ended before its last step counted nothing: 0.
  compile_cpu=$(cat "$compile_log.cpu" 2>/dev/null || true)
  stage_end "${compile_cpu:-0}"
  if [ "${KUVO_OPTIMISED:-1}" != 0 ]; then
    echo "run-tests: OptimisedBuildWithoutWarnings: what scripts/run-server.sh builds, optimised, -Werror (build/optimised)"
    # ninja's progress lines left out: the compiler's messages and the failed commands.
    grep -v '^\[[0-9]*/[0-9]*\] ' "$optimised_log" || true
    status_line=$(tail -n 1 "$optimised_log")
    optimised_status=$(sed -n 's/^optimised-build: status \([0-9]*\),.*/\1/p' <<<"$status_line")
    optimised_status=${optimised_status:-1}
    stage_rows+=("$(printf '%-28s %8s %8s' "  of which optimised build" "$(sed -n 's/.*, \([0-9.]*\) s$/\1/p' <<<"$status_line")" "")")
    if [ "$optimised_status" -eq 0 ]; then
      echo "run-tests: OptimisedBuildWithoutWarnings passed"
      echo "run-tests: the tests that skip under sanitizers, in the optimised build"
      stage_begin "optimised tests"
      run_optimised_tests || optimised_tests_status=$?
      stage_end
    else
      echo "run-tests: OptimisedBuildWithoutWarnings FAILED (status $optimised_status)"
    fi
  fi
  if [ "${KUVO_COMPILE_CHECK:-1}" != 0 ]; then
    echo "run-tests: the default build's other sources, each alone (build/default)"
    cat "$compile_log"
  fi
  rm -f "$compile_log" "$compile_log.cpu" "$optimised_log"
fi
# Every process's CPU, the jobs beside the stages included.
stage_name="whole run"
stage_t0=$run_t0
children_cpu
stage_end "$cpu_now"
print_stages
if [ "$asan_status" -ne 0 ]; then
  echo "run-tests: the AddressSanitizer run failed (see above)" >&2
  exit "$asan_status"
fi
if [ "$optimised_status" -ne 0 ]; then
  echo "run-tests: OptimisedBuildWithoutWarnings failed: the optimised build warns or does not build (see above)" >&2
  exit "$optimised_status"
fi
if [ "$optimised_tests_status" -ne 0 ]; then
  echo "run-tests: a test of the optimised build failed (see above)" >&2
  exit "$optimised_tests_status"
fi
if [ "$compile_status" -ne 0 ]; then
  echo "run-tests: a source of the default build does not compile alone, or warns (see compile-check above)" >&2
  exit "$compile_status"
fi
if [ "$fuzz_status" -ne 0 ]; then
  echo "run-tests: the fuzz stage failed (see above)" >&2
  exit "$fuzz_status"
fi
if [ "$tsan_status" -ne 0 ]; then
  echo "run-tests: the ThreadSanitizer run failed (see above)" >&2
  exit "$tsan_status"
fi
