#!/usr/bin/env bash
# The whole-program comparison: the terminal host downloads a product from a loopback nginx, through the
# local engine (an engine release published beside the product) and on its direct path, and curl, wget
# and aria2c download the same files in the same run. Everything lives on tmpfs; every tool gets a
# fresh folder and every downloaded file is checked against the served one. Wall time, CPU (user +
# system) and peak memory come from GNU time; the table shows the median of the rounds and each tool's
# figure divided by quillmark-cli's. Then the size check: quillmark-cli checks the sizes of a list of
# small files, against curl -I of the same URLs.
#
# The host refuses save folders inside /dev, so /dev/shm will not do: as root the run mounts a tmpfs of
# its own in a private mount namespace; otherwise TMPDIR must be a tmpfs.
#
#   bench/compare_downloaders.sh [options]
#     --files N        files in the product (default 20)
#     --mib M          MiB per file (default 50)
#     --kib K          KiB per file instead (e.g. --files 500 --kib 64)
#     --nginx-extra D  more nginx directives for the http block (e.g. 'limit_rate 10m;')
#     --rounds R       rounds, tools in a rotating order (default 3)
#     --small N        files in the size-check list (default 500)
#     --build DIR      build folder (default build-bench, below the source tree)
#     --jobs J         build parallelism (default: all cores)
#     --skip-download  only the size check
#     --skip-size      only the download
#
# Not part of CI: on a shared or two-core machine the figures say little. Only 127.0.0.1 is used.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
original_args=("$@")

files=20
mib=50
kib=""
nginx_extra=""
rounds=3
small=500
build="$top/build-bench"
jobs="$(nproc)"
do_download=1
do_size=1

usage() {
  if [ "$1" -eq 0 ]; then sed -n '12,22p' "$0" | sed 's/^# \{0,1\}//'; else sed -n '12,22p' "$0" | sed 's/^# \{0,1\}//' >&2; fi
  exit "$1"
}
positive() { [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "compare_downloaders: $1 needs a positive number" >&2; exit 2; }; }
while [ "$#" -gt 0 ]; do
  case "$1" in
    --files) positive "$1" "${2:-}"; files="$2"; shift 2 ;;
    --mib) positive "$1" "${2:-}"; mib="$2"; kib=""; shift 2 ;;
    --kib) positive "$1" "${2:-}"; kib="$2"; shift 2 ;;
    --nginx-extra) [ -n "${2:-}" ] || usage 2; nginx_extra="$2"; shift 2 ;;
    --rounds) positive "$1" "${2:-}"; rounds="$2"; shift 2 ;;
    --small) positive "$1" "${2:-}"; small="$2"; shift 2 ;;
    --build) [ -n "${2:-}" ] || usage 2; build="$(realpath -m -- "$2")"; shift 2 ;;
    --jobs) positive "$1" "${2:-}"; jobs="$2"; shift 2 ;;
    --skip-download) do_download=0; shift ;;
    --skip-size) do_size=0; shift ;;
    -h|--help) usage 0 ;;
    *) usage 2 ;;
  esac
done

say() { printf 'compare_downloaders: %s\n' "$*" >&2; }

