#!/usr/bin/env bash
# What a pause costs: each tool downloads a product from a loopback nginx, is stopped with SIGTERM once
# the given share of the bytes is on disk, then runs again over the same folder to the end (the resume),
# then once more over the finished folder (the rerun). nginx's access log says how many body bytes each
# run made the server send (per request; a request belongs to the run it started in). The engine
# (tvDownload.exe, driven by qm_bench_engine_client, which answers the resume question "continue") keeps
# its own data folder across the three runs, as a user's engine does; wget and aria2c run with -c.
# Every file is compared with the served one after the resume and after the rerun. Not part of CI.
#
#   bench/compare_resume.sh [options]
#     --files N        files in the product (default 20)
#     --mib M          MiB per file (default 50)
#     --cut P          percent of the product on disk at the stop (default 90)
#     --tools LIST     comma-separated, of: engine, wget, aria2c (default all three)
#     --limit-rate R   nginx limit_rate on every connection, e.g. 1m (default none); a small product
#                      needs one, or it is on disk before the stop can land (--files 5 --mib 8 --limit-rate 1m)
#     --timeout S      seconds one run may take before it counts as failed (default 120)
#     --build DIR      build folder (default build-bench-engine, below the source tree)
#     --jobs J         build parallelism (default 8)
#
# Goals checked for the engine (exit status 1 when one is missed or a file differs): the resume fetches at
# most 10 % of the product + 1 MiB, the rerun at most one body byte per file. Bytes on disk are the data
# files' allocated blocks (the engine's partial files are sparse; aria2c runs with --file-allocation=none
# and --disk-cache=0, so its files are sparse too and its bytes are on disk, not in its memory). Every
# run is bounded by --timeout. Everything lives on a tmpfs (as root a private one). Only 127.0.0.1 is used.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
original_args=("$@")
files=20
mib=50
cut=90
tools="engine,wget,aria2c"
run_timeout=120
limit_rate=""
build="$top/build-bench-engine"
jobs=8

usage() { sed -n '10,19p' "$0" | sed 's/^# \{0,1\}//' >&"$(($1 == 0 ? 1 : 2))"; exit "$1"; }
positive() { [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "compare_resume: $1 needs a positive number" >&2; exit 2; }; }
while [ "$#" -gt 0 ]; do
  case "$1" in
    --files) positive "$1" "${2:-}"; files="$2"; shift 2 ;;
    --mib) positive "$1" "${2:-}"; mib="$2"; shift 2 ;;
    --cut) positive "$1" "${2:-}"; [ "$2" -lt 100 ] || usage 2; cut="$2"; shift 2 ;;
    --tools) [ -n "${2:-}" ] || usage 2; tools="$2"; shift 2 ;;
    --limit-rate) [[ "${2:-}" =~ ^[1-9][0-9]*[km]?$ ]] || usage 2; limit_rate="$2"; shift 2 ;;
    --timeout) positive "$1" "${2:-}"; run_timeout="$2"; shift 2 ;;
    --build) [ -n "${2:-}" ] || usage 2; build="$(realpath -m -- "$2")"; shift 2 ;;
    --jobs) positive "$1" "${2:-}"; jobs="$2"; shift 2 ;;
    -h|--help) usage 0 ;;
    *) usage 2 ;;
  esac
done
IFS=',' read -r -a wanted <<< "$tools"
for tool in "${wanted[@]}"; do
  case "$tool" in engine|wget|aria2c) ;; *) echo "compare_resume: unknown tool $tool" >&2; exit 2 ;; esac
done
say() { printf 'compare_resume: %s\n' "$*" >&2; }

