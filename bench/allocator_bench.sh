#!/usr/bin/env bash
# The large-buffer paths (file downloads, Base64, the filer, ZIP extraction)
# under each way of giving memory back: glibc as it comes, glibc with a fixed
# 1 MiB mmap threshold, jemalloc and mimalloc (Debian's packages, preloaded)
# with their decay settings. Runs alternate (variant by variant, ROUNDS
# rounds) so that a shared machine's slow phases fall on all of them; each
# row is the median of the rounds' real times.
#
# usage: bench/allocator_bench.sh BUILD_DIR   (a Release build with the benchmarks)
# env:   ROUNDS (3), VARIANTS (all of: glibc threshold jemalloc mimalloc)
set -euo pipefail
build=${1:?usage: bench/allocator_bench.sh BUILD_DIR}
rounds=${ROUNDS:-3}
variants=${VARIANTS:-"glibc threshold jemalloc jemalloc-decay mimalloc"}
lib=/usr/lib/$(gcc -print-multiarch)
# jemalloc: the program's settings (src/server/ProgramAllocator.cpp): freed
# pages stay until the program purges them (as the server does where it
# would trim); jemalloc-decay: a background thread returns
# them a second after they were freed, whatever the program does.
jemalloc_conf="narenas:16,dirty_decay_ms:-1,muzzy_decay_ms:-1,oversize_threshold:16777216"
jemalloc_decay_conf="background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0"

run_variant() {  # VARIANT PROGRAM FILTER
  local env=()
  case $1 in
    glibc) ;;
    threshold) env=(GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1048576) ;;
    jemalloc) env=(LD_PRELOAD="$lib/libjemalloc.so.2" MALLOC_CONF="$jemalloc_conf") ;;
    jemalloc-decay) env=(LD_PRELOAD="$lib/libjemalloc.so.2" MALLOC_CONF="$jemalloc_decay_conf") ;;
    mimalloc) env=(LD_PRELOAD="$lib/libmimalloc.so.2") ;;
  esac
  env "${env[@]}" "$2" --benchmark_filter="$3" --benchmark_format=csv 2>/dev/null |
    awk -F, -v v="$1" '/^"BM_/ {gsub(/"/, "", $1); print v, $1, $3, $5}'
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((r = 0; r < rounds; ++r)); do
  for v in $variants; do
    run_variant "$v" "$build/bench/transfer_bench" '^BM_ChunkedDownload' >>"$out"
    run_variant "$v" "$build/bench/codec_bench" '^BM_(Base64EncodeOurs|Base64DecodeOurs|FilerWriteRead)$' >>"$out"
    run_variant "$v" "$build/bench/archive_bench" '^BM_ExtractZip' >>"$out"
  done
done
# variant benchmark real-time unit -> medians, with the ratio to glibc.
sort -k2,2 -k1,1 -k3,3g "$out" | awk -v rounds="$rounds" -v variants="$variants" '
  { key = $2 SUBSEP $1; n[key]++; t[key, n[key]] = $3; unit[$2] = $4; names[$2] = 1 }
  END {
    nv = split(variants, vs, " ")
    printf "%-36s", "benchmark"
    for (i = 1; i <= nv; ++i) printf " %16s", vs[i]
    printf "\n"
    for (b in names) {
      printf "%-36s", b " (" unit[b] ")"
      base = t[b, "glibc", int((n[b SUBSEP "glibc"] + 1) / 2)]
      for (i = 1; i <= nv; ++i) {
        key = b SUBSEP vs[i]
        m = t[key, int((n[key] + 1) / 2)]
        if (base > 0) printf " %8.2f (%.2fx)", m, m / base; else printf " %16.2f", m
      }
      printf "\n"
    }
  }' | sort
