#!/usr/bin/env bash
# The demo publisher's product: makes a sample Quillmark release below ROOT, laid out as the publisher's
# web server serves it (ROOT/Quillmark/Install/LocalInstaller/), with its file list pellam_list.txt.
#
#   tools/make_demo_product.sh ROOT
#
# The sample: an installer (Setup.run), two data packs (one in a subfolder the list names with
# backslashes), a text file with a Korean name and an empty file. The installer copies the sample into
# $QUILLMARK_DEMO_INSTALL_DIR (default ~/Quillmark) and says where.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 ROOT" >&2
  exit 2
fi
product="$1/Quillmark/Install/LocalInstaller"
mkdir -p "$product/Data/Sub"

cat > "$product/Setup.run" <<'EOF'
#!/bin/sh
# Installs the Quillmark sample from the folder this installer was downloaded to.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
target="${QUILLMARK_DEMO_INSTALL_DIR:-$HOME/Quillmark}"
mkdir -p "$target"
for file in "Pack 01.bin" "Pack 02.bin" "한글 안내.txt" "empty.dat"; do
  cp "$here/$file" "$target/"
done
echo "Quillmark sample installed into $target"
EOF
chmod 644 "$product/Setup.run"

head -c $((8 * 1024 * 1024)) /dev/urandom > "$product/Data/Pack 01.bin"
head -c $((2 * 1024 * 1024 + 123)) /dev/urandom > "$product/Data/Sub/Pack 02.bin"
printf '퀼마크 샘플을 내려받아 주셔서 감사합니다.\n' > "$product/한글 안내.txt"
: > "$product/empty.dat"

# A list as it comes from Windows: CR LF line ends and backslashes in folder names.
printf '%s\r\n' 'Setup.run' 'Data\Pack 01.bin' 'Data\Sub\Pack 02.bin' '한글 안내.txt' 'empty.dat' \
  > "$product/pellam_list.txt"

# nginx's workers may run as another user: everything must be readable by all.
chmod -R a+rX "$1"
echo "make_demo_product: sample product in $product"