# The private mount namespace takes the tmpfs away with the run, whatever way the run ends.
if [ -z "${QM_COMPARE_PRIVATE_MOUNTS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  QM_COMPARE_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private -- bash "$0" "${original_args[@]}"
fi

export PATH="$PATH:/usr/sbin:/sbin"
for program in wget aria2c nginx cmake ninja timeout; do
  command -v "$program" >/dev/null 2>&1 || bash "$top/scripts/install-deps.sh"
done
nginx_bin="$(command -v nginx)"

say "building tvDownload.exe and its driver (Release) in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON -DQM_WERROR=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tvDownload.exe qm_bench_engine_client >/dev/null
engine="$build/engine-program/tvDownload.exe"
driver="$build/bench/qm_bench_engine_client"

bytes=$((mib * 1048576))
product=$((files * bytes))
work="$(mktemp -d "${TMPDIR:-/tmp}/qm-resume-compare.XXXXXX")"
mounted=0
nginx_pid=""
running=() # processes of a run, ended on any exit
cleanup() {
  local pid
  # SIGTERM first: timeout hands it on to its tool, which a SIGKILL of timeout would leave running.
  for pid in "${running[@]}"; do stop_process "$pid"; done
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ "$mounted" -eq 1 ]; then umount "$work" 2>/dev/null || true; fi
  case "$work" in */qm-resume-compare.*) rm -rf -- "$work" ;; esac
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
need_mib=$((product * 2 / 1048576 + 256))
if [ -n "${QM_COMPARE_PRIVATE_MOUNTS:-}" ]; then
  mount -t tmpfs -o "size=${need_mib}m,mode=755" qm-resume-compare "$work"
  mounted=1
elif [ "$(stat -f -c %T "$work")" != tmpfs ]; then
  say "$work is not on tmpfs: run as root (private tmpfs) or with TMPDIR on a tmpfs"
  exit 1
fi
chmod 755 "$work"
source="$work/www/product"
mkdir -p "$source"

say "making the product: $files files of $mib MiB"
: > "$work/names.txt"
for i in $(seq -f '%04g' 1 "$files"); do
  printf 'f-%s.bin\n' "$i" >> "$work/names.txt"
  head -c "$bytes" /dev/urandom > "$source/f-$i.bin"
done
chmod -R a+rX "$work/www"

# shellcheck source=tools/loopback_nginx.sh
source "$top/tools/loopback_nginx.sh"
# shellcheck source=tools/engine_port.sh
source "$top/tools/engine_port.sh"
# When the request ended, how long it took, what it sent: its start says which run it belongs to.
start_loopback_nginx "$work/nginx" "$work/www" 4 \
  "sendfile on; tcp_nopush on; keepalive_requests 100000; ${limit_rate:+limit_rate $limit_rate;} log_format qm_bytes '\$msec \$request_time \$status \$body_bytes_sent \$request_method \$uri';" \
  "logs/access.log qm_bytes"
access_log="$work/nginx/logs/access.log"
sed "s|^|http://127.0.0.1:$nginx_port/product/|" "$work/names.txt" > "$work/urls.txt"
say "nginx on 127.0.0.1:$nginx_port"

now() { date +%s.%N; }

# Bytes of the product on disk in FOLDER: the data files' allocated blocks, each at most its size.
on_disk() {
  find "$1" -maxdepth 1 -type f ! -name '*.qmresume' ! -name '*.aria2' -printf '%b %s\n' |
    awk '{ b = $1 * 512; s += (b < $2 ? b : $2) } END { printf "%d\n", s }'
}

verify() {
  local folder="$1" name
  while read -r name; do
    cmp -s "$source/$name" "$folder/$name" || { say "$folder/$name differs from the served file"; return 1; }
  done < "$work/names.txt"
  local extra
  extra="$(find "$folder" -maxdepth 1 -type f | wc -l)"
  [ "$extra" -eq "$files" ] || { say "$folder holds $extra files, $files expected"; find "$folder" -type f >&2; return 1; }
}

# Body bytes and requests of the requests that started in [FROM, TO).
served() {
  awk -v from="$1" -v to="$2" '{ start = $1 - $2; if (start >= from && start < to) { n++; b += $4 } }
    END { printf "%d %d\n", b, n }' "$access_log"
}

