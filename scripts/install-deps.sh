#!/usr/bin/env bash
# Installs everything kestrune needs on a fresh Debian machine: the compiler,
# GoogleTest and simdjson from Debian's packages, the build tools and the
# Python test and benchmark packages from PyPI.
#   scripts/install-deps.sh            build + test dependencies
#   scripts/install-deps.sh --bench    also the peer libraries used by bench/ and examples/
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

apt_packages=(g++ libgtest-dev libsimdjson-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check \
  "cmake>=3.25" ninja "scikit-build-core>=0.10" "pybind11>=3.0" \
  numpy pytest hypothesis pandas polars pyarrow scipy cbor2 joblib

if [ "${1:-}" = "--bench" ]; then
  python3 -m pip install -q --disable-pip-version-check scikit-learn lightgbm xgboost psutil
fi
