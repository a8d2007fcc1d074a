#!/usr/bin/env bash
# The engine program against curl, wget and aria2c on the same loopback nginx, in the same run. The
# engine (tvDownload.exe) is driven through the shared codec by qm_bench_engine_client; every tool gets a
# fresh folder and every file is compared with the served one. Wall time, CPU (user + system) and peak
# memory come from GNU time (for the engine: the client's wall time, the engine's and the client's CPU,
# the engine's peak memory); the tables show medians of the rounds, tools in a rotating order.
#
#   bench/compare_engine.sh [options]
#     --rounds R       rounds (default 3)
#     --cases LIST     comma-separated, of: big, throttled, small, huge, tiny, disk, shaped-big,
#                      shaped-small (default: the first six)
#     --shaped         adds shaped-big and shaped-small: a real network's round trip and bottleneck
#     --build DIR      build folder (default build-bench-engine, below the source tree)
#     --jobs J         build parallelism (default 6)
#     --peer DIR       also runs DIR's tvDownload.exe and driver (another build, say of main) as "peer"
#
# Cases: big 20 x 50 MiB; throttled the same with nginx limit_rate 10m (per connection, as CDNs limit);
# small 2,000 x 64 KiB; huge one 1 GiB file; tiny 8,000 x 16 KiB; disk 2,000 x 64 KiB saved to a real
# ext4 disk (a folder on the root disk when it is ext4, else a loop-mounted ext4 image) instead of the
# tmpfs. The shaped cases
# (20 x 50 MiB, 200 x 256 KiB) run in a private network namespace the script makes (root only): its
# loopback has a 1,500-byte MTU, tbf rate 400mbit, and every packet to or from the shaped nginx held
# 20 ms by qm_packet_hold (bench/packet_hold.c, iptables NFQUEUE), so a round trip takes 40 ms; a veth
# pair inside it, carrying nothing, makes the machine count as online. Nothing leaves the namespace. The
# shaped tables add the bytes on the wire (TCP payload from the server) against the content, the
# connections opened (SYNs seen) and the line's limit.
# Everything else lives on a tmpfs (as root a private one). Not part of CI. Only 127.0.0.1 is used.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
original_args=("$@")
rounds=3
cases="big,throttled,small,huge,tiny,disk"
build="$top/build-bench-engine"
jobs=6
peer=""

usage() { sed -n '8,16p' "$0" | sed 's/^# \{0,1\}//' >&"$(( $1 == 0 ? 1 : 2 ))"; exit "$1"; }
while [ "$#" -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --shaped) cases="$cases,shaped-big,shaped-small"; shift ;;
    --build) build="$(realpath -m -- "$2")"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --peer) peer="$(realpath -m -- "$2")"; shift 2 ;;
    -h|--help) usage 0 ;;
    *) usage 2 ;;
  esac
done
say() { printf 'compare_engine: %s\n' "$*" >&2; }

shaped=0
case ",$cases," in *,shaped-*) shaped=1 ;; esac
if [ "$shaped" -eq 1 ] && [ "$(id -u)" -ne 0 ]; then
  say "the shaped cases need root (a network namespace of their own)"
  exit 2
