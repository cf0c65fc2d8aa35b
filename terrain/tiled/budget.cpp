/*
 * Estimates what tiles of a given side take in memory, to be weighed against the room a budget
 * leaves at the moment of asking.
 */
#include "terrain/tiled/budget.h"

#include <malloc.h>

#include <algorithm>

#include "raster/input_checks.h"
#include "terrain/tiled/layout.h"

namespace hilvan::tiled {

TileCost CostOf(std::int64_t rows, std::int64_t cols, std::int32_t side, std::int32_t workers, int processes) {
  const Layout L(rows, cols, side);
  const auto r = static_cast<std::uint64_t>(std::min<std::int64_t>(side, rows));
  const auto c = static_cast<std::uint64_t>(std::min<std::int64_t>(side, cols));
  TileCost cost;
  cost.worker = (r + 4) * (c + 4) * kBytesPerTileCell;
  cost.waiting = (r + 2) * (c + 2) * kBytesPerWaitingCell;
  // Tiles per process, rounded up: 10 tiles on 4 processes occupy at most 3 workers. The inner max
  // keeps the clamp's bounds valid when workers is 0.
  cost.workers = std::clamp<std::int64_t>((L.Count() + processes - 1) / processes, 1, std::max(1, workers));
  return cost;
}

// An unknown resident size counts as 0, leaving just the reserve.
std::uint64_t Holding() { return ResidentBytes().value_or(0) + kFixedBytes; }
std::uint64_t RoomLeft(std::uint64_t budget) {
  const std::uint64_t holding = Holding();
  // Unsigned, so an overspent budget would otherwise wrap to a huge room.
  return budget > holding ? budget - holding : 0;
}

void ShareFreedMemoryAmongThreads() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

std::uint64_t MegabytesUp(std::uint64_t bytes) { return (bytes + (std::uint64_t{1} << 20) - 1) >> 20; }
std::string BudgetText(std::uint64_t bytes) {
  // Below 1 MB the shift would print 0 MB.
  return bytes < (std::uint64_t{1} << 20) ? std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") : std::to_string(bytes >> 20) + " MB";
}


}  // namespace hilvan::tiled
