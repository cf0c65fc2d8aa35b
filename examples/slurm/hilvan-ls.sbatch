#!/bin/bash
# The LS factor of a large DEM on a Slurm cluster with hilvan-mpi. Submit with
#
#   sbatch examples/slurm/hilvan-ls.sbatch
#
# after changing the paths, the account and partition of your site and the sizes below.
#
# Nodes and tasks: one task (MPI process) per node, its cores as threads, is the faster choice:
# the threads of a process share its tiles and its memory, processes send each other messages as
# they route. Every task routes its share of the tiles (runs of about a row of tiles), on as many
# threads as the cores Slurm gives it, and process 0 writes the output. The result is the same to the bit for any
# number of tasks and threads, so a larger job only finishes sooner.
#SBATCH --job-name=hilvan-ls
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=1
#SBATCH --cpus-per-task=32
# Memory per task: what --memory below gives each process, plus about 10% for MPI's buffers.
#SBATCH --mem=110G
#SBATCH --time=02:00:00
#SBATCH --output=hilvan-ls-%j.log
##SBATCH --account=YOUR_ACCOUNT
##SBATCH --partition=YOUR_PARTITION

set -euo pipefail

# Inputs every node can read (a shared file system): a GeoTIFF, or a VRT mosaic of many GeoTIFFs,
# and a parcel map on the same grid. The output is a tiled, compressed GeoTIFF written by process 0;
# it appears under its name only when the whole run has succeeded.
DEM=/shared/project/dem_25m.vrt
PARCELS=/shared/project/parcels_25m.tif
OUT=/shared/project/ls_25m.tif

# Each process's memory budget. Keep it a little under --mem. Hilvan picks the largest tile
# (a multiple of 64, at most 1024 cells a side) whose work fits it; give --tile-size N to fix the
# tile instead: larger tiles mean fewer edges to exchange, smaller ones spread better over many
# processes (aim for several tiles per process). A tile whose sweep waits on a neighbour stays in
# memory until it goes on, so leave room for a few tiles more than the cores.
MEMORY=100G

# Scratch files of a run go to the temporary folder: on most clusters $TMPDIR is the node's own disk.
export TMPDIR=${TMPDIR:-/tmp}

# The model options can come from a settings file (--settings FILE) or from the command line.
# srun starts one hilvan-mpi per task under Slurm's own MPI launch; where your site's Open MPI
# is not built with Slurm support, use instead:
#   mpirun -n "$SLURM_NTASKS" hilvan-mpi ...
srun hilvan-mpi ls \
  --dem "$DEM" --parcels "$PARCELS" --out "$OUT" \
  --routing multiple --connectivity 50 --pit --equation mccool --ratio moderate \
  --memory "$MEMORY"
