# Sourced by the demo and the benchmarks: serves a folder with nginx on 127.0.0.1.
#
#   start_loopback_nginx PREFIX ROOT [WORKERS] [EXTRA] [ACCESS_LOG]
#
# The nginx program is $nginx_bin when the caller set it (a plain shell variable: nginx itself reads an
# environment variable named NGINX), else nginx on the PATH or in the sbin folders (Debian puts it in
# /usr/sbin, which a plain user's PATH lacks).
#
# PREFIX gets nginx.conf, logs/ and tmp/; ROOT is the document root (world-readable: as root the
# workers run as nobody); EXTRA are more lines for the http block; ACCESS_LOG is what its access_log
# directive gets (default off; e.g. "logs/access.log NAME" with a log_format NAME in EXTRA). Sets
# nginx_pid and nginx_port; answers 1 (with nginx's log on stderr) when nginx would not start. The
# caller stops it with: kill -QUIT "$nginx_pid"; wait "$nginx_pid".

# A free port: nothing answers on it. nginx itself says so if another program takes it meanwhile.
loopback_port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The nginx program's path, or one line on stderr and status 1 when there is none.
find_nginx() {
  local candidate
  for candidate in "${nginx_bin:-}" "$(command -v nginx 2>/dev/null || true)" \
      /usr/sbin/nginx /usr/local/sbin/nginx /sbin/nginx; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
  done
  echo "nginx is not installed (looked on the PATH and in /usr/sbin, /usr/local/sbin, /sbin):" \
    "run scripts/install-deps.sh" >&2
  return 1
}

start_loopback_nginx() {
  local prefix="$1" root="$2" workers="${3:-1}" extra="${4:-}" access_log="${5:-off}" port program
  program="$(find_nginx)" || return 1
  mkdir -p "$prefix/logs" "$prefix/tmp"
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    loopback_port_is_free "$port" || continue
    cat > "$prefix/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid logs/nginx.pid;
error_log logs/error.log;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  $extra
  access_log $access_log;
  client_body_temp_path tmp/body;
  proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi;
  scgi_temp_path tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root "$root";
  }
}
CONF
    : > "$prefix/logs/error.log"
    "$program" -p "$prefix" -e logs/error.log -c nginx.conf 2>>"$prefix/logs/error.log" &
    nginx_pid=$!
    for _ in $(seq 1 100); do
      if ! loopback_port_is_free "$port"; then nginx_port=$port; return 0; fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
    # Only a port another program took in the meantime is worth another try.
    grep -q "Address already in use" "$prefix/logs/error.log" 2>/dev/null || break
  done
  echo "nginx would not start:" >&2
  cat "$prefix/logs/error.log" >&2 || true
  return 1
}