# The private mount namespace takes the tmpfs away with the run, whatever way the run ends.
if [ -z "${QM_COMPARE_PRIVATE_MOUNTS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  QM_COMPARE_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private -- bash "$0" "${original_args[@]}"
fi

# --- tools and build ---------------------------------------------------------------------------------

need_packages=0
for program in /usr/bin/time curl wget aria2c nginx cmake ninja; do
  command -v "$program" >/dev/null 2>&1 || need_packages=1
done
if [ "$need_packages" -eq 1 ]; then
  bash "$top/scripts/install-deps.sh"
fi
nginx_bin="$(command -v nginx)"
curl_bin="$(command -v curl)"
wget_bin="$(command -v wget)"
aria2c_bin="$(command -v aria2c)"

say "building quillmark-cli, tvDownload.exe and quillmark-release (Release) in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_WERROR=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quillmark-cli tvDownload.exe quillmark-release >/dev/null
cli="$build/cli/quillmark-cli"
engine="$build/engine-program/tvDownload.exe"
release="$build/tools/release/quillmark-release"
for program in "$cli" "$engine" "$release"; do
  [ -x "$program" ] || { say "no $program after the build"; exit 1; }
done

# --- work folder, cleanup ----------------------------------------------------------------------------

# Whole KiB or whole MiB per file.
if [ -n "$kib" ]; then
  big_bytes=$((kib * 1024)); size_text="$kib KiB"
else
  big_bytes=$((mib * 1048576)); size_text="$mib MiB"
fi
need_mib=$(( do_download ? files * big_bytes * 2 / 1048576 + 256 : 256 ))
work="$(mktemp -d "${TMPDIR:-/tmp}/qm-compare.XXXXXX")"
mounted=0
nginx_pid=""
cleanup() {
  if [ -n "${engine_port:-}" ]; then stop_demo_engine "$engine_port" >/dev/null 2>&1 || true; fi
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [ "$mounted" -eq 1 ]; then
    umount "$work" 2>/dev/null || true
  fi
  case "$work" in
    */qm-compare.*) rm -rf -- "$work" ;;
  esac
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ -n "${QM_COMPARE_PRIVATE_MOUNTS:-}" ]; then
  mount -t tmpfs -o "size=${need_mib}m,mode=755" qm-compare "$work"
  mounted=1
elif [ "$(stat -f -c %T "$work")" != tmpfs ]; then
  say "$work is not on tmpfs: run as root (private tmpfs) or with TMPDIR on a tmpfs outside /dev"
  exit 1
else
  free_mib="$(df -Pm "$work" | awk 'NR == 2 { print $4 }')"
  if [ "$free_mib" -lt "$need_mib" ]; then
    say "$work has $free_mib MiB free; the product and one copy need $need_mib MiB"
    exit 1
  fi
fi
# nginx's workers run as nobody when this runs as root: everything served must be readable by all.
chmod 755 "$work"
mkdir -p "$work/nginx/logs" "$work/nginx/tmp" "$work/www"

# --- the products ------------------------------------------------------------------------------------

big="$work/www/Big/Quillmark/Install/LocalInstaller"
tiny="$work/www/Small/Quillmark/Install/LocalInstaller"
big_names=()
if [ "$do_download" -eq 1 ]; then
  say "making the product: $files files of $size_text in $work"
  mkdir -p "$big"
  : > "$big/pellam_list.txt"
  for i in $(seq -f '%02g' 1 "$files"); do
    name="pack-$i.bin"
    head -c "$big_bytes" /dev/urandom > "$big/$name"
    big_names+=("$name")
    printf '%s\r\n' "$name" >> "$big/pellam_list.txt"
  done
fi
small_total=0
if [ "$do_size" -eq 1 ]; then
  say "making the size-check list: $small small files"
  mkdir -p "$tiny"
  : > "$tiny/pellam_list.txt"
  for i in $(seq 1 "$small"); do
    # Sizes of 2-10 KiB, different enough that a lost or doubled file changes the total.
    size=$((2048 + (i * 7919) % 8192))
    name="$(printf 'small-%04d.dat' "$i")"
    head -c "$size" /dev/zero > "$tiny/$name"
    small_total=$((small_total + size))
    printf '%s\r\n' "$name" >> "$tiny/pellam_list.txt"
  done
fi
chmod -R a+rX "$work/www"

# --- nginx on 127.0.0.1 ------------------------------------------------------------------------------

# shellcheck source=tools/loopback_nginx.sh
source "$top/tools/loopback_nginx.sh"
start_loopback_nginx "$work/nginx" "$work/www" 4 "sendfile on; tcp_nopush on; keepalive_requests 100000; $nginx_extra"
base="http://127.0.0.1:$nginx_port"
big_url="$base/Big/Quillmark/Install/LocalInstaller"
tiny_url="$base/Small/Quillmark/Install/LocalInstaller"
say "nginx serves on 127.0.0.1:$nginx_port"

