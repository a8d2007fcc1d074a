#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
#   QM_SANITIZER=asan|tsan  build and test with AddressSanitizer+UBSan or ThreadSanitizer
#   QM_COMPILER=clang       build with clang-14 instead of g++ (default folder build-clang)
#   QM_BUILD_TYPE=TYPE      CMake build type (default Debug)
#   QM_BUILD_DIR=DIR        build folder (default build, build-asan, build-tsan)
#   QM_JOBS=N               parallel build and test jobs (default: number of cores)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/install-deps.sh

san="${QM_SANITIZER:-}"
# Line tables are enough for sanitizer reports and backtraces, and build a fifth faster than full
# debug information.
flags=(-DCMAKE_BUILD_TYPE="${QM_BUILD_TYPE:-Debug}" -DQM_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1
       -DCMAKE_C_FLAGS_DEBUG=-g1)
suffix=""
case "${QM_COMPILER:-}" in
  "" | gcc) ;;
  clang) suffix="-clang"; flags+=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14) ;;
  *) echo "unknown QM_COMPILER=$QM_COMPILER" >&2; exit 2 ;;
esac
case "$san" in
  "")   dir="${QM_BUILD_DIR:-build$suffix}" ;;
  asan) dir="${QM_BUILD_DIR:-build-asan$suffix}"; flags+=(-DQM_ASAN=ON) ;;
  tsan) dir="${QM_BUILD_DIR:-build-tsan$suffix}"; flags+=(-DQM_TSAN=ON) ;;
  *) echo "unknown QM_SANITIZER=$san" >&2; exit 2 ;;
esac
jobs="${QM_JOBS:-$(nproc)}"

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${QM_CTEST_ARGS:-}
