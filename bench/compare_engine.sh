#!/usr/bin/env bash
# The engine program against curl, wget and aria2c on the same loopback nginx, in the same run. The
# engine (tvDownload.exe) is driven through the shared codec by qm_bench_engine_client; every tool gets a
# fresh folder and every file is compared with the served one. Wall time, CPU (user + system) and peak
# memory come from GNU time (for the engine: the client's wall time, the engine's and the client's CPU,
# the engine's peak memory); the tables show medians of the rounds, tools in a rotating order.
#
#   bench/compare_engine.sh [options]
#     --rounds R       rounds (default 3)
#     --cases LIST     comma-separated, of: big, throttled, small, huge (default all)
#     --build DIR      build folder (default build-bench-engine, below the source tree)
#     --jobs J         build parallelism (default 6)
#
# Cases: big 20 x 50 MiB; throttled the same with nginx limit_rate 10m (per connection, as CDNs limit);
# small 2,000 x 64 KiB; huge one 1 GiB file. Everything lives on a tmpfs (as root a private one).
# Not part of CI. Only 127.0.0.1 is used.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
original_args=("$@")
rounds=3
cases="big,throttled,small,huge"
build="$top/build-bench-engine"
jobs=6

usage() { sed -n '8,12p' "$0" | sed 's/^# \{0,1\}//' >&"$(( $1 == 0 ? 1 : 2 ))"; exit "$1"; }
while [ "$#" -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --build) build="$(realpath -m -- "$2")"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) usage 0 ;;
    *) usage 2 ;;
  esac
done
say() { printf 'compare_engine: %s\n' "$*" >&2; }

if [ -z "${QM_COMPARE_PRIVATE_MOUNTS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  QM_COMPARE_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private -- bash "$0" "${original_args[@]}"
fi

for program in /usr/bin/time curl wget aria2c nginx cmake ninja; do
  command -v "$program" >/dev/null 2>&1 || bash "$top/scripts/install-deps.sh"
done
nginx_bin="$(command -v nginx)"

say "building tvDownload.exe and its driver (Release) in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON -DQM_WERROR=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tvDownload.exe qm_bench_engine_client >/dev/null
engine="$build/engine-program/tvDownload.exe"
driver="$build/bench/qm_bench_engine_client"

work="$(mktemp -d "${TMPDIR:-/tmp}/qm-engine-compare.XXXXXX")"
mounted=0
nginx_pids=()
cleanup() {
  local pid
  for pid in "${nginx_pids[@]}"; do kill -QUIT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ "$mounted" -eq 1 ]; then umount "$work" 2>/dev/null || true; fi
  case "$work" in */qm-engine-compare.*) rm -rf -- "$work" ;; esac
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ -n "${QM_COMPARE_PRIVATE_MOUNTS:-}" ]; then
  mount -t tmpfs -o "size=2600m,mode=755" qm-engine-compare "$work"
  mounted=1
elif [ "$(stat -f -c %T "$work")" != tmpfs ]; then
  say "$work is not on tmpfs: run as root (private tmpfs) or with TMPDIR on a tmpfs"
  exit 1
fi
chmod 755 "$work"
mkdir -p "$work/www"

# shellcheck source=tools/loopback_nginx.sh
source "$top/tools/loopback_nginx.sh"
NGINX="$nginx_bin" start_loopback_nginx "$work/nginx" "$work/www" 4 "sendfile on; tcp_nopush on; keepalive_requests 100000;"
nginx_pids+=("$nginx_pid"); plain_port=$nginx_port
NGINX="$nginx_bin" start_loopback_nginx "$work/nginx-limited" "$work/www" 4 "sendfile on; tcp_nopush on; keepalive_requests 100000; limit_rate 10m;"
nginx_pids+=("$nginx_pid"); limited_port=$nginx_port
say "nginx on 127.0.0.1:$plain_port, and with limit_rate 10m on 127.0.0.1:$limited_port"