# The engine release beside the product, signed with a key of this run.
# shellcheck source=tools/engine_port.sh
source "$top/tools/engine_port.sh"
"$release" keygen "$work/engine-key" >/dev/null
engine_version="$(grep -o 'QM_ENGINE_VERSION:STRING=.*' "$build/CMakeCache.txt" | cut -d= -f2)"
"$release" publish --key "$work/engine-key" --version "$engine_version" --base-url "$base" --out "$work/www" \
  "$engine" >/dev/null
chmod -R a+rX "$work/www"
engine_key="$(cat "$work/engine-key.pub")"
engine_port=""
# The product signed too, for the verified run through the engine (cli-engine-verified).
"$release" keygen "$work/product-key" >/dev/null
"$release" sign-list --key "$work/product-key" --serial 1 "$work/www/Big/Quillmark/Install/LocalInstaller" >/dev/null
chmod -R a+rX "$work/www"
product_key="$(cat "$work/product-key.pub")"

# --- helpers -----------------------------------------------------------------------------------------

# Every output line prefixed with the wall clock when it arrived.
stamp_lines() {
  local line
  while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
  done
}

# The time of the first stamped line containing TEXT, empty when there is none.
stamp_of() { awk -v text="$2" 'index($0, text) { print $1; exit }' "$1"; }

# The median of the numbers in the arguments (each may hold several, separated by spaces).
median() { printf '%s\n' "$*" | tr -s ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Fresh per run: nothing of an earlier run (service log, settings, resume state) carries over.
fresh_home() {
  local home
  home="$(mktemp -d "$work/home.XXXXXX")"
  mkdir -p "$home/data"
  printf '%s' "$home"
}

# Runs a program under GNU time; leaves "wall user sys peakKiB" in $work/time.txt and returns its status.
timed() {
  local status=0
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" || status=$?
  return "$status"
}

# Same size and same bytes as the served file, for every file of the product.
verify_download() {
  local folder="$1" name
  for name in "${big_names[@]}"; do
    [ -f "$folder/$name" ] || { say "$folder/$name is missing"; return 1; }
    [ "$(stat -c %s "$folder/$name")" -eq "$big_bytes" ] || { say "$folder/$name has the wrong size"; return 1; }
    cmp -s "$big/$name" "$folder/$name" || { say "$folder/$name differs from the served file"; return 1; }
  done
  local count
  count="$(find "$folder" -type f | wc -l)"
  [ "$count" -eq "${#big_names[@]}" ] || { say "$folder holds $count files, expected ${#big_names[@]}"; return 1; }
}

declare -A wall cpu peak fails
# The table's row names.
declare -A label=(
  [quillmark-cli]="quillmark-cli, direct path" [cli-engine]="quillmark-cli through the engine"
  [cli-engine-verified]="the same, every file verified"
  [curl]="curl --parallel --parallel-max 5"
  [wget]="wget -i" [aria2c]="aria2c -j5"
  [cli-check]="quillmark-cli, whole run" [curl-parallel]="curl -I --parallel-max 5"
  [curl-sequential]="curl -I, sequential")
phase_download=()

record() {
  local tool="$1" w u s m
  # GNU time puts a line about a non-zero exit status in front of the figures.
  read -r w u s m < <(tail -n 1 "$work/time.txt")
  wall[$tool]+="$w "
  cpu[$tool]+="$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }') "
  peak[$tool]+="$m "
}

# --- the download ------------------------------------------------------------------------------------

run_download() {
  local tool="$1" round="$2" status=0
  local out="$work/out-$round-$tool"
  mkdir -p "$out"
  case "$tool" in
    quillmark-cli)
      local home log="$work/cli-download-$round.log"
      home="$(fresh_home)"
      set +e
      HOME="$home" XDG_DATA_HOME="$home/data" QUILLMARK_FILE_LIST_URL="$big_url/pellam_list.txt" \
        QUILLMARK_REPORT_AGENT=127.0.0.1:1 QUILLMARK_ENGINE=off \
        timed "$cli" --yes --no-install --save-folder "$out" < /dev/null 2> "$work/cli-download-$round.err" |
        stamp_lines > "$log"
      status=${PIPESTATUS[0]}
      set -e
      local begin end
      begin="$(stamp_of "$log" '다운로드 중')"
      end="$(stamp_of "$log" '다운로드 완료')"
      if [ -n "$begin" ] && [ -n "$end" ]; then
        phase_download+=("$(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
      fi
      ;;
    cli-engine|cli-engine-verified)
      # A first start each round: the engine is fetched, checked, unpacked and started, then serves.
      # GNU time measures the host with the library; the engine is a process of its own.
      local home
      home="$(fresh_home)"
      engine_port="$(free_loopback_port)"
      local verify_key=""
      [ "$tool" = cli-engine-verified ] && verify_key="$product_key"
      HOME="$home" XDG_DATA_HOME="$home/data" QUILLMARK_FILE_LIST_URL="$big_url/pellam_list.txt" \
        QUILLMARK_REPORT_AGENT=127.0.0.1:1 QUILLMARK_ENGINE_PORT="$engine_port" QUILLMARK_PRODUCT_PUBKEY="$verify_key" \
        QUILLMARK_ENGINE_MANIFEST_URL="$base/ActiveX/update/VKR_updater.xml" QUILLMARK_ENGINE_PUBKEY="$engine_key" \
        timed "$cli" --yes --no-install --quiet --save-folder "$out" < /dev/null \
        > "$work/$tool-$round.log" 2>&1 || status=$?
      if ! grep -q 'taken as' "$home/data/Torva/tvDownloader/tvDownload.log" 2>/dev/null; then
        say "$tool (round $round): the job did not go through the engine"
        status=1
      fi
      stop_demo_engine "$engine_port" >/dev/null 2>&1 || true
      engine_port=""
      ;;
    curl)
      local urls=()
      for name in "${big_names[@]}"; do urls+=("$big_url/$name"); done
      timed "$curl_bin" --silent --show-error --no-progress-meter --fail --parallel --parallel-max 5 \
        --output-dir "$out" --remote-name-all "${urls[@]}" || status=$?
      ;;
    wget)
      printf "$big_url/%s\n" "${big_names[@]}" > "$work/urls.txt"
      timed "$wget_bin" --quiet --no-config -P "$out" -i "$work/urls.txt" || status=$?
      ;;
    aria2c)
      printf "$big_url/%s\n" "${big_names[@]}" > "$work/urls.txt"
      timed "$aria2c_bin" --no-conf --quiet=true -j5 -d "$out" -i "$work/urls.txt" || status=$?
      ;;
  esac
  if [ "$status" -ne 0 ]; then
    say "$tool (round $round) ended with status $status"
    fails[$tool]=$(( ${fails[$tool]:-0} + 1 ))
  elif ! verify_download "$out"; then
    fails[$tool]=$(( ${fails[$tool]:-0} + 1 ))
  else
    record "$tool"
  fi
  rm -rf -- "$out"
}

