#!/usr/bin/env bash
# The style checks CI runs before the builds:
#   1. clang-format-14 --dry-run --Werror on every C/C++ file (the tree's .clang-format);
#   2. clang-tidy-14 (the tree's .clang-tidy) on every translation unit of our own, in parallel, from the
#      compile database of a build folder that is only configured, not built.
#   QM_STYLE_BUILD_DIR=DIR   the configured folder (default build-style)
#   QM_JOBS=N                parallel clang-tidy runs (default: number of cores)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
dir="${QM_STYLE_BUILD_DIR:-build-style}"
jobs="${QM_JOBS:-$(nproc)}"
folders="platform|settings|core|net|downloadlib|jobs|engine-client|engine-program|launcher|app|cli|tools|tests|bench"

start=$(date +%s)
# The tools and the libraries the configure step looks for.
bash scripts/install-deps.sh
mapfile -d '' files < <(find . \( -path './build*' -o -path './.git' \) -prune -o \
  -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
echo "style: clang-format on ${#files[@]} files"
clang-format-14 --dry-run --Werror "${files[@]}"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
echo "style: clang-tidy with $jobs jobs"
run-clang-tidy-14 -p "$dir" -j "$jobs" -quiet "$top/($folders)/" >"$dir/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' -A3 "$dir/clang-tidy.log" | head -200
  echo "style: clang-tidy found faults (all of them in $dir/clang-tidy.log)"
  exit 1
}
echo "style: passed in $(( $(date +%s) - start )) s"
