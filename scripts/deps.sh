#!/usr/bin/env bash
# Installs what the build, the tests and the demo need (Debian packages;
# nginx serves published tools in the demo and the end-to-end tests; musl's
# headers build the launcher's static front program; dpkg-dev and file let
# CPack declare the Debian package's library dependencies). Skips the
# package manager when everything is there already.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev libssl-dev
          rapidjson-dev libgtest-dev libgmock-dev python3 openssl util-linux
          ca-certificates nginx musl-tools musl-dev time dpkg-dev file gzip)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
