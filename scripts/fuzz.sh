#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs them.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#       Fuzzes one target, or every target (FUZZ_JOBS at a time, default 3),
#       for SECONDS each (default 60), starting from fuzz/corpus/<target>/.
#       New corpus entries go to build/fuzz/corpus/<target>/, crashes, leaks,
#       time-outs and out-of-memory inputs to build/fuzz/crashes/<target>/,
#       the output to build/fuzz/logs/<target>.log. FUZZ_FORK=1 keeps going
#       after a finding (libFuzzer's fork mode) instead of stopping at it.
#   scripts/fuzz.sh --ci [SECONDS]
#       A build of its own for the check CI runs: builds in build/fuzz-ci without
#       optimisation, runs every target over its committed corpus through
#       CTest (no new fuzzing), then fuzzes each target for SECONDS (default
#       5) with all cores.
#   scripts/fuzz.sh --fresh-in BUILD_DIR [SECONDS]
#       What CI runs (scripts/run-tests.sh): fuzzes each target that
#       BUILD_DIR has built already (the sanitizer build with KUVO_FUZZ=ON,
#       whose CTest runs the corpus) for SECONDS (default 5) with all cores.
#   scripts/fuzz.sh --list
#       The names of the targets.
#
# Every run uses -rss_limit_mb=2048 -timeout=10: an input that takes more
# memory or time is a finding like a crash. Prints a table: target, runs,
# coverage, new corpus entries, findings; exits 1 when there is a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

limits=(-rss_limit_mb=2048 -timeout=10)

# The targets write and delete files on every run (fuzz/FuzzSupport.cpp puts
# them under TMPDIR). On a disk mounted with "discard" each deleted file
# waits for the device, which made some targets four times slower; a memory
# file system with room to spare is used instead unless TMPDIR is set.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] &&
  [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -ge 2097152 ]; then
  export TMPDIR=/dev/shm
fi

targets() {
  sed -n 's/^kuvo_fuzz_target(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt
}

# configure_and_build BUILD_DIR FLAGS TARGET...
configure_and_build() {
  local dir=$1 flags=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DKUVO_FUZZ=ON -DKUVO_UNITY=ON -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_BENCH=OFF \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Fuzz \
      "-DCMAKE_C_FLAGS_FUZZ=$flags" "-DCMAKE_CXX_FLAGS_FUZZ=$flags" >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)" --target "$@"
}

# fuzz_one BUILD_DIR TARGET SECONDS: one run; leaves its log and findings.
fuzz_one() {
  local dir=$1 target=$2 seconds=$3
  local work="$dir/corpus/$target" found="$dir/crashes/$target" log="$dir/logs/$target.log"
  mkdir -p "$work" "$found" "$dir/logs" "$dir/run/$target"
  local extra=()
  # A target's dictionary of tokens, when it has one.
  if [ -f "fuzz/$target.dict" ]; then
    extra+=(-dict="$ROOT/fuzz/$target.dict")
  fi
  if [ "${FUZZ_FORK:-0}" = 1 ]; then
    extra+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  # Findings of earlier runs stay; this run's are counted by the marker.
  touch "$dir/run/$target/start"
  (cd "$dir/run/$target" &&
    "$ROOT/$dir/fuzz/fuzz_$target" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 \
      -artifact_prefix="$ROOT/$found/" "${extra[@]}" "$ROOT/$work" "$ROOT/fuzz/corpus/$target") \
    >"$log" 2>&1 || true
}

# row BUILD_DIR TARGET: one line of the table.
row() {
  local dir=$1 target=$2 log="$1/logs/$2.log"
  local runs cov entries findings
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  entries=$(find "$dir/corpus/$target" -type f -newer "$dir/run/$target/start" | wc -l)
  findings=$(find "$dir/crashes/$target" -type f -newer "$dir/run/$target/start" | wc -l)
  printf '%-18s %12s %9s %8s %9s\n' "$target" "${runs:-?}" "${cov:-?}" "$entries" "$findings"
  [ "$findings" -eq 0 ]
}

# fuzz_all BUILD_DIR SECONDS JOBS TARGET...: runs, then prints the table.
fuzz_all() {
  local dir=$1 seconds=$2 jobs=$3
  shift 3
  local running=0
  for target in "$@"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
    fuzz_one "$dir" "$target" "$seconds" &
    running=$((running + 1))
  done
  wait
  local failed=0
  printf '%-18s %12s %9s %8s %9s\n' target runs coverage entries findings
  for target in "$@"; do
    if ! row "$dir" "$target"; then
      failed=1
      echo "  $target: see $dir/logs/$target.log and $dir/crashes/$target/" >&2
      grep -m3 -E 'ERROR|invariant broken|runtime error' "$dir/logs/$target.log" | sed 's/^/    /' >&2 || true
    fi
  done
  return $failed
}

case "${1:-all}" in
  --list)
    targets
    ;;
  --ci)
    seconds=${2:-5}
    dir=build/fuzz-ci
    mapfile -t all < <(targets)
    configure_and_build "$dir" "-O0" fuzz_targets
    echo "fuzz: corpus regression"
    ctest --test-dir "$dir" -L fuzz -j "$(nproc)" --output-on-failure
    if [ "$seconds" != 0 ]; then
      echo "fuzz: fresh run of ${seconds} s per target"
      rm -rf "$dir/corpus"
      fuzz_all "$dir" "$seconds" "$(nproc)" "${all[@]}"
    fi
    ;;
  --fresh-in)
    [ $# -ge 2 ] || { echo "usage: fuzz.sh --fresh-in BUILD_DIR [SECONDS]" >&2; exit 2; }
    dir=$(realpath -m --relative-to="$ROOT" "$2")  # fuzz_one runs from each target's folder
    seconds=${3:-5}
    mapfile -t all < <(targets)
    for target in "${all[@]}"; do
      [ -x "$dir/fuzz/fuzz_$target" ] || { echo "fuzz.sh: no $dir/fuzz/fuzz_$target: build $dir with KUVO_FUZZ=ON" >&2; exit 2; }
    done
    echo "fuzz: fresh run of ${seconds} s per target"
    rm -rf "$dir/corpus"
    fuzz_all "$dir" "$seconds" "$(nproc)" "${all[@]}"
    ;;
  *)
    target=${1:-all}
    seconds=${2:-60}
    dir=build/fuzz
    mapfile -t all < <(targets)
    if [ "$target" = all ]; then
      configure_and_build "$dir" "-O1 -g" fuzz_targets
      fuzz_all "$dir" "$seconds" "${FUZZ_JOBS:-3}" "${all[@]}"
    else
      if ! grep -qxF -e "$target" <<<"$(printf '%s\n' "${all[@]}")"; then
        echo "fuzz.sh: no target $target; targets: ${all[*]}" >&2
        exit 2
      fi
      configure_and_build "$dir" "-O1 -g" "fuzz_$target"
      fuzz_all "$dir" "$seconds" 1 "$target"
    fi
    ;;
esac
