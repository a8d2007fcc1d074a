#!/usr/bin/env bash
# Builds the Debian packages from a Release build and checks them as a fresh machine would see them:
# lintian, the menu entry and the AppStream data validated, the contents and computed dependencies, an
# install into an empty root where the installed programs run, and a removal that leaves nothing behind.
#   QM_BUILD_DIR=DIR   build folder (default build-package)
#   QM_JOBS=N          parallel build jobs (default: number of cores)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/install-deps.sh

dir="${QM_BUILD_DIR:-build-package}"
jobs="${QM_JOBS:-$(nproc)}"
fail() {
  echo "check-package: $*" >&2
  exit 1
}

# Only what the packages hold is built: cpack installs without building everything first.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target quillmark quillmark-cli quillmark-release qm_package_docs
version="$(sed -n 's/^QM_VERSION:STRING=//p' "$dir/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
libdir="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/quillmark"
rm -f "$dir"/quillmark*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
player="$dir/quillmark_${version}_${arch}.deb"
publisher="$dir/quillmark-publisher_${version}_${arch}.deb"
[ -f "$player" ] || fail "no $player"
[ -f "$publisher" ] || fail "no $publisher"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# lintian: no errors (warnings are printed).
lintian --fail-on error --tag-display-limit 0 "$player" "$publisher"

# Contents: every file the player needs, and nothing that belongs to the publisher or the engine.
dpkg-deb -c "$player" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/player.list"
dpkg-deb -c "$publisher" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/publisher.list"
expect=(/usr/bin/quillmark /usr/bin/quillmark-cli "$libdir/libTessloadLib.so"
        "$libdir/libqm_platform.so" /usr/share/applications/quillmark.desktop
        /usr/share/metainfo/example.quillmark.Quillmark.metainfo.xml
        /usr/share/man/man1/quillmark.1.gz /usr/share/man/man1/quillmark-cli.1.gz
        /usr/share/doc/quillmark/copyright /usr/share/doc/quillmark/changelog.gz
        /usr/share/locale/en/LC_MESSAGES/quillmark.mo)
for size in 16 22 24 32 36 48 64 72 96 128 192 256 512; do
  expect+=("/usr/share/icons/hicolor/${size}x${size}/apps/quillmark.png")
done
for f in "${expect[@]}"; do
  grep -qx "$f" "$work/player.list" || fail "$player lacks $f"
done
for f in /usr/bin/quillmark-release /usr/share/man/man1/quillmark-release.1.gz \
         /usr/share/doc/quillmark-publisher/copyright; do
  grep -qx "$f" "$work/publisher.list" || fail "$publisher lacks $f"
done
if grep -E 'tvDownload|quillmark-release|quillmark-report-agent|\.h$' "$work/player.list"; then
  fail "$player holds files that are not the player's"
fi
if grep -E 'tvDownload|bin/quillmark(-cli)?$|\.so' "$work/publisher.list"; then
  fail "$publisher holds files that are not the publisher's"
fi
# Dependencies computed from the programs' libraries.
depends="$(dpkg-deb -f "$player" Depends)"
for lib in libc6 libgtk-3-0 libssl3 libminizip1 libarchive13; do
  [[ "$depends" == *"$lib"* ]] || fail "$player does not depend on $lib: $depends"
done

# The menu entry and the AppStream data, as installed.
dpkg-deb -x "$player" "$work/extract"
desktop="$work/extract/usr/share/applications/quillmark.desktop"
desktop-file-validate "$desktop" | tee "$work/desktop.out"
[ ! -s "$work/desktop.out" ] || fail "desktop-file-validate is not silent"
grep -qx 'Exec=/usr/bin/quillmark' "$desktop" || fail "the menu entry does not start /usr/bin/quillmark"
appstreamcli validate --no-net "$work/extract/usr/share/metainfo/example.quillmark.Quillmark.metainfo.xml"

# An install into an empty root: the installed programs run from there on their own libraries.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$root" --force-depends --force-script-chrootless)
if [ "$(id -u)" -ne 0 ]; then dpkg_root+=(--force-not-root); fi
# Nothing else is installed in that root, so dpkg lists every dependency as missing: kept out of sight.
"${dpkg_root[@]}" --install "$player" "$publisher" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg --install failed"; }
out="$("$root/usr/bin/quillmark-cli" --version)"
[ "$out" = "quillmark-cli $version" ] || fail "installed quillmark-cli --version printed: $out"
loads() { # program library: the library the program loads is the installed one
  local found
  found="$(ldd "$root/usr/bin/$1" | awk -v lib="$2" '$1 == lib { print $3 }')"
  [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$root$libdir/$2")" ] ||
    fail "installed $1 loads ${found:-no} $2, not the installed one"
}
loads quillmark-cli libTessloadLib.so
loads quillmark libqm_platform.so
"$root/usr/bin/quillmark-release" --help >/dev/null || fail "installed quillmark-release --help failed"

# Removal leaves nothing but the package database.
"${dpkg_root[@]}" --purge quillmark quillmark-publisher >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg --purge failed"; }
left="$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*')"
[ -z "$left" ] || fail "left after removal: $left"
echo "check-package: $(basename "$player") and $(basename "$publisher") are fine"
