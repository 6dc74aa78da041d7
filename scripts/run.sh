#!/usr/bin/env bash
# Installs what is missing, builds quillfen (Release) and runs it with the
# given arguments. A bare run starts the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_TESTS=OFF -DQUILLFEN_BENCH=OFF >/dev/null
cmake --build build-release --target quillfen >/dev/null
exec ./build-release/quillfen "$@"
