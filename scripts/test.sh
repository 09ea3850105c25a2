#!/usr/bin/env bash
# Installs what a fresh machine lacks, builds the C++ tests and the Python
# module, and runs both test suites. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=ON
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

python3 -m pip install -q --disable-pip-version-check .
if compgen -G "tests/python/test_*.py" >/dev/null; then
  python3 -m pytest -q tests/python
fi
