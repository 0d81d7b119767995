#!/usr/bin/env bash
# Cold download of a large tool: the launcher (which hashes while it writes)
# against curl -o followed by sha256sum, from the same local nginx. Prints
# both times, their ratio and the launcher's peak memory.
#   SIZE_MIB   size of the tool (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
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

mkdir -p "$work/tree"
content=$(publish_padded_tool "$work/tree" "$build" "$size_mib")
digest=$(basename "$content")
start_nginx "$work" "$work/tree"
port=$nginx_port
url=http://127.0.0.1:$port

# Warm the server's page cache so that both runs read the same way.
cat "$content" >/dev/null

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
