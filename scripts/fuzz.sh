#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ (libraries instrumented for libFuzzer,
# ASan and UBSan) and runs each for a bounded time, from its seed corpus. Fails on a crash, a
# leak, a time-out or a memory blow-up, and prints the input that caused it.
#   KOVA_FUZZ_SECONDS  time per target (default 30)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$root/scripts/install-deps.sh"
seconds="${KOVA_FUZZ_SECONDS:-30}"
dir="$root/build-fuzz"
CC=clang CXX=clang++ configure "$dir" -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
cmake --build "$dir" -j "$jobs" --target kova_fuzz_targets

work="$dir/fuzz-run"
rm -rf "$work"
mkdir -p "$work"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target: new inputs go to a scratch corpus, the seeds in the source tree stay as they are.
run_one() {
  local name="$1" corpus="$2"
  mkdir -p "$work/$name/corpus"
  "$dir/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/$name/" "$work/$name/corpus" "$corpus" >"$work/$name/log" 2>&1
}

pids=()
names=()
while read -r name corpus; do
  [ -n "$name" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$name" "$corpus" &
  pids+=($!)
  names+=("$name")
done <"$dir/fuzz/targets.txt"

failed=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz: $name ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$') runs in ${seconds} s)"
    continue
  fi
  failed=1
  echo "fuzz: $name FAILED"
  tail -n 60 "$work/$name/log"
  for input in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-*; do
    [ -f "$input" ] || continue
    echo "fuzz: input $input:"
    od -A d -c "$input" | head -n 40
  done
done
exit "$failed"
