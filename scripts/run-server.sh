#!/usr/bin/env bash
# Installs what is missing, builds the server (optimised) and starts it with
# the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target kuvoport
exec build/release/src/server/kuvoport "$@"
