#!/usr/bin/env bash
# The main job from end to end: builds everything, publishes a few sample
# tools with lumbrel-publish into a temporary directory, serves it with nginx
# over HTTPS on 127.0.0.1 (with its own certificate authority), runs a tool
# through the launcher (fetching it, then again from the cache), and lists
# the tools.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/deps.sh demo
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -- -j2 >/dev/null

work=$(mktemp -d)
nginx_pid=
stop_nginx() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "== publishing sample tools into a temporary directory"
pub=$work/pub
cat >"$work/tools.manifest" <<EOF
section demo Demo tools
section lumbrel Lumbrel
tool hello $PWD/build/test_tool section=demo
tool lumbrel-publish $PWD/build/lumbrel-publish section=lumbrel
tool lumbrel-cache $PWD/build/lumbrel-cache section=lumbrel boring
EOF
build/lumbrel-publish --dir "$pub" apply "$work/tools.manifest" |
  sed -E 's/([0-9a-f]{12})[0-9a-f]{52}/\1.../'

# A certificate authority and a server certificate for 127.0.0.1.
make_test_certs "$work"

start_nginx "$work" "$pub" "$work/server.pem" "$work/server.key"
port=$nginx_port
echo "== nginx serves it at https://127.0.0.1:$port"

export LUMBREL_BIN_HOST=https://127.0.0.1:$port
export SSL_CERT_FILE=$work/ca.pem
export XDG_CACHE_HOME=$work/cache
echo "== first run: fetches the index and the tool, then runs it"
build/lumbrel-trampoline hello from the launcher | grep '^argv='
echo "== second run, server stopped: straight from the cache"
stop_nginx
build/lumbrel-trampoline hello again | grep '^argv='
echo "== the tool list"
LUMBREL_PRINT_LIST=1 build/lumbrel-trampoline