# Prints the median table; the first tool is the one the others are divided by.
print_table() {
  local title="$1" bytes="$2"; shift 2
  local tools=("$@") tool w c m ref_w="" ref_c="" ref_m="" name
  printf '\n%s\n' "$title"
  printf '%-34s %8s %8s %9s %9s %7s %7s %7s %s\n' "tool (median of $rounds)" "wall s" "CPU s" "peak MiB" "MiB/s" \
    "wall÷" "CPU÷" "peak÷" ""
  for tool in "${tools[@]}"; do
    name="${label[$tool]}"
    if [ -z "${wall[$tool]:-}" ]; then
      printf '%-34s %s\n' "$name" "FAILED in every round"
      continue
    fi
    w="$(median "${wall[$tool]}")"; c="$(median "${cpu[$tool]}")"; m="$(median "${peak[$tool]}")"
    if [ -z "$ref_w" ]; then ref_w="$w"; ref_c="$c"; ref_m="$m"; fi
    awk -v t="$name" -v w="$w" -v c="$c" -v m="$m" -v rw="$ref_w" -v rc="$ref_c" -v rm="$ref_m" -v b="$bytes" \
      -v f="${fails[$tool]:-0}" 'BEGIN {
        rate = (b > 0 && w > 0) ? sprintf("%9.0f", b / 1048576 / w) : sprintf("%9s", "-");
        printf "%-34s %8.2f %8.2f %9.1f %s %7.2f %7.2f %7.2f %s\n", t, w, c, m / 1024, rate,
               (rw > 0 ? w / rw : 0), (rc > 0 ? c / rc : 0), (rm > 0 ? m / rm : 0),
               (f > 0 ? "(" f " failed round(s) left out)" : "") }'
  done
  printf '%s\n' "÷: the tool's median divided by ${label[${tools[0]}]}'s (below 1: the tool needs less)."
}

