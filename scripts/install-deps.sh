#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are left alone by apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev libminizip-dev libarchive-dev
  libgtk-3-dev xvfb xauth fonts-nanum imagemagick
  nginx curl wget aria2 hyperfine time zip 7zip tmux iptables iproute2 libnetfilter-queue-dev heaptrack
  libcurl4-openssl-dev libelf-dev
  dpkg-dev lintian desktop-file-utils appstream gettext

  fonts-nanum-extra xdotool x11-apps twm xfonts-base
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another install (a fresh machine's own updates) may hold the package lock for a while: wait for it.
apt_get=($SUDO apt-get -o DPkg::Lock::Timeout=300)
"${apt_get[@]}" update -qq
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts the nginx service when it installs nginx where a service manager runs; tests start their
# own. A web server that was there before this run is the user's, and stays as it is.
installed_nginx=0
for p in "${missing[@]}"; do
  if [ "$p" = nginx ]; then installed_nginx=1; fi
done
if [ "$installed_nginx" -eq 1 ] && command -v systemctl >/dev/null 2>&1 &&
   systemctl is-active --quiet nginx 2>/dev/null; then
  $SUDO systemctl stop nginx || true
fi
echo "install-deps: done"
