#!/usr/bin/env bash
# Takes a picture of every window of the desktop program, drawn by the program itself (no X
# server needed), and of the viewer showing an LS map computed from the example data.
# Usage: scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]   (defaults: build, out/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
out="${2:-out/screenshots}"
program="$build/bin/hilvan"
cli="$build/bin/hilvan-cli"
[ -x "$program" ] || { echo "no program at $program: build first" >&2; exit 1; }
mkdir -p "$out"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A settings file of its own, with options that show every line of the main window's panel.
mkdir -p "$work/config"
printf '[RA]\nTFCA=50\nSD=0\nFD=0\nMF=1\nPIT=1\n[LS]\nWS78=0\nMC89=1\nBETA2=1\n' > "$work/config/HILVAN.ini"
export XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

# shot NAME ARGS...: the window the arguments open, as out/NAME.png.
shot() {
  local name="$1"
  shift
  "$program" --screenshot "$out/$name.png" "$@" 2>/dev/null && echo "$out/$name.png"
}

shot main --no-about
shot about --show about
shot options-routing --show options-routing
shot options-ls --show options-ls
shot convert --show convert
shot display-empty --show display
if [ -x "$cli" ] && [ -f examples/dem.rst ]; then
  "$cli" ls --dem examples/dem.rst --parcels examples/parcels.rst --out "$work/ls.rst" >/dev/null 2>&1
  # In the look each opens with: LS in viridis, percent 2-98; the DEM in the terrain palette.
  shot display-ls --show display --open "$work/ls.rst"
  shot display-dem --show display --open "$(pwd)/examples/dem.tif"
  # A figure as Export figure and `render` draw it, for a paper.
  "$cli" ls --dem examples/dem.tif --parcels examples/parcels.tif --out "$work/ls.tif" >/dev/null 2>&1
  "$cli" render --in "$work/ls.tif" --out "$out/figure-ls.png" --figure --title "LS factor, example catchment" \
    --figure-width 140 --dpi 110 --quiet && echo "$out/figure-ls.png"
fi
