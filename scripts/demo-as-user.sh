#!/usr/bin/env bash
# CI: the demo as a plain user would run it (no root, nginx outside the PATH, the terminal host), and a
# check that it downloaded through the engine and left no temporary folder behind.
#   QM_DEMO_USER=NAME   the user (default qmdemo; made, with a home folder, when missing)
# Run as root: the user is switched to with runuser.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo-as-user: run as root (it switches to a plain user itself)" >&2
  exit 2
fi
bash scripts/install-deps.sh

user="${QM_DEMO_USER:-qmdemo}"
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$user"
fi
home="$(getent passwd "$user" | cut -d: -f6)"
if ! runuser -u "$user" -- test -r "$top/tools/demo.sh"; then
  echo "demo-as-user: $user cannot read $top" >&2
  exit 2
fi

# The user's own temporary folder, so what the demo leaves behind is easy to see.
tmp="$home/demo-tmp"
runuser -u "$user" -- mkdir -p "$tmp"
find "$tmp" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
runuser -u "$user" -- env -i HOME="$home" USER="$user" PATH=/usr/local/bin:/usr/bin:/bin TMPDIR="$tmp" \
  QM_DEMO_CLI=1 QM_DEMO_BUILD_DIR="$home/demo-build" QM_JOBS="${QM_JOBS:-$(nproc)}" bash "$top/tools/demo.sh" > "$log" 2>&1 || status=$?
cat "$log"
fail() { echo "demo-as-user: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
grep -q "path: ENGINE" "$log" || fail "the download did not go through the engine"
grep -q ", 0 missing or different" "$log" || fail "files are missing or different"
[ -z "$(ls -A "$tmp")" ] || fail "the demo left $(ls -A "$tmp" | tr '\n' ' ')in $tmp"
# The same line repeated means a loop printing one failure over and over.
repeated="$(sort "$log" | uniq -c | awk '$1 >= 5' | head -n 1)"
[ -z "$repeated" ] || fail "a line repeated: $repeated"
echo "demo-as-user: the demo ran as $user"