median() { printf '%s\n' "$*" | tr -s ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A wall cpu peak fails
declare -A label=(
  [engine]="tvDownload.exe (5 files, ≤16 each)" [curl]="curl --parallel --parallel-max 5" [wget]="wget -i"
  [aria2c]="aria2c -j5" [aria2c-x16]="aria2c -j5 -x16 -s16 -k1M")

timed() { /usr/bin/time -f '%e %U %S %M' -o "$1" "${@:2}"; }
figures() { tail -n 1 "$1"; }

verify() {
  local folder="$1" source="$2" name count=0
  for name in $(cat "$work/names.txt"); do
    cmp -s "$source/$name" "$folder/$name" || { say "$folder/$name differs from the served file"; return 1; }
    count=$((count + 1))
  done
  [ "$(find "$folder" -type f | wc -l)" -eq "$count" ] || { say "$folder holds files it should not"; return 1; }
}

run_tool() {
  local tool="$1" case_name="$2" round="$3" source="$4" status=0 w u s m
  local out="$work/out-$tool"
  rm -rf -- "$out"; mkdir -p "$out"
  case "$tool" in
    engine)
      local home="$work/home-engine" port
      rm -rf -- "$home"; mkdir -p "$home"
      port=$((20000 + RANDOM % 40000))
      XDG_DATA_HOME="$home" QUILLMARK_ENGINE_PORT="$port" QUILLMARK_ENGINE_IDLE_SECONDS=1 \
        timed "$work/engine.time" "$engine" &
      local engine_pid=$!
      timed "$work/client.time" "$driver" "$port" "$out" "$work/urls.txt" || status=$?
      wait "$engine_pid" || status=$?
      read -r w u s m < <(figures "$work/client.time")
      local eu es em
      read -r _ eu es em < <(figures "$work/engine.time")
      u=$(awk -v a="$u" -v b="$eu" 'BEGIN { print a + b }'); s=$(awk -v a="$s" -v b="$es" 'BEGIN { print a + b }'); m=$em
      ;;
    curl)
      mapfile -t urls < "$work/urls.txt"
      timed "$work/t.time" curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 5 --output-dir "$out" \
        --remote-name-all "${urls[@]}" || status=$?
      read -r w u s m < <(figures "$work/t.time") ;;
    wget)
      timed "$work/t.time" wget --quiet --no-config -P "$out" -i "$work/urls.txt" || status=$?
      read -r w u s m < <(figures "$work/t.time") ;;
    aria2c)
      timed "$work/t.time" aria2c --no-conf --quiet=true --allow-overwrite=true -j5 -d "$out" -i "$work/urls.txt" || status=$?
      read -r w u s m < <(figures "$work/t.time") ;;
    aria2c-x16)
      timed "$work/t.time" aria2c --no-conf --quiet=true --allow-overwrite=true -j5 -x16 -s16 -k1M -d "$out" \
        -i "$work/urls.txt" || status=$?
      read -r w u s m < <(figures "$work/t.time") ;;
  esac
  if [ "$status" -ne 0 ]; then
    say "$tool ($case_name, round $round) ended with status $status"
    fails[$case_name.$tool]=$(( ${fails[$case_name.$tool]:-0} + 1 ))
  elif ! verify "$out" "$source"; then
    fails[$case_name.$tool]=$(( ${fails[$case_name.$tool]:-0} + 1 ))
  else
    wall[$case_name.$tool]+="$w "
    cpu[$case_name.$tool]+="$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }') "
    peak[$case_name.$tool]+="$m "
  fi
  rm -rf -- "$out"
}

# case name, file count, bytes per file, port, tools...
run_case() {
  local case_name="$1" count="$2" bytes="$3" port="$4"; shift 4
  local tools=("$@") source="$work/www/$case_name" i name
  say "$case_name: making $count files of $bytes bytes"
  mkdir -p "$source"; : > "$work/names.txt"; : > "$work/urls.txt"
  for i in $(seq -f '%04g' 1 "$count"); do
    name="f-$i.bin"
    printf '%s\n' "$name" >> "$work/names.txt"
    printf 'http://127.0.0.1:%s/%s/%s\n' "$port" "$case_name" "$name" >> "$work/urls.txt"
  done
  if [ "$bytes" -ge 1048576 ]; then
    while read -r name; do head -c "$bytes" /dev/urandom > "$source/$name"; done < "$work/names.txt"
  else
    head -c $((count * bytes)) /dev/urandom | split -b "$bytes" -a 4 -d - "$source/chunk-"
    i=0
    for chunk in "$source"/chunk-*; do i=$((i + 1)); mv "$chunk" "$source/$(printf 'f-%04d.bin' "$i")"; done
  fi
  chmod -R a+rX "$source"
  local round k n=${#tools[@]} order
  for round in $(seq 1 "$rounds"); do
    order=()
    for k in $(seq 0 $((n - 1))); do order+=("${tools[$(( (k + round - 1) % n ))]}"); done
    say "$case_name round $round of $rounds: ${order[*]}"
    for tool in "${order[@]}"; do run_tool "$tool" "$case_name" "$round" "$source"; done
  done
  print_table "$case_name: $count × $bytes bytes" $((count * bytes)) "$case_name" "${tools[@]}"
  rm -rf -- "$source"
}

print_table() {
  local title="$1" bytes="$2" case_name="$3"; shift 3
  local tool key w c m ref=""
  printf '\n%s (median of %s)\n' "$title" "$rounds"
  printf '%-36s %8s %8s %9s %8s %10s\n' "tool" "wall s" "CPU s" "peak MiB" "MiB/s" "÷ engine"
  for tool in "$@"; do
    key="$case_name.$tool"
    if [ -z "${wall[$key]:-}" ]; then printf '%-36s %s\n' "${label[$tool]}" "FAILED in every round"; continue; fi
    w="$(median "${wall[$key]}")"; c="$(median "${cpu[$key]}")"; m="$(median "${peak[$key]}")"
    [ -n "$ref" ] || ref="$w"
    awk -v t="${label[$tool]}" -v w="$w" -v c="$c" -v m="$m" -v b="$bytes" -v r="$ref" -v f="${fails[$key]:-0}" \
      'BEGIN { printf "%-36s %8.2f %8.2f %9.1f %8.0f %10.2f %s\n", t, w, c, m / 1024, b / 1048576 / w, w / r,
               (f > 0 ? "(" f " failed round(s) left out)" : "") }'
  done
  printf '%s\n' "÷ engine: the tool's wall time divided by the engine's (above 1: the engine is faster)."
}

IFS=',' read -r -a wanted <<< "$cases"
for c in "${wanted[@]}"; do
  case "$c" in
    big) run_case big 20 $((50 * 1048576)) "$plain_port" engine curl wget aria2c aria2c-x16 ;;
    throttled) run_case throttled 20 $((50 * 1048576)) "$limited_port" engine curl aria2c aria2c-x16 ;;
    small) run_case small 2000 65536 "$plain_port" engine curl wget aria2c ;;
    huge) run_case huge 1 $((1024 * 1048576)) "$plain_port" engine curl wget aria2c aria2c-x16 ;;
    *) say "unknown case $c"; exit 2 ;;
  esac
done
