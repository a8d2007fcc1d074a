# Sourced by the demo: a free engine port, stopping the engine that listens on it, and what the
# library's service log and the engine's log say about the way a download went.
#
#   free_loopback_port            prints a port nothing listens on (needs loopback_nginx.sh)
#   stop_demo_engine PORT         ends the tvDownload.exe of this user listening on 127.0.0.1:PORT
#   report_engine_path FOLDER     a few lines from FOLDER's logs (the downloader folder)

free_loopback_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if loopback_port_is_free "$port"; then echo "$port"; return 0; fi
  done
  return 1
}

# The process of this user holding the listening socket of 127.0.0.1:PORT, found through /proc.
engine_pid_on_port() {
  local hex inode fd
  hex="$(printf '0100007F:%04X' "$1")"
  inode="$(awk -v local="$hex" -v uid="$(id -u)" \
    '$2 == local && $4 == "0A" && $8 == uid { print $10; exit }' /proc/net/tcp)"
  [ -n "$inode" ] || return 1
  for fd in /proc/[0-9]*/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ]; then
      fd="${fd#/proc/}"
      echo "${fd%%/*}"
      return 0
    fi
  done
  return 1
}

stop_demo_engine() {
  local pid
  pid="$(engine_pid_on_port "$1")" || return 0
  # Only the engine program: never whatever else came to listen there.
  case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
    */tvDownload.exe) ;;
    *) return 0 ;;
  esac
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || { echo "demo: the engine (process $pid) has stopped"; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  echo "demo: the engine (process $pid) was killed"
}

report_engine_path() {
  local service="$1/config/service.log" engine_log="$1/tvDownload.log" package
  if [ ! -f "$service" ]; then
    echo "no service log: the library did not start"
    return 0
  fi
  package="$(sed -n 's/.*Download Completed (URL: \([^)]*\.\(7z\|zip\)\))(Code: 0).*/\1/p' "$service" | tail -n 1)"
  if [ -n "$package" ]; then
    echo "engine fetched: ${package##*/} (signature and hash checked)"
  elif grep -q "Current Version" "$service"; then
    echo "engine up to date: nothing fetched"
  fi
  if grep -q "Patch Success" "$service"; then echo "engine unpacked into $1"; fi
  if grep -q "Execute OK" "$service"; then echo "engine started: $1/tvDownload.exe"; fi
  if grep -q "CPlatFormDownloader Begin" "$service"; then
    echo "path: DIRECT (the library downloaded the files itself; see $service)"
  elif [ -f "$engine_log" ] && grep -q "taken as" "$engine_log"; then
    echo "path: ENGINE ($(grep "taken as" "$engine_log" | tail -n 1 | sed -e 's/^.*client [0-9]*: //'))"
  else
    echo "path: unknown (no job reached a downloader)"
  fi
}