# QM_COMPARE_TOOLS picks some of them (the direct path takes a second per file: too long for thousands).
# cli-engine-verified is the engine run with the product key set: every file checked against the signed list.
read -r -a download_tools <<< "${QM_COMPARE_TOOLS:-cli-engine cli-engine-verified quillmark-cli curl wget aria2c}"
if [ "$do_download" -eq 1 ]; then
  for round in $(seq 1 "$rounds"); do
    n=${#download_tools[@]}
    order=()
    for k in $(seq 0 $((n - 1))); do order+=("${download_tools[$(( (k + round - 1) % n ))]}"); done
    say "download round $round of $rounds: ${order[*]}"
    for tool in "${order[@]}"; do run_download "$tool" "$round"; done
  done
  total_bytes=$((files * big_bytes))
  print_table "Download: $files × $size_text, nginx on 127.0.0.1${nginx_extra:+ ($nginx_extra)}, tmpfs to tmpfs" \
    "$total_bytes" "${download_tools[@]}"
  # The direct path's own rules bound it: the session's receive budget is 100 MiB a second, the answer's
  # header counts against it, and a file starts at most once per one-second tick, so each file takes
  # whole ticks and only the last ends inside one. The header is what nginx sends the session's
  # "Range: bytes=0-" request.
  header_bytes="$("$curl_bin" --silent --range 0- --dump-header - --output /dev/null "$big_url/${big_names[0]}" | wc -c)"
  awk -v b="$total_bytes" -v n="$files" -v s="$big_bytes" -v h="$header_bytes" -v budget=104857600 \
    -v w="$(median "${wall[quillmark-cli]:-0}")" \
    -v p="$( [ "${#phase_download[@]}" -gt 0 ] && median "${phase_download[@]}" || echo 0)" 'BEGIN {
      per = (s + h) / budget; ticks = int(per); if (ticks < per) ticks++;
      best = (n - 1) * ticks + per;
      printf "Best case of the direct path: %d files of %d + %d header bytes at %d B/s, one file per one-second tick: %.2f s (%.0f MiB/s), plus up to 1 s until the first tick.\n",
             n, s, h, budget, best, b / 1048576 / best;
      if (w > 0) printf "quillmark-cli whole run %.2f s: %.0f%% of the budget rate (%.0f MiB/s).\n", w, 100 * best / w, b / 1048576 / w;
      if (p > 0) printf "quillmark-cli download phase (\"다운로드 중\" to \"다운로드 완료\") %.2f s: %.0f%% of the budget rate (%.0f MiB/s).\n", p, 100 * best / p, b / 1048576 / p;
    }'
  # The direct download's memory target, on any product size.
  awk -v m="$(median "${peak[quillmark-cli]:-0}")" 'BEGIN {
      if (m > 0) printf "quillmark-cli peak RSS %.1f MiB: %s the 16 MiB target.\n", m / 1024, (m <= 16384 ? "within" : "ABOVE");
    }'
  # Through the engine, the host and the library together stay small too.
  awk -v m="$(median "${peak[cli-engine]:-0}")" 'BEGIN {
      if (m > 0) printf "quillmark-cli through the engine: host and library peak RSS %.1f MiB: %s the 32 MiB target.\n", m / 1024, (m <= 32768 ? "within" : "ABOVE");
    }'
fi

# --- the size check ----------------------------------------------------------------------------------

phase_check=()
check_expected_mb=$((small_total / 1048576))

