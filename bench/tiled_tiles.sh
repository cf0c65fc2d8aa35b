#!/usr/bin/env bash
# Wall time, peak memory (VmHWM) and sweep steps of one LS run tile by tile for several tile sizes,
# or for several memory budgets, on a generated DEM; the cells of every output compared to the bit
# with the first (GeoTIFF blocks may lie in another order in the file).
#
#   bench/tiled_tiles.sh tiles  [SIZE [TILE...]]      default: 1000, tiles of 1024 512 256 64 32 16 8
#   bench/tiled_tiles.sh memory [SIZE [BUDGET...]]    default: 4000, budgets of 320M 448M 1G 2G
#
# Multiple flow, connectivity 50. HILVAN_BIN names the folder of hilvan-cli (default: build/bin
# under the source tree). Inputs and outputs live in a temporary folder, removed at the end.
set -euo pipefail

mode=${1:-tiles}
size=${2:-}
shift $(( $# > 2 ? 2 : $# ))
here=$(cd "$(dirname "$0")" && pwd)
bin=${HILVAN_BIN:-$(dirname "$here")/build/bin}
[[ -x "$bin/hilvan-cli" ]] || { echo "tiled_tiles: no hilvan-cli in $bin" >&2; exit 1; }
for tool in /usr/bin/time gdal_translate; do
  command -v "$tool" > /dev/null || { echo "tiled_tiles: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
case "$mode" in
  tiles) size=${size:-1000}; runs=("$@"); [[ ${#runs[@]} -gt 0 ]] || runs=(1024 512 256 64 32 16 8) ;;
  memory) size=${size:-4000}; runs=("$@"); [[ ${#runs[@]} -gt 0 ]] || runs=(320M 448M 1G 2G) ;;
  *) echo "tiled_tiles: the first word is tiles or memory" >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/hilvan-cli" generate --rows "$size" --cols "$size" --dem "$work/dem.tif" --parcels "$work/parcels.tif" --quiet
printf '%-8s %10s %12s %10s  %s\n' "$mode" "seconds" "VmHWM MB" "steps" "same bits"
first=""
for x in "${runs[@]}"; do
  if [[ $mode == tiles ]]; then option=(--tile-size "$x"); else option=(--memory "$x" --allow-slow); fi
  out="$work/ls-$x.tif"
  /usr/bin/time -f '%e %M' -o "$work/time" "$bin/hilvan-cli" ls --dem "$work/dem.tif" --parcels "$work/parcels.tif" \
    --out "$out" --routing multiple --connectivity 50 "${option[@]}" > /dev/null 2> "$work/err" || {
    echo "$x: $(tail -1 "$work/err")"; continue; }
  read -r seconds kb < "$work/time"
  steps=$(sed -n 's/.*swept in \([0-9]*\) steps.*/\1/p' "$work/err" | tail -1)
  gdal_translate -q -of ENVI "$out" "$out.cells"
  rm -f "$out"
  same="-"
  if [[ -z $first ]]; then first=$out.cells; elif cmp -s "$first" "$out.cells"; then same=yes; else same=NO; fi
  printf '%-8s %10s %12s %10s  %s\n' "$x" "$seconds" "$((kb / 1024))" "${steps:-?}" "$same"
done
