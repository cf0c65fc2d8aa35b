#!/usr/bin/env bash
# The output stage of hilvan-mpi: seconds from "Writing output" to the end of the job, the whole
# run's seconds and each process's peak memory, for an LS run (multiple flow) on a generated DEM,
# written as GeoTIFF and as Idrisi32, on each number of processes given. Runs go in turn, format by
# format, REPEAT times each, so that a machine whose load drifts shows in every column alike.
#
#   bench/mpi_output.sh [SIZE [REPEAT [PROCESSES...]]]
#
# Defaults: 8000 cells square, 3 times, on 2 and 4 processes (4 oversubscribed on a small
# machine). HILVAN_BIN names the folder of hilvan-cli and hilvan-mpi (default: build/bin under the
# source tree). Inputs and outputs live in a temporary folder, removed at the end.
set -euo pipefail

size=${1:-8000}
repeat=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(2 4)
here=$(cd "$(dirname "$0")" && pwd)
bin=${HILVAN_BIN:-$(dirname "$here")/build/bin}
for program in hilvan-cli hilvan-mpi; do
  [[ -x "$bin/$program" ]] || { echo "mpi_output: no $program in $bin; set HILVAN_BIN" >&2; exit 1; }
done
mpirun=(mpirun --oversubscribe)
[[ $(id -u) -eq 0 ]] && mpirun+=(--allow-run-as-root)

work=$(mktemp -d "${TMPDIR:-/tmp}/hilvan-mpi-output-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME"
"$bin/hilvan-cli" generate --rows "$size" --cols "$size" --dem dem.tif --parcels parcels.tif > /dev/null 2>&1

now() { date +%s.%N; }
echo "processes  output    total s   output s  peak MB of each process"
for ((k = 0; k < repeat; ++k)); do
  for p in "${counts[@]}"; do
    for out in ls.tif ls.rst; do
      rm -f ls.tif ls.rst ls.rdc
      start=$(now)
      # Each line of progress stamped as it comes: the stage starts at its first line.
      "${mpirun[@]}" -n "$p" /usr/bin/time -f 'peak %M' "$bin/hilvan-mpi" ls --dem dem.tif --parcels parcels.tif \
        --routing multiple --out "$out" 2>&1 | while IFS= read -r line; do echo "$(now) $line"; done > log.txt
      end=$(now)
      writing=$(grep -m1 "Writing output" log.txt | cut -d' ' -f1)
      peaks=$(awk '$2 == "peak" { printf "%d ", $3 / 1024 }' log.txt)
      printf '%-10s %-8s %8.2f %10.2f  %s\n' "$p" "$out" "$(echo "$end - $start" | bc)" \
        "$(echo "$end - $writing" | bc)" "$peaks"
    done
  done
done
