#!/usr/bin/env bash
# Installs what is missing, builds the server (optimised) and starts it in the
# foreground with the given arguments; Ctrl-C (or SIGTERM) stops it cleanly.
#
# The program reads config/<name>.conf beside its program folder, so it runs
# from a home folder build/release/home: bin/kuvoport (a copy of the build),
# config (a link to the repository's config folder), and the log and data
# folders it creates itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target kuvoport
home=build/release/home
mkdir -p "$home/bin"
cp -f build/release/src/server/kuvoport "$home/bin/kuvoport"
ln -sfn "$PWD/config" "$home/config"
# The embedded database is made from db/schema.sql and db/sample.sql on first start.
mkdir -p "$home/data"
[ -f "$home/data/kuvo.fdb" ] || bash scripts/create-db.sh --sample "$home/data/kuvo.fdb"
exec "$home/bin/kuvoport" "$@"
