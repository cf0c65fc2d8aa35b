#!/usr/bin/env bash
# Wall time and peak memory of one LS run on a generated DEM: hilvan-cli in memory in the classic
# and the stable order, hilvan-cli tile by tile (one process, every core it is given), and hilvan-mpi
# on each number of processes asked for (peak memory of each process). Each tiled run is also split
# into its stages (first pass, sweep, output), read off its progress lines, with its summary line
# (steps, and messages between the processes). The tiled and MPI outputs are compared to the bit
# with the in-memory stable one.
#
#   bench/mpi_scaling.sh [SIZE [PROCESSES [TILE [ROUTING]]]]
#
# Defaults: 8000 cells square, 2 processes, tiles of 1024, flux (Flux Decomposition; steepest and
# multiple are the others), with connectivity 50 and pit correction. PROCESSES may be a list, as
# "2 4": more processes than cores are run oversubscribed.
#
# Environment:
#   HILVAN_BIN  the folder of hilvan-cli and hilvan-mpi (default: build/bin under the source tree)
#   PIT=no      without pit correction
#   CORES=a,b   every run on those cores only, as on a machine of that many cores: pinned with
#               taskset and, as root, shown that many cores (a private mount over
#               /sys/devices/system/cpu/online), so that hilvan-cli takes as many threads as a
#               machine of that size would give it and hilvan-mpi shares them among its processes
#   IN_MEMORY=no  leave out the two runs in memory
#
# Inputs go through GeoTIFF, read by every process a window at a time. Scratch files and the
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
mpirun=(mpirun --oversubscribe --bind-to none)
[[ $(id -u) -eq 0 ]] && mpirun+=(--allow-run-as-root)

work=$(mktemp -d "${TMPDIR:-/tmp}/hilvan-mpi-scaling-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME"

# On the cores asked for, every command as on a machine of that size.
on_cores=()
if [[ -n ${CORES:-} ]]; then
  count=$(taskset -c "$CORES" nproc)
  on_cores=(taskset -c "$CORES")
  if [[ $(id -u) -eq 0 ]] && command -v unshare > /dev/null; then
    echo "0-$((count - 1))" > "$work/online"
    on_cores=(unshare -m bash -c 'mount --bind "$0" /sys/devices/system/cpu/online && exec taskset -c "$1" "${@:2}"'
              "$work/online" "$CORES")
  fi
fi

pit=(--pit)
[[ ${PIT:-yes} == no ]] && pit=(--no-pit)
echo "== $size x $size cells, LS, routing $routing, connectivity 50, ${pit[0]#--}; tile $tile; $(nproc) cores${CORES:+, run on cores $CORES}"
"$bin/hilvan-cli" generate --rows "$size" --cols "$size" --dem dem.rst --parcels parcels.rst > /dev/null
gdal_translate -q -of GTiff -co TILED=YES -co COMPRESS=DEFLATE dem.rst dem.tif
gdal_translate -q -of GTiff -co TILED=YES -co COMPRESS=DEFLATE -ot Int16 parcels.rst parcels.tif
rm -f dem.rst dem.rdc parcels.rst parcels.rdc
options=(--dem dem.tif --parcels parcels.tif --routing "$routing" --connectivity 50 "${pit[@]}")

# One line a process: the label, wall seconds, peak resident memory.
timed() {
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.$label" "${on_cores[@]}" "$@"
  read -r seconds kb < "$work/time.$label"
  printf '%-34s %8.1f s %8d MB\n' "$label" "$seconds" $((kb / 1024))
}

# The progress lines of a run with the seconds since it started, to `file`; then the stages.
stamped() {
  local file=$1
  shift
  local start=$EPOCHREALTIME
  "$@" 2>&1 | while IFS= read -r line; do
    now=$EPOCHREALTIME
    printf '%s %s\n' "$(awk "BEGIN { print $now - $start }")" "$line"
  done > "$file"
}
stages() {
  awk '
    / Calculating Upslope Area: 0% done/ && !sweep { sweep = $1 }
    / Writing output: 0% done/ && !out { out = $1 }
    / Done$/ { done = $1 }
    / tiles? of / { $1 = ""; summary = substr($0, 2) }
    END { printf "%-34s before the sweep %.1f s, sweep %.1f s, output %.1f s\n%-34s %s\n", "", sweep, out - sweep, done - out, "", summary }
  ' "$1"
}

printf '%-34s %10s %11s\n' "run" "wall" "peak RSS"
if [[ ${IN_MEMORY:-yes} != no ]]; then
  timed "in memory, classic" "$bin/hilvan-cli" ls "${options[@]}" --quiet --out classic.tif
  timed "in memory, stable" "$bin/hilvan-cli" ls "${options[@]}" --quiet --order stable --out stable.tif
else
  "$bin/hilvan-cli" ls "${options[@]}" --quiet --order stable --out stable.tif
fi
stamped tiled.log /usr/bin/time -f "%e %M" -o time.tiled "${on_cores[@]}" \
  "$bin/hilvan-cli" ls "${options[@]}" --tile-size "$tile" --out tiled.tif
read -r seconds kb < time.tiled
printf '%-34s %8.1f s %8d MB\n' "tiled, 1 process" "$seconds" $((kb / 1024))
stages tiled.log

# Bit identity of the cells (GeoTIFF headers aside).
cells() { gdal_translate -q -of EHdr "$1" "$2.bil" && rm -f "$1"; }
cells stable.tif stable && cells tiled.tif tiled
differ=0
cmp -s stable.bil tiled.bil || { echo "tiled cells DIFFER from the in-memory stable run's"; differ=1; }

for n in $processes; do
  # Every process under its own time, which writes its figures to a file of its rank.
  start=$EPOCHREALTIME
  stamped "mpi.$n.log" "${on_cores[@]}" "${mpirun[@]}" -n "$n" sh -c \
    'exec /usr/bin/time -f "%e %M" -o "time.mpi.${OMPI_COMM_WORLD_RANK:-${PMIX_RANK:-0}}" "$0" "$@"' \
    "$bin/hilvan-mpi" ls "${options[@]}" --tile-size "$tile" --out "mpi.$n.tif"
  end=$EPOCHREALTIME
  printf '%-34s %8.1f s\n' "MPI, $n processes (mpirun)" "$(awk "BEGIN { print $end - $start }")"
  for ((rank = 0; rank < n; rank++)); do
    read -r seconds kb < "time.mpi.$rank"
    printf '%-34s %8.1f s %8d MB\n' "  process $rank" "$seconds" $((kb / 1024))
  done
  stages "mpi.$n.log"
  cells "mpi.$n.tif" "mpi.$n"
  cmp -s stable.bil "mpi.$n.bil" || { echo "MPI cells on $n processes DIFFER from the in-memory stable run's"; differ=1; }
  rm -f "mpi.$n.bil"
done
if [[ $differ -eq 0 ]]; then
  echo "tiled and MPI cells equal the in-memory stable run's to the bit"
else
  exit 1
fi
