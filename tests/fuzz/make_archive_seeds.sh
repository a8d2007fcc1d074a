#!/usr/bin/env bash
# Rebuilds the seed archives of fuzz_zip_extract and fuzz_7z_extract with the zip and 7z tools: a folder,
# a nested file, an executable, a symbolic link and a name that climbs out.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p pkg/sub/deeper
printf 'hello\n' > pkg/sub/deeper/a.txt
printf '#!/bin/sh\necho engine\n' > pkg/tvDownload.exe
chmod 755 pkg/tvDownload.exe
ln -s ../outside pkg/link
printf 'up\n' > up.txt
mkdir -p "$here/corpus/fuzz_zip_extract" "$here/corpus/fuzz_7z_extract"
(cd pkg && zip -q -y -r "$work/tree.zip" . && zip -q "$work/up.zip" ../up.txt)
(cd pkg && 7zz a -bd -snl -mx=1 "$work/tree.7z" . >/dev/null && 7zz a -bd -mx=1 -m0=Copy "$work/stored.7z" sub >/dev/null)
cp tree.zip up.zip "$here/corpus/fuzz_zip_extract/"
cp tree.7z stored.7z "$here/corpus/fuzz_7z_extract/"
