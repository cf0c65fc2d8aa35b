#!/usr/bin/env bash
# The QGIS Processing provider, headless: installs QGIS (Debian's qgis, python3-qgis) when missing,
# builds the Python module and the command line when the build tree lacks them, runs the provider
# tests under QGIS's Python, then the LS algorithm once through qgis_process.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${HILVAN_BUILD_DIR:-build}"
./scripts/setup.sh qgis python3-qgis qgis-providers
if [ ! -d "$build/python/hilvan" ] || [ ! -x "$build/bin/hilvan-cli" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHILVAN_WERROR=ON -DPython3_EXECUTABLE=/usr/bin/python3
  cmake --build "$build" -j"$(nproc)" --target _hilvan hilvan-cli
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# A profile of its own, so that enabling the plugin leaves the user's QGIS alone.
# No statistics files beside the example rasters.
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" QT_QPA_PLATFORM=offscreen GDAL_PAM_ENABLED=NO
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
export PYTHONPATH="$PWD/$build/python" HILVAN_CLI="$PWD/$build/bin/hilvan-cli" QGIS_PLUGINPATH="$PWD/qgis"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python/qgis_provider.py

# Debian's qgis_process wrapper passes an option the program does not take: call the program.
qgis_process=/usr/bin/qgis_process.bin
[ -x "$qgis_process" ] || qgis_process=qgis_process
"$qgis_process" plugins enable hilvan_processing > /dev/null
"$qgis_process" run hilvan:lsfactor -- DEM=examples/dem.tif PARCELS=examples/parcels.tif ROUTING=2 \
  CONNECTIVITY=50 OUTPUT="$scratch/ls.tif"
: > "$scratch/HILVAN.ini"
"$HILVAN_CLI" ls --dem examples/dem.tif --parcels examples/parcels.tif --routing multiple --connectivity 50 \
  --no-pit --equation wischmeier-smith --settings "$scratch/HILVAN.ini" --quiet --out "$scratch/cli.tif"
cmp <(/usr/bin/python3 -c 'import sys, hilvan; sys.stdout.buffer.write(hilvan.read_raster(sys.argv[1]).tobytes())' \
        "$scratch/ls.tif") \
    <(/usr/bin/python3 -c 'import sys, hilvan; sys.stdout.buffer.write(hilvan.read_raster(sys.argv[1]).tobytes())' \
        "$scratch/cli.tif")
echo "qgis_process result equals hilvan-cli's to the bit"
