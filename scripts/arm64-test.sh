#!/usr/bin/env bash
# Builds the linux-arm64 programs and tests them on this (x86-64) machine
# under qemu-user-static:
#
#   1. lets the kernel run aarch64 programs, as on an ARM machine: mounts
#      binfmt_misc when it is absent and registers the qemu-aarch64 entry of
#      Debian's qemu-user-static (update-binfmts, or else the register file),
#      so that the launcher's execve of an aarch64 tool works too;
#   2. cross-compiles everything in build-arm64 (cmake/aarch64-linux-gnu.cmake)
#      and checks that the programs are static;
#   3. runs the unit tests under qemu, once;
#   4. runs the end-to-end tests that do not depend on x86-64 (the files in
#      $LUMBREL_ARM64_E2E) against the aarch64 programs, with the x86-64
#      build (build) beside them for test_platforms;
#   5. builds and checks the arm64 Debian package (scripts/package-test.sh).
#
# When the kernel cannot be made to run aarch64 programs, 3 to 5 are skipped
# and the reason is printed. Run after the x86-64 build (scripts/test.sh).
# With LUMBREL_WERROR=ON, compiler warnings fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build="build-arm64"
native=$PWD/build
e2e=${LUMBREL_ARM64_E2E:-"test_platforms;test_fetch;test_list;test_signing;test_concurrent;test_faults;test_resume;test_progress"}

binfmt=/proc/sys/fs/binfmt_misc
entry=/usr/share/binfmts/qemu-aarch64
# Registers qemu-aarch64 with binfmt_misc; says why not and fails when it
# cannot.
register_qemu() {
  if [[ ! -e $binfmt/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || {
      echo "binfmt_misc is not mounted and cannot be (mount refused)"
      return 1
    }
  fi
  if [[ -e $binfmt/qemu-aarch64 ]]; then
    grep -qx enabled "$binfmt/qemu-aarch64" ||
      echo 1 >"$binfmt/qemu-aarch64" 2>/dev/null || true
  elif ! update-binfmts --enable qemu-aarch64 >/dev/null 2>&1; then
    [[ -f $entry ]] || { echo "$entry is missing (qemu-user-static)"; return 1; }
    # The same entry written directly: magic, mask and interpreter of
    # Debian's file, the interpreter opened now (F) so that it serves in
    # other roots too.
    field() { sed -n "s/^$1 //p" "$entry"; }
    printf ':qemu-aarch64:M:0:%s:%s:%s:FP\n' "$(field magic)" \
      "$(field mask)" "$(field interpreter)" >"$binfmt/register" 2>/dev/null || {
      echo "binfmt_misc refused the qemu-aarch64 entry"
      return 1
    }
  fi
  grep -qx enabled "$binfmt/status" 2>/dev/null || {
    echo "binfmt_misc is disabled on this machine"
    return 1
  }
}

echo "== aarch64 programs under qemu (binfmt_misc)"
runnable=
if reason=$(register_qemu); then
  runnable=1
  echo "qemu-aarch64: $(head -n2 "$binfmt/qemu-aarch64" | tr '\n' ' ')"
fi

echo "== the linux-arm64 build ($build)"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DLUMBREL_TEST_SETTINGS=ON -DLUMBREL_E2E_TESTS="$e2e" \
  -DLUMBREL_OTHER_BUILD_DIR="$native" -DLUMBREL_WERROR="${LUMBREL_WERROR:-OFF}"
ninja -C "$build"
ctest --test-dir "$build" --output-on-failure -R '^static_programs$'
# A program that does not run says why binfmt_misc could not help.
if [[ -n $runnable ]] && ! "$build/test_tool_static" --fds >/dev/null 2>&1; then
  runnable=
  reason="an aarch64 program does not run although qemu-aarch64 is registered"
fi
if [[ -z $runnable ]]; then
  echo "skipped: the tests of the aarch64 programs and the arm64 package:" \
    "$reason"
  exit 0
fi

echo "== unit tests under qemu"
"$build/unit_tests" --gtest_brief=1

echo "== end-to-end tests against the aarch64 programs: ${e2e//;/ }"
ctest --test-dir "$build" --output-on-failure -j2 -R '^e2e\.'

echo "== the arm64 Debian package"
LUMBREL_PACKAGE_ARCH=arm64 scripts/package-test.sh
