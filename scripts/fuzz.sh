#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 (in build-fuzz, apart
# from the other builds) and runs each for a bounded time over its seeds
# (fuzz/seeds/TARGET) and dictionary (fuzz/TARGET.dict), two at a time.
# Fails when any target finds an input that breaks it; the input is kept as
# a reproducer in build-fuzz/fuzz-findings/TARGET-crash-... (or -timeout-,
# -oom-, -leak-), and the target's log in build-fuzz/fuzz-logs/TARGET.log.
#
#   scripts/fuzz.sh [TARGET...]     the targets by name (default: all)
#
#   LUMBREL_FUZZ_SECONDS   how long each target runs (default: 400 for
#                          decode, 40 for the others)
#   LUMBREL_FUZZ_JOBS      how many run at once (default 2)
#   LUMBREL_WERROR         ON: compiler warnings fail the build
#
# decode is the slowest target by far (every input is decoded twice, whole
# and in pieces), and what breaks it takes minutes to find: it runs the
# longest, first, while the others take turns beside it.
#
# What the runs find beyond the seeds stays in build-fuzz/fuzz-corpus and is
# where the next run starts.
set -euo pipefail
cd "$(dirname "$0")/.."
# How long the target $1 runs.
seconds_for() {
  if [[ -n ${LUMBREL_FUZZ_SECONDS:-} ]]; then
    echo "$LUMBREL_FUZZ_SECONDS"
    return
  fi
  case $1 in
    decode) echo 400 ;;
    *) echo 40 ;;
  esac
}
jobs=${LUMBREL_FUZZ_JOBS:-2}
build="build-fuzz"

if (($#)); then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzz.cpp; do
    f=${f#fuzz/}
    targets+=("${f%_fuzz.cpp}")
  done
fi
# The longest first, so that the others run beside it.
mapfile -t targets < <(for t in "${targets[@]}"; do
  echo "$(seconds_for "$t") $t"
done | sort -s -k1,1nr | cut -d' ' -f2)

cmake -S . -B "$build" -G Ninja -DLUMBREL_FUZZ=ON -DLUMBREL_BUILD_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++-16 -DLUMBREL_WERROR="${LUMBREL_WERROR:-OFF}" \
  >/dev/null
ninja -C "$build" "${targets[@]/%/_fuzz}"

findings=$build/fuzz-findings
logs=$build/fuzz-logs
mkdir -p "$findings" "$logs"
run() {
  local t=$1
  mkdir -p "$build/fuzz-corpus/$t"
  local rc=0
  "$build/fuzz/${t}_fuzz" -max_total_time="$(seconds_for "$t")" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$t-" \
    -dict="fuzz/$t.dict" "$build/fuzz-corpus/$t" "fuzz/seeds/$t" \
    >"$logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$t.rc"
}

echo "fuzzing, $jobs at a time:$(for t in "${targets[@]}"; do
  echo -n " $t $(seconds_for "$t") s"
done)"
touch "$logs/.start"
running=0
for t in "${targets[@]}"; do
  rm -f "$logs/$t.rc"
  run "$t" &
  if ((++running >= jobs)); then
    wait -n || true
    ((running--))
  fi
done
wait

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$logs/$t.rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log")
  if [[ $rc == 0 ]]; then
    echo "fuzz $t: ${runs:-?} inputs, nothing found"
    continue
  fi
  failed=1
  echo "fuzz $t: FAILED (exit $rc); log $logs/$t.log, reproducer:" >&2
  found=$(find "$findings" -name "$t-*" -newer "$logs/.start")
  echo "${found:-  (none saved)}" >&2
  tail -n 40 "$logs/$t.log" >&2
done
exit "$failed"
