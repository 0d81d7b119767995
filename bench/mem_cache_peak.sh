#!/usr/bin/env bash
# Peak memory of a run from the memory cache: a tool of SIZE_MIB (default
# 256) MiB is downloaded and executed from an anonymous memory file inside a
# private mount namespace where no cache directory is usable. The peak is
# read from a memory cgroup that holds only the launcher, so it counts the
# download buffer and the memory file alike. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
size_mib=${SIZE_MIB:-256}
build=${LUMBREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" lumbrel-trampoline test_tool >/dev/null

work=$(mktemp -d)
server_pid=
cg=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  if [[ -n $cg ]]; then rmdir "$cg" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The tool: the test tool padded to the wanted size (it still runs).
mkdir -p "$work/tree"
publish_padded_tool "$work/tree" "$build" "$size_mib" >/dev/null
python3 scripts/serve.py "$work/tree" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(head -1 "$work/port")

cg=/sys/fs/cgroup/memory/lumbrel-bench-$$
mkdir "$cg"
# The inner shell expands its own arguments ($1 to $3).
# shellcheck disable=SC2016
env -i PATH=/usr/bin:/bin LUMBREL_BIN_HOST="http://127.0.0.1:$port" \
  unshare -m --propagation private sh -c '
    mount -o remount,bind,ro / && mount --bind /tmp /tmp &&
    mount -o remount,bind,noexec /tmp &&
    mount --bind "$3" "$3" && mount -o remount,bind,exec "$3" || exit 99
    echo $$ > "$1/cgroup.procs"
    exec "$2" big >/dev/null' sh "$cg" "$(realpath "$build/lumbrel-trampoline")" \
    "$(realpath "$build")"
peak=$(cat "$cg/memory.max_usage_in_bytes")
awk -v p="$peak" -v s="$size_mib" 'BEGIN {
  printf "tool size:   %d MiB\n", s
  printf "peak memory: %.1f MiB (%.2f x the tool size; goal under 2.2)\n",
         p / 1048576, p / (s * 1048576) }'