# nginx logs a request when it is done with it: once it holds no open connection, every request of the
# runs so far is in the log (at most 10 s).
nginx_settled() {
  local hex
  hex="$(printf ':%04X' "$nginx_port")"
  for _ in $(seq 1 200); do
    # Established or closed by the peer only (01, 08): nginx has not finished those yet.
    awk -v port="$hex" 'NR > 1 && substr($2, length($2) - 4) == port && ($4 == "01" || $4 == "08") { open = 1 }
      END { exit open ? 1 : 0 }' /proc/net/tcp && return 0
    sleep 0.05
  done
  say "nginx still holds connections: the last requests may be missing from its log"
}

# Ends PID: SIGTERM, and SIGKILL when it is still there after 10 s.
stop_process() {
  local pid="$1"
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Starts one run of TOOL into OUT in the background; sets run_pid (the process a stop is sent to) and
# run_waits (every process of the run).
engine_pid=""
start_run() {
  local tool="$1" out="$2"
  case "$tool" in
    engine)
      local port
      port="$(free_loopback_port)"
      XDG_DATA_HOME="$work/home-engine" QUILLMARK_ENGINE_PORT="$port" QUILLMARK_ENGINE_IDLE_SECONDS=1 \
        "$engine" > /dev/null 2>&1 &
      engine_pid=$!
      : > "$work/driver.err"
      timeout "$run_timeout" "$driver" "$port" "$out" "$work/urls.txt" continue 2>> "$work/driver.err" &
      run_pid=$engine_pid
      run_waits=("$!" "$engine_pid") ;;
    wget)
      timeout "$run_timeout" wget --quiet --no-config --no-hsts -c -P "$out" -i "$work/urls.txt" &
      run_pid=$!
      run_waits=("$!") ;;
    aria2c)
      timeout "$run_timeout" aria2c --no-conf --quiet=true -c -j5 --file-allocation=none --disk-cache=0 -d "$out" -i "$work/urls.txt" &
      run_pid=$!
      run_waits=("$!") ;;
  esac
  running=("${run_waits[@]}")
}

# Waits for the run to end; answers its first process's status (the driver's for the engine) and sets
# run_end to the time that one ended (the engine itself lingers a second, idle, before it exits).
finish_run() {
  local status=0 pid first=1
  for pid in "${run_waits[@]}"; do
    if [ "$first" -eq 1 ]; then
      wait "$pid" || status=$?
      run_end="$(now)"
      first=0
    else
      # The engine ends a second after its job (idle); a stuck one is stopped.
      for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      stop_process "$pid"
      wait "$pid" 2>/dev/null || true
    fi
  done
  running=()
  return "$status"
}

