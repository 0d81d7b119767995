#!/usr/bin/env bash
# Installs the dependencies, checks the formatting of the C++ sources,
# builds everything and runs every test: once in
# a normal build, then again with AddressSanitizer and
# UndefinedBehaviorSanitizer; runs the fuzz targets for a while; then builds
# the Debian package and checks it; then the same for linux-arm64 under qemu
# (scripts/arm64-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== only base/settings.cpp reads LUMBREL_ variables"
if grep -rn --include='*.cpp' --include='*.h' 'getenv("LUMBREL_' src |
  grep -v '^src/base/settings\.cpp:' | grep -v '^src/warm/'; then
  echo "read LUMBREL_ variables through base/settings.h" >&2
  exit 1
fi

scripts/deps.sh

echo "== the C++ sources follow .clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
cmake -S . -B build -G Ninja -DLUMBREL_TEST_SETTINGS=ON
ninja -C build
ctest --test-dir build --output-on-failure -j2

echo "== again with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLUMBREL_TEST_SETTINGS=ON -DLUMBREL_SANITIZE=ON
ninja -C build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j2

echo "== the fuzz targets (decode 400 s, the others 40 s each)"
scripts/fuzz.sh

echo "== the Debian package"
scripts/package-test.sh

echo "== the linux-arm64 programs and package, under qemu"
scripts/arm64-test.sh
