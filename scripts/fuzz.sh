#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14) and runs each one for a while.
#   scripts/fuzz.sh [SECONDS]   seconds per target (default 20, or QM_FUZZ_SECONDS)
#   QM_FUZZ_BUILD_DIR=DIR       build folder (default build-fuzz)
#   QM_FUZZ_JOBS=N              parallel build jobs (default: number of cores)
#   QM_FUZZ_TIMEOUT=S           seconds one input may take (default 30)
#   QM_FUZZ_RSS_MB=M            memory cap of a run (default 2048)
#   QM_FUZZ_ALLOC_MB=M          the 7z target: the largest single allocation (default 256)
# New inputs go to DIR/fuzz-corpus/<target>/ (the seeds in tests/fuzz/corpus/ are only read), crashes to
# DIR/fuzz-artifacts/. Exits non-zero when a target finds a crash.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

seconds="${1:-${QM_FUZZ_SECONDS:-20}}"
dir="${QM_FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${QM_FUZZ_JOBS:-$(nproc)}"
timeout="${QM_FUZZ_TIMEOUT:-30}"
rss_mb="${QM_FUZZ_RSS_MB:-2048}"
alloc_mb="${QM_FUZZ_ALLOC_MB:-256}"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$dir" -j "$jobs" --target qm_fuzz_all

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$dir/fuzz-artifacts"
status=0
for fuzzer in "$dir"/tests/fuzz/fuzz_*; do
  [[ -x "$fuzzer" && -f "$fuzzer" ]] || continue
  name="$(basename "$fuzzer")"
  work="$dir/fuzz-corpus/$name"
  mkdir -p "$work"
  corpora=("$work")
  [[ -d "tests/fuzz/corpus/$name" ]] && corpora+=("tests/fuzz/corpus/$name")
  echo "== $name: ${seconds} s"
  # Fits a 2-core CI machine: an input that runs for longer than the timeout or a run that grows past
  # the memory cap is reported as a failure.
  limits=(-timeout="$timeout" -rss_limit_mb="$rss_mb")
  asan="$ASAN_OPTIONS"
  if [[ "$name" == fuzz_7z_extract ]]; then
    # libarchive's 7z reader asks for whatever sizes a hostile header declares and copes when it gets
    # nothing: one allocation above the cap fails (returns null) instead of ending the run, while the
    # process as a whole stays under the memory cap.
    limits+=(-malloc_limit_mb=$((rss_mb * 2)))
    asan="$ASAN_OPTIONS:allocator_may_return_null=1:max_allocation_size_mb=$alloc_mb"
  fi
  if ! ASAN_OPTIONS="$asan" "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "${limits[@]}" \
      -artifact_prefix="$dir/fuzz-artifacts/$name-" "${corpora[@]}" 2>"$dir/fuzz-artifacts/$name.log"; then
    echo "!! $name failed; see $dir/fuzz-artifacts/$name.log" >&2
    tail -n 40 "$dir/fuzz-artifacts/$name.log" >&2
    status=1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' \
    "$dir/fuzz-artifacts/$name.log" || true
done
exit "$status"
