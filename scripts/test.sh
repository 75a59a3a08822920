#!/usr/bin/env bash
# Builds if needed and runs the whole test suite with ctest.
#   scripts/test.sh             the normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --tsan      ThreadSanitizer in build-tsan/
# Further arguments go to ctest (for example -R dispatcher). KOVA_BUILD_TARGETS (space-separated
# build targets, for instance "kova_libraries kova_tests_label_tsan") builds only those.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

dir="$root/build"
extra=()
# Sanitizer builds optimise lightly with line tables only: instrumented -O2 code with full debug
# information takes about twice as long to compile, and reports still name file and line.
light=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
case "${1:-}" in
  --sanitize) dir="$root/build-asan"; extra=(-DKOVA_SANITIZE=ON -DKOVA_BUILD_BENCHMARKS=OFF -DKOVA_BUILD_EXAMPLES=OFF "${light[@]}"); shift ;;
  --tsan) dir="$root/build-tsan"; extra=(-DKOVA_TSAN=ON -DKOVA_BUILD_BENCHMARKS=OFF -DKOVA_BUILD_EXAMPLES=OFF "${light[@]}"); shift ;;
esac

"$root/scripts/install-deps.sh"
configure "$dir" "${extra[@]}"
targets=()
for target in ${KOVA_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"
cmake --install "$dir" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
cd "$dir"
ctest --output-on-failure -j "$jobs" "$@"