fi
if [ -z "${QM_COMPARE_PRIVATE_MOUNTS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  namespaces=(--mount --propagation private)
  # The shaped line needs its own network: its loopback is shaped, and nothing can leave it.
  [ "$shaped" -eq 1 ] && namespaces+=(--net)
  QM_COMPARE_PRIVATE_MOUNTS=1 exec unshare "${namespaces[@]}" -- bash "$0" "${original_args[@]}"
fi
if [ "$shaped" -eq 1 ] && [ -z "${QM_COMPARE_PRIVATE_MOUNTS:-}" ]; then
  say "the shaped cases need unshare --net"
  exit 2
fi

export PATH="$PATH:/usr/sbin:/sbin"
for program in /usr/bin/time curl wget aria2c nginx cmake ninja; do
  command -v "$program" >/dev/null 2>&1 || bash "$top/scripts/install-deps.sh"
done
if [ "$shaped" -eq 1 ]; then
  for program in iptables tc ip; do
    command -v "$program" >/dev/null 2>&1 || { say "the shaped cases need $program (apt-get install iptables iproute2)"; exit 2; }
  done
  pkg-config --exists libnetfilter_queue || { say "the shaped cases need libnetfilter-queue-dev"; exit 2; }
fi
nginx_bin="$(command -v nginx)"

say "building tvDownload.exe and its driver (Release) in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON -DQM_WERROR=OFF >/dev/null
targets=(tvDownload.exe qm_bench_engine_client)
[ "$shaped" -eq 1 ] && targets+=(qm_packet_hold)
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null
engine="$build/engine-program/tvDownload.exe"
driver="$build/bench/qm_bench_engine_client"
packet_hold="$build/bench/qm_packet_hold"
if [ -n "$peer" ]; then
  for program in "$peer/engine-program/tvDownload.exe" "$peer/bench/qm_bench_engine_client"; do
    [ -x "$program" ] || { say "--peer: $program is missing"; exit 2; }
  done
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qm-engine-compare.XXXXXX")"
mounted=0
nginx_pids=()
hold_pid=""
disk=""
disk_mounted=0
cleanup() {
  local pid
  for pid in "${nginx_pids[@]}"; do kill -QUIT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$hold_pid" ]; then kill -TERM "$hold_pid" 2>/dev/null || true; wait "$hold_pid" 2>/dev/null || true; fi
  if [ "$disk_mounted" -eq 1 ]; then umount "$disk/mnt" 2>/dev/null || true; fi
  case "$disk" in */qm-engine-disk.*) rm -rf -- "$disk" ;; esac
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

# A new network namespace starts with its loopback down.
[ "$shaped" -eq 1 ] && ip link set lo up
# shellcheck source=tools/loopback_nginx.sh
source "$top/tools/loopback_nginx.sh"
start_loopback_nginx "$work/nginx" "$work/www" 4 "sendfile on; tcp_nopush on; keepalive_requests 100000;"
nginx_pids+=("$nginx_pid"); plain_port=$nginx_port
start_loopback_nginx "$work/nginx-limited" "$work/www" 4 "sendfile on; tcp_nopush on; keepalive_requests 100000; limit_rate 10m;"
nginx_pids+=("$nginx_pid"); limited_port=$nginx_port
say "nginx on 127.0.0.1:$plain_port, and with limit_rate 10m on 127.0.0.1:$limited_port"

# The shaped line: only inside the namespace this run made (its loopback, its veth pair).
shaped_port=""
line_bits=400000000
if [ "$shaped" -eq 1 ]; then
  ip link add qm-line0 type veth peer name qm-line1
  ip addr add 10.254.77.1/30 dev qm-line0
  ip link set qm-line0 up; ip link set qm-line1 up
  start_loopback_nginx "$work/nginx-shaped" "$work/www" 4 "sendfile on; tcp_nopush on; keepalive_requests 100000;"
  nginx_pids+=("$nginx_pid"); shaped_port=$nginx_port
  # Held on the way in: a packet held on the way out would still count against its socket's send queue.
  iptables -A INPUT -i lo -p tcp --sport "$shaped_port" -j NFQUEUE --queue-num 77
  iptables -A INPUT -i lo -p tcp --dport "$shaped_port" -j NFQUEUE --queue-num 77
  "$packet_hold" 77 20 "$shaped_port" "$work/line.stats" &
  hold_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/line.stats" ] && break; sleep 0.05; done
  [ -s "$work/line.stats" ] || { say "qm_packet_hold did not start"; exit 1; }
  say "shaped nginx on 127.0.0.1:$shaped_port: 20 ms each way; MTU 1500 and 400 Mbit/s during the shaped cases"
fi
# The loopback is shaped only while a shaped case runs: the other cases keep the plain one.
line_up() { ip link set lo mtu 1500; tc qdisc add dev lo root tbf rate 400mbit burst 64kb latency 100ms; }
line_down() { tc qdisc del dev lo root 2>/dev/null || true; ip link set lo mtu 65536; }
# Down bytes, connections: what qm_packet_hold has counted so far.
line_counts() {
  rm -f -- "$work/line.stats"
  kill -USR1 "$hold_pid"
  for _ in $(seq 1 250); do [ -s "$work/line.stats" ] && break; sleep 0.02; done
  [ -s "$work/line.stats" ] || { say "qm_packet_hold gave no counts"; exit 1; }
  awk '{ print $1, $3 }' "$work/line.stats"
}

# The real disk: the root file system when it is ext4 (stat calls it ext2/ext3), else an ext4 image.
# Sets disk_out.
disk_root() {
  [ -n "$disk" ] && { disk_out="$disk/mnt"; return; }
  disk="$(mktemp -d "/var/tmp/qm-engine-disk.XXXXXX")"
  if [ "$(stat -f -c %T "$disk")" = "ext2/ext3" ]; then
    mkdir -p "$disk/mnt"
  else
    truncate -s 1G "$disk/image"
    mkfs.ext4 -q -F "$disk/image"
    mkdir -p "$disk/mnt"
    mount -o loop "$disk/image" "$disk/mnt"
    disk_mounted=1
  fi
  chmod 755 "$disk" "$disk/mnt"
  disk_out="$disk/mnt"
}

median() { printf '%s\n' "$*" | tr -s ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A wall cpu peak fails wire conns
declare -A label=(
  [engine]="tvDownload.exe (5 files, ≤16 each)" [peer]="tvDownload.exe of --peer" [curl]="curl --parallel --parallel-max 5" [wget]="wget -i"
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
  local out="$out_root/out-$tool" line_before=""
  rm -rf -- "$out"; mkdir -p "$out"
  [ -n "$line_port" ] && line_before="$(line_counts)"
  case "$tool" in
    engine|peer)
      local home="$work/home-engine" port program="$engine" client="$driver"
      [ "$tool" = peer ] && program="$peer/engine-program/tvDownload.exe" client="$peer/bench/qm_bench_engine_client"
      rm -rf -- "$home"; mkdir -p "$home"
      # Below the kernel's range for outgoing connections: a port one of those holds sends the engine
      # elsewhere, and the driver would wait for it in vain.
      port=$((20000 + RANDOM % 12000))
      XDG_DATA_HOME="$home" QUILLMARK_ENGINE_PORT="$port" QUILLMARK_ENGINE_IDLE_SECONDS=1 \
        timed "$work/engine.time" "$program" &
      local engine_pid=$!
      timed "$work/client.time" "$client" "$port" "$out" "$work/urls.txt" || status=$?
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
    if [ -n "$line_before" ]; then
      local b0 c0 b1 c1
      read -r b0 c0 <<< "$line_before"
      read -r b1 c1 < <(line_counts)
      wire[$case_name.$tool]+="$((b1 - b0)) "
      conns[$case_name.$tool]+="$((c1 - c0)) "
    fi
  fi
  rm -rf -- "$out"
}

# case name, file count, bytes per file, port, tools... (out_root: where the tools save; line_port: the
# shaped port whose packets are counted, or empty)
out_root=""
line_port=""
run_case() {
  local case_name="$1" count="$2" bytes="$3" port="$4"; shift 4
  out_root="${out_root:-$work}"
  local tools=("$@") source="$work/www/$case_name" i name
  [ -n "$peer" ] && tools=("${tools[0]}" peer "${tools[@]:1}")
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
  out_root=""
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
  [ -n "$line_port" ] || return 0
  printf '%-36s %8s %10s %12s %6s\n' "on the shaped line" "wall s" "÷ limit" "wire÷content" "conns"
  for tool in "$@"; do
    key="$case_name.$tool"
    [ -n "${wall[$key]:-}" ] || continue
    awk -v t="${label[$tool]}" -v w="$(median "${wall[$key]}")" -v b="$bytes" -v bits="$line_bits" \
      -v x="$(median "${wire[$key]}")" -v c="$(median "${conns[$key]}")" \
      'BEGIN { limit = b * 8 / bits; printf "%-36s %8.2f %10.3f %12.4f %6d\n", t, w, w / limit, x / b, c }'
  done
  awk -v b="$bytes" -v bits="$line_bits" 'BEGIN { printf "the line'"'"'s limit: %.2f s for the content alone at 400 Mbit/s; wire: the server'"'"'s TCP payload (answers with their headers); conns: SYNs to nginx\n", b * 8 / bits }'
}

IFS=',' read -r -a wanted <<< "$cases"
for c in "${wanted[@]}"; do
  case "$c" in
    big) run_case big 20 $((50 * 1048576)) "$plain_port" engine curl wget aria2c aria2c-x16 ;;
    throttled) run_case throttled 20 $((50 * 1048576)) "$limited_port" engine curl aria2c aria2c-x16 ;;
    small) run_case small 2000 65536 "$plain_port" engine curl wget aria2c ;;
    huge) run_case huge 1 $((1024 * 1048576)) "$plain_port" engine curl wget aria2c aria2c-x16 ;;
    tiny) run_case tiny 8000 16384 "$plain_port" engine curl wget aria2c ;;
    disk) disk_root; out_root="$disk_out"; say "disk: saving to $out_root ($(stat -f -c %T "$out_root"))"
      run_case disk 2000 65536 "$plain_port" engine curl wget aria2c ;;
    shaped-big|shaped-small)
      [ -n "$shaped_port" ] || { say "$c needs the shaped line"; exit 2; }
      line_port="$shaped_port"
      line_up
      if [ "$c" = shaped-big ]; then
        run_case shaped-big 20 $((50 * 1048576)) "$shaped_port" engine curl wget aria2c aria2c-x16
      else
        run_case shaped-small 200 262144 "$shaped_port" engine curl wget aria2c aria2c-x16
      fi
      line_down
      line_port="" ;;
    *) say "unknown case $c"; exit 2 ;;
  esac
done
