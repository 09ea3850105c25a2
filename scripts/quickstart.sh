#!/usr/bin/env bash
# Sets up a fresh machine and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/examples -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_EXAMPLES=ON
cmake --build build/examples -j "$(nproc)" --target table_tour
./build/examples/examples/table_tour
