#!/usr/bin/env bash
# Times Hilvan's whole LS run beside GRASS GIS r.watershed with its multiple-flow-direction routing,
# on the same generated DEM and parcel map, alternating the two several times; prints each run, the
# medians and the ratio. The peer computes related but not identical things: only speed is compared.
#
#   bench/compare_peers.sh [SIZE [RUNS]]     (default 2000 cells square, 5 runs of each)
#
# HILVAN_CLI names the hilvan-cli to time (default: build/bin/hilvan-cli under the source tree).
# GRASS comes from Debian's archive and is installed here, for this comparison only: the project
# itself does not depend on it. Needs root for apt-get when GRASS is missing.
set -euo pipefail

size=${1:-2000}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

cli=${HILVAN_CLI:-}
if [[ -z "$cli" ]]; then
  for candidate in "$root"/build/bin/hilvan-cli; do
    if [[ -x "$candidate" ]]; then cli=$candidate; break; fi
  done
fi
if [[ -z "$cli" || ! -x "$cli" ]]; then
  echo "compare_peers: no hilvan-cli found; build it or set HILVAN_CLI" >&2
  exit 1
fi

if ! command -v grass > /dev/null; then
  echo "compare_peers: installing grass-core from Debian's archive" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends grass-core gdal-bin > /dev/null
fi
command -v gdal_translate > /dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gdal-bin > /dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/hilvan-peers-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== $size x $size cells, cell size 10 m, $runs runs of each, alternating"
"$cli" generate --rows "$size" --cols "$size" --dem "$work/dem.rst" --parcels "$work/parcels.rst" > /dev/null
gdal_translate -q -of GTiff "$work/dem.rst" "$work/dem.tif"
: > "$work/settings.ini"

# Everything below runs inside one GRASS session on a throw-away location, so that GRASS's own
# start-up is outside the times; its import of the DEM is too. The Hilvan run is timed whole:
# reading both rasters, slope and aspect, sort, routing, LS and writing the result.
cat > "$work/inner.sh" << 'EOF'
set -euo pipefail
cd "$WORK"
r.in.gdal -o --quiet input=dem.tif output=dem
g.region raster=dem
now() { date +%s.%N; }
for i in $(seq 1 "$RUNS"); do
  t0=$(now)
  "$CLI" ls --dem dem.rst --parcels parcels.rst --out ls.rst --routing multiple --connectivity 50 --no-pit \
    --equation wischmeier-smith --settings settings.ini --quiet
  t1=$(now)
  # Multiple flow direction is r.watershed's default; the RUSLE slope length and steepness
  # outputs (which need a stream threshold, here 1000 cells) are its nearest counterpart of an LS run.
  r.watershed --overwrite --quiet elevation=dem accumulation=acc length_slope=ls slope_steepness=s threshold=1000
  t2=$(now)
  echo "$t0 $t1 $t2" | awk -v i="$i" '{ printf "  run %d: hilvan %.2f s, r.watershed %.2f s\n", i, $2 - $1, $3 - $2 }'
  echo "$t0 $t1 $t2" | awk '{ print $2 - $1, $3 - $2 }' >> times.txt
done
EOF

WORK=$work CLI=$cli RUNS=$runs grass --tmp-location XY --exec bash "$work/inner.sh" 2> "$work/grass.log" || {
  echo "compare_peers: the GRASS session failed:" >&2
  tail -20 "$work/grass.log" >&2
  exit 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
hilvan=$(awk '{ print $1 }' "$work/times.txt" | median)
grass=$(awk '{ print $2 }' "$work/times.txt" | median)
awk -v h="$hilvan" -v g="$grass" -v n="$size" 'BEGIN {
  cells = n * n
  printf "  median: hilvan LS (multiple flow, W&S) %.2f s (%.0f ns/cell); r.watershed MFD %.2f s (%.0f ns/cell)\n",
         h, h / cells * 1e9, g, g / cells * 1e9
  printf "  ratio: r.watershed / hilvan = %.1fx (target: at least 10x)\n", g / h
}'
