# Cross build of the programs for 64-bit ARM Linux (linux-arm64) with
# Debian's cross compiler and the arm64 libraries of Debian's multiarch
# (scripts/deps.sh installs both):
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Programs of the build that run during it (the test discovery) and the
# tests run under qemu-aarch64-static when it is there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The libraries in /usr/lib/aarch64-linux-gnu, none of the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config too (which FindOpenSSL asks first) reads arm64's .pc files.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
find_program(LUMBREL_QEMU_AARCH64 qemu-aarch64-static)
if(LUMBREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMBREL_QEMU_AARCH64})
endif()
