#!/usr/bin/env bash
# Takes a screenshot of every window of the desktop program under a virtual X server.
# Usage: scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]   (defaults: build, out/screenshots)
# Needs Xvfb and ImageMagick's import.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
out="${2:-out/screenshots}"
program="$build/bin/hilvan"
[ -x "$program" ] || { echo "no program at $program: build first" >&2; exit 1; }
mkdir -p "$out"

# The raster for the viewer: the example DEM when present, else the reference DEM.
raster=""
for candidate in examples/dem.rst ../shared/golden/inputs/dem.rst; do
  if [ -f "$candidate" ]; then raster="$(cd "$(dirname "$candidate")" && pwd)/$(basename "$candidate")"; break; fi
done

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
settings="$(mktemp -d)"
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$settings"' EXIT
sleep 1
export DISPLAY="$display" XDG_CONFIG_HOME="$settings" QT_QPA_PLATFORM=xcb

# shot NAME WINDOW-TITLE ARGS...: starts the program, captures the window with that title.
shot() {
  local name="$1" title="$2"
  shift 2
  "$program" "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep 2
  if import -window "$title" "$out/$name.png" 2>/dev/null; then
    echo "$out/$name.png"
  else
    import -window root "$out/$name.png"
    echo "$out/$name.png (whole screen)"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

shot main Hilvan --no-about
shot startup root
shot options-routing Options --show options-routing
shot options-ls Options --show options-ls
shot about About --show about
shot convert "Hilvan Convert" --show convert
if [ -n "$raster" ]; then
  shot display-grey256 Display --show display --open "$raster" --palette 1
  shot display-idrisi256 Display --show display --open "$raster" --palette 5
  shot display-ibm16 Display --show display --open "$raster" --palette 7
else
  shot display Display --show display
fi
