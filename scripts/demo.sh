#!/usr/bin/env bash
# The main job from end to end: builds the launcher, publishes a sample tool
# on a local HTTPS server with its own certificate authority, fetches and
# runs the tool through the launcher, runs it again from the cache, and
# lists the tools.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build lumbrel-trampoline test_tool >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A certificate authority and a server certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=demo-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" \
  -CAkey "$work/ca.key" -CAcreateserial -days 2 -extfile "$work/ext" \
  -out "$work/server.pem" 2>/dev/null

# The published tree: the sample tool by digest, and the index.
tree=$work/tree
digest=$(sha256sum build/test_tool | cut -d' ' -f1)
mkdir -p "$tree/sha256/${digest:0:2}" "$tree/linux-amd64"
cp build/test_tool "$tree/sha256/${digest:0:2}/$digest"
cat >"$tree/linux-amd64/-index" <<JSON
{"Version": 0,
 "Programs": {"hello": {"SHA256": "$digest", "Section": "demo"},
              "hello-again": {"SHA256": "$digest", "Section": "demo"}},
 "Sections": {"demo": "Demo tools"}}
JSON

python3 scripts/serve.py "$tree" --cert "$work/server.pem" \
  --key "$work/server.key" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(head -1 "$work/port")

export LUMBREL_BIN_HOST=https://127.0.0.1:$port
export SSL_CERT_FILE=$work/ca.pem
export XDG_CACHE_HOME=$work/cache
echo "== first run: fetches the index and the tool, then runs it"
build/lumbrel-trampoline hello from the launcher | grep '^argv='
echo "== second run: straight from the cache"
kill "$server_pid"; server_pid=
build/lumbrel-trampoline hello again | grep '^argv='
echo "== the tool list (from the cached index)"
LUMBREL_PRINT_LIST=1 build/lumbrel-trampoline
