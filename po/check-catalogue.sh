#!/usr/bin/env bash
# Fails when a text the hosts show has no English translation: every msgid extracted from the sources
# (the Tr keyword) must be translated in en.po, and every Korean string literal in those sources must be
# such a msgid (a text that bypasses Tr would stay Korean in an English session).
#   check-catalogue.sh TOP WORKDIR
set -euo pipefail
# The tools read and write the texts as UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8
top="$1"
work="$2"
mkdir -p "$work"
mapfile -t sources < <(grep -v '^#' "$top/po/SOURCES" | grep -v '^$')
cd "$top"
xgettext --language=C++ --from-code=UTF-8 --keyword=Tr --no-wrap --force-po \
  -o "$work/keyword.pot" "${sources[@]}" 2>"$work/xgettext.err" || { cat "$work/xgettext.err" >&2; exit 1; }
xgettext --language=C++ --from-code=UTF-8 --extract-all --no-wrap --force-po \
  -o "$work/all.pot" "${sources[@]}" 2>"$work/xgettext.err" || { cat "$work/xgettext.err" >&2; exit 1; }
msggrep --msgid --extended-regexp -e '[가-힣]' -o "$work/korean.pot" "$work/all.pot"
status=0
if ! msgcmp --use-untranslated "$work/keyword.pot" "$work/korean.pot"; then
  echo "check-catalogue: the Korean texts above do not go through Tr" >&2
  status=1
fi
# Untranslated and fuzzy entries of en.po count as missing.
if ! msgcmp "$top/po/en.po" "$work/keyword.pot"; then
  echo "check-catalogue: the texts above have no English translation in po/en.po" >&2
  status=1
fi
msgfmt --check --output-file=/dev/null "$top/po/en.po" || status=1
exit $status
