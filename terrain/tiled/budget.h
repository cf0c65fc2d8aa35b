#pragma once
// How much memory the tiles of a run take, and how much of the budget is left for them: the sizes
// a run plans with, and the figures its messages give.
#include <cstdint>
#include <string>

#include "terrain/tiled/options.h"

namespace hilvan::tiled {

// Bytes per cell a worker holds for a tile: the tile's grids with their halo (elevation, parcel,
// slope, aspect, the packed routing cells, flags, pit numbers), the read buffers, the sort keys
// and the cell order.
inline constexpr std::uint64_t kBytesPerTileCell = 72;
inline constexpr std::uint64_t kFixedBytes = std::uint64_t{64} << 20;
// Bytes per cell a tile holds while it waits: its grids, the routing cells, the order and flags.
inline constexpr std::uint64_t kBytesPerWaitingCell = 40;
// Tiles smaller than this spend more time waiting on each other than routing: on a 1000 x 1000
// grid, tiles of 16 took twice as long as tiles of 1024, tiles of 8 seven times as long.
inline constexpr std::int32_t kSmallTile = 32;
// Larger tiles route slower (their cells are far apart in memory) and give the threads fewer tiles
// to share: on an 8000 x 8000 grid tiles of 1024 were the fastest, 2048 took a quarter longer and
// 3392 four times as long.
inline constexpr std::int32_t kLargestTile = 1024;
inline constexpr std::int32_t kTileStep = 64;
// Cells a tile routes between two reports of its progress to the tiles that wait on it.
inline constexpr std::int64_t kShareEvery = 16384;

// Tiles are made smaller to fit the budget down to kSmallestChosenTile (tiled_run.h), not further:
// below it, waits and halos cost more than what is saved.

// What tiles of one size take on a grid: a tile never holds more cells than the grid, and no more
// workers route at once than a process has tiles.
struct TileCost {
  std::uint64_t worker = 0;   // a tile being routed, with its worker's scratch
  std::uint64_t waiting = 0;  // a tile while its sweep waits (see TileRun::Bytes)
  std::int64_t workers = 0;
  std::uint64_t Workers() const { return worker * static_cast<std::uint64_t>(workers); }
};

TileCost CostOf(std::int64_t rows, std::int64_t cols, std::int32_t side, std::int32_t workers, int processes);

// What the process holds now and a reserve: the budget less this is left for the tiles.
std::uint64_t Holding();
std::uint64_t RoomLeft(std::uint64_t budget);

// Memory a thread frees stays with its allocator arena, for that thread's next request, while a
// tile's grids are freed by one worker and asked for again by another: with an arena per worker
// the process came to hold far more than its tiles (8000 x 8000 with --memory 1G on 15 threads
// peaked at 1126 MB). One arena for the whole process, and the grids of a tile mapped apart
// (above a fixed threshold, which the allocator would otherwise raise as they are freed), keep
// what the process holds near what its tiles hold (910 MB), at no cost in time. For the whole
// process, once called; the arenas only while no second thread has yet asked for one (hilvan-mpi
// calls it before MPI starts its threads).
void ShareFreedMemoryAmongThreads();

// A budget as given, rounded down; what is needed, rounded up: the two never read alike.
std::uint64_t MegabytesUp(std::uint64_t bytes);
std::string BudgetText(std::uint64_t bytes);

}  // namespace hilvan::tiled