run_size() {
  local tool="$1" round="$2" status=0
  local out="$work/size-$round-$tool"
  local urls=() name
  for name in $(seq -f 'small-%04g.dat' 1 "$small"); do urls+=("$tiny_url/$name"); done
  mkdir -p "$out"
  case "$tool" in
    cli-check)
      # Without --yes and with standard input at its end, the host stops where it would ask for the
      # start: right after the size check. Its status is then 1 (nothing downloaded).
      local home log="$work/cli-size-$round.log"
      home="$(fresh_home)"
      set +e
      HOME="$home" XDG_DATA_HOME="$home/data" QUILLMARK_FILE_LIST_URL="$tiny_url/pellam_list.txt" \
        QUILLMARK_REPORT_AGENT=127.0.0.1:1 \
        timed "$cli" --no-install --save-folder "$out" < /dev/null 2> "$work/cli-size-$round.err" |
        stamp_lines > "$log"
      local cli_status=${PIPESTATUS[0]}
      set -e
      local begin end
      if [ "$cli_status" -ne 1 ]; then
        say "quillmark-cli (size round $round) ended with status $cli_status, expected 1"
        status=1
      fi
      begin="$(stamp_of "$log" '파일크기 확인중')"
      end="$(stamp_of "$log" '저장위치')"
      if [ "$status" -ne 0 ]; then
        :
      elif [ -z "$begin" ] || [ -z "$end" ]; then
        say "quillmark-cli (size round $round) did not get through the size check:"
        sed -e 's/^/  /' "$log" "$work/cli-size-$round.err" >&2
        status=1
      elif ! grep -q "필요용량 : ${check_expected_mb}MB" "$log"; then
        say "quillmark-cli (size round $round) summed the wrong size (expected ${check_expected_mb}MB):"
        sed -e 's/^/  /' "$log" >&2
        status=1
      else
        phase_check+=("$(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
      fi
      ;;
    curl-parallel|curl-sequential)
      local parallel=()
      [ "$tool" = curl-parallel ] && parallel=(--parallel --parallel-max 5)
      timed "$curl_bin" --silent --show-error --no-progress-meter --fail -I "${parallel[@]}" \
        --write-out '%{stderr}%{http_code} %header{content-length}\n' "${urls[@]}" \
        > /dev/null 2> "$out/lengths.txt" || status=$?
      if [ "$status" -eq 0 ]; then
        local got
        got="$(awk '$1 == 200 { n++; sum += $2 } END { printf "%d %d", n, sum }' "$out/lengths.txt")"
        if [ "$got" != "$small $small_total" ]; then
          say "$tool (size round $round): got '$got' (answers, bytes), expected '$small $small_total'"
          status=1
        fi
      fi
      ;;
  esac
  if [ "$status" -ne 0 ]; then
    fails[$tool]=$(( ${fails[$tool]:-0} + 1 ))
  else
    record "$tool"
  fi
  rm -rf -- "$out"
}

size_tools=(cli-check curl-parallel curl-sequential)
if [ "$do_size" -eq 1 ]; then
  for round in $(seq 1 "$rounds"); do
    n=${#size_tools[@]}
    order=()
    for k in $(seq 0 $((n - 1))); do order+=("${size_tools[$(( (k + round - 1) % n ))]}"); done
    say "size-check round $round of $rounds: ${order[*]}"
    for tool in "${order[@]}"; do run_size "$tool" "$round"; done
  done
  print_table "Size check: $small files of 2-10 KiB ($small_total bytes), nginx on 127.0.0.1" 0 "${size_tools[@]}"
  if [ "${#phase_check[@]}" -gt 0 ]; then
    check="$(median "${phase_check[@]}")"
    awk -v c="$check" -v p="$(median "${wall[curl-parallel]:-0}")" -v s="$(median "${wall[curl-sequential]:-0}")" 'BEGIN {
      printf "quillmark-cli size check alone (\"파일크기 확인중\" to \"저장위치\"): %.3f s", c;
      if (p > 0) printf "; ÷ curl -I --parallel-max 5: %.2f", c / p;
      if (s > 0) printf "; ÷ curl -I sequential: %.2f", c / s;
      printf "\n" }'
  fi
fi

failed=0
for tool in "${!fails[@]}"; do failed=$((failed + fails[$tool])); done
if [ "$failed" -gt 0 ]; then
  say "some runs failed (see above); their figures are left out"
  exit 1
fi