declare -A row
failed=0
for tool in "${wanted[@]}"; do
  out="$work/out-$tool"
  # A failed tool's folder is left behind by its run: the tmpfs holds one copy of the product at a time.
  rm -rf -- "$work"/out-* "$work/home-engine"; mkdir -p "$out" "$work/home-engine"
  say "$tool: downloading, stopped at $cut % on disk"
  goal=$((product * cut / 100))
  start_run "$tool" "$out"
  deadline=$(( $(date +%s) + run_timeout ))
  reached=0
  while [ "$(date +%s)" -lt "$deadline" ] && kill -0 "$run_pid" 2>/dev/null; do
    seen="$(on_disk "$out")"
    if [ "$seen" -ge "$goal" ]; then reached=1; break; fi
    sleep 0.01
  done
  stop_process "$run_pid"
  finish_run || true
  at_cut="$(on_disk "$out")"
  say "$tool: ${seen:-0} bytes on disk when the stop was sent, $at_cut once it had stopped"
  if [ "$reached" -ne 1 ]; then
    say "$tool: ended or ran out of time before $cut % was on disk ($at_cut of $product bytes)"
    row[$tool]="FAILED: no stop at $cut %"; failed=1; continue
  fi

  say "$tool: resuming"
  t1="$(now)"
  start_run "$tool" "$out"
  status=0; finish_run || status=$?
  resume_end="$run_end"
  if [ "$status" -ne 0 ] || ! verify "$out"; then
    say "$tool: the resume ended with status $status"
    [ -s "$work/driver.err" ] && sed 's/^/  /' "$work/driver.err" >&2
    row[$tool]="FAILED: the resume"; failed=1; continue
  fi

  say "$tool: rerun over the finished folder"
  t2="$(now)"
  start_run "$tool" "$out"
  status=0; finish_run || status=$?
  rerun_end="$run_end"
  t3="$(now)"
  if [ "$status" -ne 0 ] || ! verify "$out"; then
    say "$tool: the rerun ended with status $status"
    row[$tool]="FAILED: the rerun"; failed=1; continue
  fi
  nginx_settled
  read -r resume_bytes resume_requests < <(served "$t1" "$t2")
  read -r rerun_bytes rerun_requests < <(served "$t2" "$t3")
  row[$tool]="$at_cut $resume_bytes $resume_requests $rerun_bytes $rerun_requests $(awk -v a="$t1" -v b="$resume_end" -v c="$t2" -v d="$rerun_end" 'BEGIN { printf "%.2f %.2f", b - a, d - c }')"
  if [ "$tool" = engine ]; then
    resume_goal=$((product / 10 + 1048576))
    if [ "$resume_bytes" -gt "$resume_goal" ]; then say "engine: the resume fetched $resume_bytes bytes, above $resume_goal"; failed=1; fi
    if [ "$rerun_bytes" -gt "$files" ]; then say "engine: the rerun fetched $rerun_bytes body bytes, above $files"; failed=1; fi
  fi
  rm -rf -- "$out"
done

declare -A label=(
  [engine]="tvDownload.exe (SIGTERM, continue)" [wget]="wget -c -i" [aria2c]="aria2c -c -j5 (no cache/prealloc)")
printf '\nResume after a stop at %s %% of %s × %s MiB (%s MiB), nginx on 127.0.0.1%s, tmpfs to tmpfs; load %s\n' \
  "$cut" "$files" "$mib" "$((product / 1048576))" "${limit_rate:+ (limit_rate $limit_rate)}" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-36s %9s %9s %16s %6s %7s %14s %6s %7s\n' "tool" "at stop" "missing" "resume fetched" "reqs" "wall s" \
  "rerun fetched" "reqs" "wall s"
for tool in "${wanted[@]}"; do
  case "${row[$tool]}" in
    FAILED*) printf '%-36s %s\n' "${label[$tool]}" "${row[$tool]}"; continue ;;
  esac
  read -r c rb rr ub ur rw uw <<< "${row[$tool]}"
  awk -v t="${label[$tool]}" -v p="$product" -v c="$c" -v rb="$rb" -v rr="$rr" -v ub="$ub" -v ur="$ur" -v rw="$rw" -v uw="$uw" \
    'BEGIN { m = 1048576;
      printf "%-36s %5.1f %%  %5.1f MiB %6.1f MiB %5.1f%% %6d %7.2f %12d B %6d %7.2f\n", t, 100 * c / p, (p - c) / m,
        rb / m, 100 * rb / p, rr, rw, ub, ur, uw }'
done
printf '%s\n' "at stop: the product's bytes on disk after the stop; missing: what a perfect resume fetches;" \
  "fetched: body bytes nginx sent for the requests the run started (error pages included); reqs: those requests." \
  "Goals for the engine: resume ≤ 10 % of the product + 1 MiB ($(( (product / 10 + 1048576) / 1048576 )) MiB); rerun ≤ 1 byte a file ($files B)."
exit "$failed"
