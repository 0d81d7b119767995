#!/usr/bin/env bash
# Installs the dependencies, checks the formatting of the C++ sources and
# the shell scripts (shellcheck), builds everything and runs every test:
# once in a normal build, then again with AddressSanitizer and
# UndefinedBehaviorSanitizer; runs the unit tests of the code that runs
# threads with ThreadSanitizer; runs the fuzz targets for a while; then
# builds the Debian package and checks it; then the same for linux-arm64
# under qemu (scripts/arm64-test.sh).
#
# Every build here fails on a warning of the compiler in the project's own
# code (LUMBREL_WERROR, which scripts/fuzz.sh and scripts/arm64-test.sh
# take from the environment as well).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== only base/settings.cpp reads LUMBREL_ variables"
if grep -rn --include='*.cpp' --include='*.h' 'getenv("LUMBREL_' src |
  grep -v '^src/base/settings\.cpp:' | grep -v '^src/warm/'; then
  echo "read LUMBREL_ variables through base/settings.h" >&2
  exit 1
fi

scripts/deps.sh tests
export LUMBREL_WERROR=ON

echo "== the C++ sources follow .clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== shellcheck over the shell scripts of scripts/, bench/ and .ci/"
# Told apart by their first line: a shell's #!, or the directive of a file
# that is only sourced (scripts/lib.sh).
mapfile -t shell_scripts < <(git ls-files scripts bench .ci | while read -r f; do
  head -n1 "$f" | grep -Eq '^(#!.*[/ ](ba)?sh$|# shellcheck shell=)' &&
    echo "$f"
done)
shellcheck -x "${shell_scripts[@]}"
echo "shellcheck: ${#shell_scripts[@]} scripts, nothing to report"
cmake -S . -B build -G Ninja -DLUMBREL_TEST_SETTINGS=ON \
  -DLUMBREL_WERROR=ON
ninja -C build
ctest --test-dir build --output-on-failure -j2

echo "== again with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLUMBREL_TEST_SETTINGS=ON -DLUMBREL_SANITIZE=ON -DLUMBREL_WERROR=ON
ninja -C build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j2

echo "== the unit tests of the threaded code with ThreadSanitizer"
# Only what they need: the layers up to publish and the one test program
# (tsan_tests: the background writer, the compression jobs, the status
# line of lumbrel-publish), not the programs nor the other tests.
cmake -S . -B build-tsan -G Ninja -DLUMBREL_TEST_SETTINGS=ON \
  -DLUMBREL_TSAN=ON -DLUMBREL_WERROR=ON
ninja -C build-tsan tsan_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build-tsan/tsan_tests --gtest_brief=1 \
  --gtest_filter='BackgroundWriterTest.*:GzipStreamTest.*:CompressedCopiesTest.*:RunJobsTest.*:PublishStatusTest.*'

echo "== the fuzz targets (decode 400 s, the others 40 s each)"
scripts/fuzz.sh

echo "== the Debian package"
scripts/package-test.sh

echo "== the linux-arm64 programs and package, under qemu"
scripts/arm64-test.sh
