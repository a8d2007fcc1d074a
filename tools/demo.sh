#!/usr/bin/env bash
# The demo: installs the packages, builds in Release (the launchers, the library, the engine program
# tvDownload.exe and the release tool), makes a sample product, makes a key pair and publishes an engine
# release signed with it beside the product, signs the product's list with a second key, serves both with
# nginx on 127.0.0.1, starts the report agent and downloads the product with the launcher (the GTK window when it is built and a display is there,
# else the terminal host answering every question with yes). The library fetches the engine, verifies,
# unpacks and starts it, hands it the job, and the launcher then runs the sample's installer. Prints what
# it did and which way the download went. Everything goes into one temporary folder, removed on every
# exit (an interrupt too), and the engine it started is stopped at the end. Runs as root or as a plain
# user (the packages must then be there already, and the build folder writable).
#
#   QM_DEMO_BUILD_DIR=DIR   build folder (default build-release)
#   QM_DEMO_CLI=1           use the terminal host even when a display is there
#   QM_DEMO_KEEP=1          keep the temporary folder (logs, reports, the downloaded files)
#   QM_JOBS=N               parallel build jobs (default: number of cores)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/install-deps.sh

build="${QM_DEMO_BUILD_DIR:-build-release}"
echo "demo: building in $build (Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j "${QM_JOBS:-$(nproc)}" >/dev/null
cli="$build/cli/quillmark-cli"
gui="$build/app/quillmark"
agent="$build/tools/report-agent/quillmark-report-agent"
engine="$build/engine-program/tvDownload.exe"
release="$build/tools/release/quillmark-release"
engine_version="$(sed -n 's/^QM_ENGINE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"

demo="$(mktemp -d "${TMPDIR:-/tmp}/quillmark-demo.XXXXXX")"
nginx_pid=""
agent_pid=""
engine_port=""
cleanup() {
  if [ -n "$engine_port" ]; then stop_demo_engine "$engine_port"; fi
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "${QM_DEMO_KEEP:-}" ]; then
    echo "demo: everything is in $demo"
  else
    rm -rf "$demo"
  fi
}
trap cleanup EXIT
# An interrupt ends the script through its EXIT trap, so the folder goes then too.
trap 'exit 130' INT
trap 'exit 143' TERM HUP
chmod 755 "$demo"
mkdir -p "$demo/nginx/logs" "$demo/nginx/tmp" "$demo/data" "$demo/save" "$demo/config"

bash tools/make_demo_product.sh "$demo/www"

# shellcheck source=tools/loopback_nginx.sh
source "$top/tools/loopback_nginx.sh"
# shellcheck source=tools/engine_port.sh
source "$top/tools/engine_port.sh"
start_loopback_nginx "$demo/nginx" "$demo/www"
list_url="http://127.0.0.1:$nginx_port/Quillmark/Install/LocalInstaller/pellam_list.txt"
echo "demo: nginx serves the product at $list_url"

# The publisher's side of the engine: a key pair of the demo's own and a release signed with it.
"$release" keygen "$demo/engine-key" > /dev/null
"$release" publish --key "$demo/engine-key" --version "$engine_version" \
  --base-url "http://127.0.0.1:$nginx_port" --out "$demo/www" "$engine" > /dev/null
chmod -R a+rX "$demo/www"
manifest_url="http://127.0.0.1:$nginx_port/ActiveX/update/VKR_updater.xml"
echo "demo: engine $engine_version released, signed with the demo's own key, at $manifest_url"
engine_port="$(free_loopback_port)"

# The product is signed too: every file the launcher fetches is checked against the signed list.
"$release" keygen "$demo/product-key" > /dev/null
"$release" sign-list --key "$demo/product-key" --serial 1 "$demo/www/Quillmark/Install/LocalInstaller" > /dev/null
chmod -R a+rX "$demo/www"
echo "demo: product list signed with the demo's own key (pellam_list.txt.signed)"

"$agent" 0 "$demo/reports.jsonl" > "$demo/agent.port" 2> "$demo/agent.log" &
agent_pid=$!
for _ in $(seq 1 100); do
  [ -s "$demo/agent.port" ] && break
  sleep 0.05
done
agent_port="$(head -n 1 "$demo/agent.port")"
echo "demo: report agent listens on 127.0.0.1:$agent_port"

export QUILLMARK_FILE_LIST_URL="$list_url"
export QUILLMARK_REPORT_AGENT="127.0.0.1:$agent_port"
export XDG_DATA_HOME="$demo/data"
export QUILLMARK_ENGINE_MANIFEST_URL="$manifest_url"
QUILLMARK_ENGINE_PUBKEY="$(head -n 1 "$demo/engine-key.pub")"
export QUILLMARK_ENGINE_PUBKEY
QUILLMARK_PRODUCT_PUBKEY="$(head -n 1 "$demo/product-key.pub")"
export QUILLMARK_PRODUCT_PUBKEY
export QUILLMARK_ENGINE_PORT="$engine_port"
# The engine ends by itself soon after the demo; the demo stops it anyway.
export QUILLMARK_ENGINE_IDLE_SECONDS=30
export QUILLMARK_DEMO_INSTALL_DIR="$demo/installed"
status=0
if [ -x "$gui" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QM_DEMO_CLI:-}" ]; then
  # The window's default save folder is the download folder the desktop names.
  printf 'XDG_DOWNLOAD_DIR="%s"\n' "$demo/save" > "$demo/config/user-dirs.dirs"
  save="$demo/save/Quillmark"
  echo "demo: starting the launcher window"
  XDG_CONFIG_HOME="$demo/config" "$gui" || status=$?
else
  save="$demo/save"
  echo "demo: starting the terminal host"
  "$cli" --yes --save-folder "$save" || status=$?
fi

echo
echo "demo: the launcher ended with status $status"
echo "demo: downloaded into $save:"
find "$save" -maxdepth 1 -type f -printf '  %10s bytes  %f\n' 2>/dev/null | sort -k3 || true
same=0
differ=0
while IFS= read -r entry; do
  entry="${entry%$'\r'}"
  [ -n "$entry" ] || continue
  relative="${entry//\\//}"
  if cmp -s "$demo/www/Quillmark/Install/LocalInstaller/$relative" "$save/${relative##*/}"; then
    same=$((same + 1))
  else
    differ=$((differ + 1))
  fi
done < "$demo/www/Quillmark/Install/LocalInstaller/pellam_list.txt"
echo "demo: $same file(s) identical to the published ones, $differ missing or different"
echo "demo: the installer put the sample into $QUILLMARK_DEMO_INSTALL_DIR:"
if [ -d "$QUILLMARK_DEMO_INSTALL_DIR" ]; then
  find "$QUILLMARK_DEMO_INSTALL_DIR" -maxdepth 1 -type f -printf '  %10s bytes  %f\n' | sort -k3
else
  echo "  (nothing installed)"
fi
kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""
reports="$(wc -l < "$demo/reports.jsonl" 2>/dev/null || echo 0)"
echo "demo: the report agent received $reports file report(s):"
if [ "$reports" -eq 0 ]; then
  # Only the direct path reports (a batch when its job ends); the engine path sends none.
  echo "  (none: the direct path did not run, so nothing was reported)"
fi
sed -e 's/^/  /' "$demo/reports.jsonl" 2>/dev/null || true
downloader="$demo/data/Torva/tvDownloader"
echo "demo: the engine and the way the download went:"
report_engine_path "$downloader" | sed -e 's/^/  /'
stop_demo_engine "$engine_port"
engine_port=""
exit "$status"
