#!/usr/bin/env bash
# Sets up a fresh machine, installs kestrune and runs the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
python3 -m pip install -q --disable-pip-version-check .
python3 examples/quickstart.py
