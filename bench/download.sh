#!/usr/bin/env bash
# Cold download of a large tool: the launcher (which hashes and writes on a
# second thread while the next bytes arrive) against curl -o alone and curl
# -o followed by sha256sum, from the same local nginx; then the launcher
# held to one processor. Prints the best time of each over RUNS runs, the
# ratios, the launcher's peak resident memory and the processor count; then
# where the time of one more run of the launcher goes, from its trace
# (LUMBREL_DEBUG=time): receiving the body, handing it to the threads that
# hash and write it, their busy times, the flush and the link.
#   SIZE_MIB   size of the tool (default 1024)
#   RUNS       runs of each, the best counting (default 3)
#   OLD_LAUNCHER  another build's launcher to measure beside it, on all
#              processors and on one (optional)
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
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; fi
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

runs=${RUNS:-3}
cores=$(nproc)
# best NAME CMD...: runs CMD (with a fresh cache) RUNS times; sets NAME_s to
# the best wall time and NAME_kib to the largest peak resident memory.
best() {
  local name=$1 s kib best_s="" max_kib=0
  shift
  for _ in $(seq "$runs"); do
    rm -rf "$work/cache"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
    read -r s kib <"$work/time"
    if [[ -z $best_s ]] || awk -v a="$s" -v b="$best_s" 'BEGIN{exit !(a<b)}'; then
      best_s=$s
    fi
    ((kib > max_kib)) && max_kib=$kib
  done
  printf -v "${name}_s" %s "$best_s"
  printf -v "${name}_kib" %s "$max_kib"
}

launch=(env XDG_CACHE_HOME="$work/cache" LUMBREL_BIN_HOST="$url"
        "$build/lumbrel-trampoline" big)
best launcher "${launch[@]}"
best one taskset -c 0 "${launch[@]}"
if [[ -n ${OLD_LAUNCHER:-} ]]; then
  old=(env XDG_CACHE_HOME="$work/cache" LUMBREL_BIN_HOST="$url"
       "$OLD_LAUNCHER" big)
  best old "${old[@]}"
  best oldone taskset -c 0 "${old[@]}"
fi
best curl curl -s -o "$work/curl.out" "$url/sha256/${digest:0:2}/$digest"
curl -s -o "$work/curl.out" "$url/sha256/${digest:0:2}/$digest"
best sha sha256sum "$work/curl.out"
rm -f "$work/curl.out"

# The figures that best() set through printf -v.
# shellcheck disable=SC2154
awk -v l="$launcher_s" -v o="$one_s" -v c="$curl_s" -v h="$sha_s" \
    -v k="$launcher_kib" -v m="$size_mib" -v n="$cores" -v r="$runs" 'BEGIN {
  printf "processors:               %d (best of %d runs)\n", n, r
  printf "tool size:                %d MiB\n", m
  printf "launcher (fetch + run):   %.2f s (%.0f MiB/s)\n", l, m / l
  printf "  on one processor:       %.2f s\n", o
  printf "curl -o:                  %.2f s (%.0f MiB/s)\n", c, m / c
  printf "curl -o, then sha256sum:  %.2f s\n", c + h
  printf "ratio to curl -o:         %.2f (goal at most 1.10)\n", l / c
  printf "ratio to curl + sha256sum: %.2f\n", l / (c + h)
  printf "launcher peak memory:     %.1f MiB (goal under 16)\n", k / 1024 }'
if [[ -n ${OLD_LAUNCHER:-} ]]; then
  # shellcheck disable=SC2154
  awk -v a="$old_s" -v b="$oldone_s" -v k="$old_kib" -v m="$size_mib" 'BEGIN {
  printf "other launcher:           %.2f s (%.0f MiB/s), %.1f MiB peak\n", a, m / a, k / 1024
  printf "  on one processor:       %.2f s\n", b }'
fi

# Where the time goes, from the trace of one more run.
rm -rf "$work/cache"
LUMBREL_DEBUG="time" "${launch[@]}" 2>"$work/trace" >/dev/null
python3 - "$work/trace" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
rows = [
    ("body received", r"body received in ([\d.]+) ms"),
    ("  waiting for the network", r"waiting for it ([\d.]+) ms"),
    ("  handing over (copy, or wait for a free buffer)",
     r"handing it over ([\d.]+) ms"),
    ("hash (busy, on its own thread)", r"hash ([\d.]+) ms"),
    ("write (busy, on its own thread)", r"write ([\d.]+) ms"),
    ("waiting for hash and write after the body",
     r"waited ([\d.]+) ms for them"),
    ("flush (fdatasync) and filing", r"flushed and filed in ([\d.]+) ms"),
    ("link", r"linked in ([\d.]+) ms"),
]
print("where the time goes (one more run, traced):")
for name, pattern in rows:
    m = re.search(pattern, text)
    print("  %-50s %9s ms" % (name, m.group(1) if m else "?"))
EOF
