#!/usr/bin/env bash
# Builds the command-line program and runs it on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target hilvan-cli
cli=build/bin/hilvan-cli
mkdir -p out
# A progress bar on a terminal; in a log the percentages would only fill it.
quiet=()
[ -t 2 ] || quiet=(--quiet)

echo
echo "== LS factor: flux decomposition, parcel connectivity 50 %, Wischmeier & Smith"
"$cli" ls --dem examples/dem.rst --parcels examples/parcels.rst --out out/demo-ls.rst \
  --routing flux --connectivity 50 --no-pit --equation wischmeier-smith "${quiet[@]}"

echo
echo "== Upslope area: multiple flow, parcel connectivity 50 %, pit correction"
"$cli" upslope --dem examples/dem.rst --parcels examples/parcels.rst --out out/demo-upslope.rst \
  --routing multiple --connectivity 50 --pit "${quiet[@]}"

echo
echo "Results (Idrisi32 rasters, 120 x 160 cells of 10 m):"
for f in out/demo-ls out/demo-upslope; do
  range=$(tr -d '\r' <"$f.rdc" | awk -F' : ' '/^min\. value/ {lo=$2} /^max\. value/ {hi=$2} END {print lo " to " hi}')
  echo "  $f.rst (+ .rdc header): values from $range"
done
echo "Open them in the desktop program (build/bin/hilvan, Tools > Display) or any GIS that reads Idrisi rasters."

echo
echo "== LS factor of a GeoTIFF study area (Belgian Lambert 72, cells outside the area are nodata)"
"$cli" ls --dem examples/dem.tif --parcels examples/parcels.tif --out out/demo-ls.tif \
  --routing flux --connectivity 50 --pit --equation wischmeier-smith "${quiet[@]}"
echo "  out/demo-ls.tif: float32 GeoTIFF with the DEM's coordinate system and nodata value; it opens in"
echo "  QGIS on top of examples/dem.tif."
"$cli" render --in out/demo-ls.tif --out out/demo-ls-tif.png --width 480 --stretch percent

echo
echo "== Picture of the LS result (palette Idrisi 256, colours from the 2nd to the 98th percentile, with a legend)"
"$cli" render --in out/demo-ls.rst --out out/demo-ls.png --width 480 --stretch percent
