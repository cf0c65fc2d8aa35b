#!/usr/bin/env bash
# Installs the build into fresh prefixes and checks that the installed program finds its help.
# Arguments: the build folder and the cmake program.
set -euo pipefail
build="$1"
cmake="${2:-cmake}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for f in bin/hilvan bin/hilvan-cli share/hilvan/help/Hilvanhome.htm share/applications/hilvan.desktop \
         share/icons/hicolor/scalable/apps/hilvan.svg share/icons/hicolor/48x48/apps/hilvan.png \
         share/hilvan/installation.ini; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
grep -qx "DIR=$prefix/share/hilvan" "$prefix/share/hilvan/installation.ini" || fail "installation record: $(cat "$prefix/share/hilvan/installation.ini")"
grep -q '^Exec=hilvan$' "$prefix/share/applications/hilvan.desktop" || fail "desktop file"

# The installed program resolves its help start page through the record.
page="$(QT_QPA_PLATFORM=offscreen "$prefix/bin/hilvan" --help-page)" || fail "installed program does not find its help: $page"
[ "$page" = "$prefix/share/hilvan/help/Hilvanhome.htm" ] || fail "help page $page"

# Moved away from its record, the program says it has none.
mkdir -p "$work/alone/bin"
cp "$prefix/bin/hilvan" "$work/alone/bin/"
if QT_QPA_PLATFORM=offscreen "$work/alone/bin/hilvan" --help-page >/dev/null; then fail "found help without a record"; fi

# A staged install (DESTDIR) records the final prefix, not the staging folder.
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /opt/hilvan >/dev/null
grep -qx "DIR=/opt/hilvan/share/hilvan" "$work/stage/opt/hilvan/share/hilvan/installation.ini" || fail "staged record"
echo "install test passed"
