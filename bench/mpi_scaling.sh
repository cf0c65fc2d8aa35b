#!/usr/bin/env bash
# Wall time and peak memory of one LS run on a generated DEM, four ways: hilvan-cli in memory in the
# classic and the stable order, hilvan-cli tile by tile (one process, both cores), and hilvan-mpi
# on P processes (peak memory of each). The tiled and MPI outputs are compared to the bit with the
# in-memory stable one.
#
#   bench/mpi_scaling.sh [SIZE [PROCESSES [TILE [ROUTING]]]]
#
# Defaults: 8000 cells square, 2 processes, tiles of 1024, flux (Flux Decomposition; steepest and
# multiple are the others), with connectivity 50 and pit correction.
#
# HILVAN_BIN names the folder of hilvan-cli and hilvan-mpi (default: build/bin under the source
# tree). Inputs go through GeoTIFF, read by every process a window at a time. Scratch files and the
# inputs live in a temporary folder (about 20 bytes a cell), removed at the end.
set -euo pipefail

size=${1:-8000}
processes=${2:-2}
tile=${3:-1024}
routing=${4:-flux}
here=$(cd "$(dirname "$0")" && pwd)
bin=${HILVAN_BIN:-$(dirname "$here")/build/bin}
for program in hilvan-cli hilvan-mpi; do
  if [[ ! -x "$bin/$program" ]]; then
    echo "mpi_scaling: no $program in $bin; build it (MPI found) or set HILVAN_BIN" >&2
    exit 1
  fi
done
for tool in /usr/bin/time mpirun gdal_translate gdalinfo; do
  command -v "$tool" > /dev/null || { echo "mpi_scaling: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
mpirun=(mpirun --oversubscribe)
[[ $(id -u) -eq 0 ]] && mpirun+=(--allow-run-as-root)

work=$(mktemp -d "${TMPDIR:-/tmp}/hilvan-mpi-scaling-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME"

echo "== $size x $size cells, LS, routing $routing, connectivity 50, pit correction; tile $tile; $(nproc) cores"
"$bin/hilvan-cli" generate --rows "$size" --cols "$size" --dem dem.rst --parcels parcels.rst > /dev/null
gdal_translate -q -of GTiff -co TILED=YES -co COMPRESS=DEFLATE dem.rst dem.tif
gdal_translate -q -of GTiff -co TILED=YES -co COMPRESS=DEFLATE -ot Int16 parcels.rst parcels.tif
rm -f dem.rst dem.rdc parcels.rst parcels.rdc
options=(--dem dem.tif --parcels parcels.tif --routing "$routing" --connectivity 50 --pit --quiet)

# One line a process: the label, wall seconds, peak resident memory.
timed() {
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.$label" "$@"
  read -r seconds kb < "$work/time.$label"
  printf '%-34s %8.1f s %8d MB\n' "$label" "$seconds" $((kb / 1024))
}

printf '%-34s %10s %11s\n' "run" "wall" "peak RSS"
timed "in memory, classic" "$bin/hilvan-cli" ls "${options[@]}" --out classic.tif
timed "in memory, stable" "$bin/hilvan-cli" ls "${options[@]}" --order stable --out stable.tif
timed "tiled, 1 process" "$bin/hilvan-cli" ls "${options[@]}" --tile-size "$tile" --out tiled.tif

# Every process under its own time, which writes its figures to a file of its rank.
start=$(date +%s.%N)
"${mpirun[@]}" -n "$processes" sh -c \
  'exec /usr/bin/time -f "%e %M" -o "time.mpi.${OMPI_COMM_WORLD_RANK:-${PMIX_RANK:-0}}" "$0" "$@"' \
  "$bin/hilvan-mpi" ls "${options[@]}" --tile-size "$tile" --out mpi.tif
end=$(date +%s.%N)
printf '%-34s %8.1f s\n' "MPI, $processes processes (mpirun)" "$(awk "BEGIN { print $end - $start }")"
for ((rank = 0; rank < processes; rank++)); do
  read -r seconds kb < "time.mpi.$rank"
  printf '%-34s %8.1f s %8d MB\n' "  process $rank" "$seconds" $((kb / 1024))
done

# Bit identity of the cells (GeoTIFF headers aside): gdalinfo checksums of the band.
sum() { gdalinfo -checksum "$1" | sed -n 's/.*Checksum=//p'; }
echo "checksums: stable $(sum stable.tif), tiled $(sum tiled.tif), MPI $(sum mpi.tif), classic $(sum classic.tif)"
cells() { gdal_translate -q -of EHdr "$1" "$2.bil" && rm -f "$1"; }
cells stable.tif stable && cells tiled.tif tiled && cells mpi.tif mpi
if cmp -s stable.bil tiled.bil && cmp -s stable.bil mpi.bil; then
  echo "tiled and MPI cells equal the in-memory stable run's to the bit"
else
  echo "tiled or MPI cells DIFFER from the in-memory stable run's"
  exit 1
fi
