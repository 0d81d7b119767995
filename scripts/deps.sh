#!/usr/bin/env bash
# Installs what the build, the demo or the tests need, and fetches the
# source of the libraries that the build compiles itself. The argument
# chooses the set, each one including the one before:
#
#   build  the compilers and build tools, Python (configuring runs it), the
#          static libraries of OpenSSL, zlib, zstd and brotli (libssl-dev,
#          zlib1g-dev, libzstd-dev, libbrotli-dev), RapidJSON and GoogleTest
#          (the demo's sample tool is a test program), dpkg-dev for
#          unpacking source packages, and Debian's source package of curl,
#          with Debian's patches applied, in $LUMBREL_DEPS_DIR (default
#          /var/cache/lumbrel-deps), outside the tree; the build (CMake's
#          LUMBREL_DEPS_DIR) compiles libcurl from it with only what the
#          launcher uses;
#   demo   nginx and the openssl command, for scripts/demo.sh;
#   tests  (the default: everything, what scripts/test.sh and CI use)
#          nginx's brotli_static module and Varnish for the end-to-end
#          tests, the zstd command for compressed test bodies, the brotli
#          command for bench/publish, strace for the test of what a
#          download flushes, tmux for the test of the status line on a
#          terminal that echoes Ctrl-C, bash and zsh to load the shell completion,
#          clang-format for the check of the sources' format, shellcheck
#          for the check of the shell scripts, clang 16 and its runtime
#          libraries (libFuzzer, the sanitizers) for the fuzz targets; and
#          for the linux-arm64 programs (scripts/arm64-test.sh): Debian's
#          cross compiler for aarch64, the arm64 static libraries of
#          OpenSSL, zlib, zstd, brotli and GoogleTest and the C++ library
#          (for the dynamically linked test programs) through multiarch
#          (arm64 is added as a foreign architecture), and qemu-user-static
#          with binfmt-support to run them.
#
# Source packages need a deb-src entry; when apt has none, one is added as
# /etc/apt/sources.list.d/lumbrel-src.sources with the URIs and suites of
# Debian's own entries. The package lists are updated once, and only when
# something is missing; on a machine that has everything, nothing is done.
set -euo pipefail
deps_dir=${LUMBREL_DEPS_DIR:-/var/cache/lumbrel-deps}
set_name=${1:-tests}
build_packages=(cmake ninja-build g++ binutils pkg-config libssl-dev
                zlib1g-dev rapidjson-dev libgtest-dev libgmock-dev python3
                ca-certificates dpkg-dev xz-utils gzip libzstd-dev
                libbrotli-dev)
demo_packages=(nginx openssl)
test_packages=(util-linux time bash zsh strace tmux
               libnginx-mod-http-brotli-static varnish zstd clang-format
               shellcheck brotli clang-16 libclang-rt-16-dev
               g++-aarch64-linux-gnu qemu-user-static binfmt-support
               libssl-dev:arm64 zlib1g-dev:arm64 libzstd-dev:arm64
               libbrotli-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
               libstdc++6:arm64)
case $set_name in
  build) packages=("${build_packages[@]}") ;;
  demo) packages=("${build_packages[@]}" "${demo_packages[@]}") ;;
  tests)
    packages=("${build_packages[@]}" "${demo_packages[@]}"
              "${test_packages[@]}")
    ;;
  *)
    echo "usage: scripts/deps.sh [build|demo|tests]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$p")
done
# The unpacked source is reached through the link "curl" once complete.
need_curl=
[[ -f $deps_dir/curl/CMakeLists.txt ]] || need_curl=1

if ((${#missing[@]} == 0)) && [[ -z $need_curl ]]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# The arm64 libraries come from the same archive, once dpkg takes arm64
# packages (the update below then lists them).
if [[ $set_name == tests ]]; then
  dpkg --print-foreign-architectures | grep -qx arm64 ||
    dpkg --add-architecture arm64
fi
if [[ -n $need_curl ]]; then
  sources=/etc/apt/sources.list.d
  has_src() {
    grep -qsE '^[[:space:]]*Types:.*deb-src' "$sources"/*.sources ||
      grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list \
        "$sources"/*.list
  }
  if ! has_src; then
    # Debian's entries again, for source packages.
    main_sources=$sources/debian.sources
    [[ -f $main_sources ]] ||
      { echo "deps.sh: no $main_sources to take the deb-src entry from" >&2
        exit 1; }
    sed -E 's/^([[:space:]]*)Types:.*/\1Types: deb-src/' "$main_sources" \
      >"$sources/lumbrel-src.sources.tmp"
    mv "$sources/lumbrel-src.sources.tmp" "$sources/lumbrel-src.sources"
  fi
fi

apt-get update
if ((${#missing[@]})); then
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ -n $need_curl ]]; then
  mkdir -p "$deps_dir"
  # Unpacked in a directory of its own, then linked as a whole, so that an
  # interrupted run leaves nothing that looks complete.
  work=$(mktemp -d "$deps_dir/.curl.XXXXXX")
  # Readable for apt's unprivileged download user.
  chmod 0755 "$work"
  (cd "$work" && apt-get source curl)
  unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' |
    head -n1)
  [[ -n $unpacked && -f $unpacked/CMakeLists.txt ]] ||
    { echo "deps.sh: apt-get source curl left no source tree" >&2; exit 1; }
  name=$(basename "$unpacked")
  rm -rf "${deps_dir:?}/$name"
  mv "$unpacked" "$deps_dir/$name"
  rm -rf "$work"
  ln -sfn "$name" "$deps_dir/curl"
fi
