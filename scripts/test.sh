#!/usr/bin/env bash
# Installs what is missing (the test tools too), builds everything with
# warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_WERROR=ON "$@"
cmake --build build
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
