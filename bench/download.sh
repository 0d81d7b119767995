#!/usr/bin/env bash
# Cold download of a large tool: the launcher (which hashes while it writes)
# against curl -o followed by sha256sum, from the same local nginx. Prints
# both times, their ratio and the launcher's peak memory.
#   SIZE_MIB   size of the tool (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${SIZE_MIB:-1024}
build=${LUMBREL_BUILD_DIR:-build}
command -v nginx >/dev/null || scripts/deps.sh
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" lumbrel-trampoline test_tool >/dev/null

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

tool=$work/tool
cp "$build/test_tool" "$tool"
truncate -s "${size_mib}M" "$tool"
digest=$(sha256sum "$tool" | cut -d' ' -f1)
mkdir -p "$work/tree/sha256/${digest:0:2}" "$work/tree/linux-amd64"
mv "$tool" "$work/tree/sha256/${digest:0:2}/$digest"
printf '{"Programs":{"big":{"SHA256":"%s"}}}' "$digest" \
  >"$work/tree/linux-amd64/-index"

port=$(python3 -c 'import socket; s = socket.socket()
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$port; root $work/tree; }
}
CONF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do sleep 0.05; done
url=http://127.0.0.1:$port

# Warm the server's page cache so that both runs read the same way.
cat "$work/tree/sha256/${digest:0:2}/$digest" >/dev/null

rm -rf "$work/cache"
/usr/bin/time -f "%e %M" -o "$work/launcher.time" \
  env XDG_CACHE_HOME="$work/cache" LUMBREL_BIN_HOST="$url" \
  "$build/lumbrel-trampoline" big >/dev/null
read -r launcher_s launcher_kib <"$work/launcher.time"

start=$(date +%s.%N)
curl -s -o "$work/curl.out" "$url/sha256/${digest:0:2}/$digest"
sha256sum "$work/curl.out" >/dev/null
end=$(date +%s.%N)
rm -f "$work/curl.out"

awk -v l="$launcher_s" -v s="$start" -v e="$end" -v k="$launcher_kib" \
    -v m="$size_mib" 'BEGIN {
  c = e - s
  printf "tool size:                %d MiB\n", m
  printf "launcher (fetch + run):   %.2f s\n", l
  printf "curl -o, then sha256sum:  %.2f s\n", c
  printf "ratio:                    %.2f (goal at most 0.8)\n", l / c
  printf "launcher peak memory:     %.1f MiB (goal under 16)\n", k / 1024 }'
