#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DLUMBREL_TEST_SETTINGS=ON
ninja -C build
ctest --test-dir build --output-on-failure -j2
