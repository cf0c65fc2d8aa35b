#pragma once
// What a run tile by tile is asked (tile size, budget, threads) and what it tells of itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hilvan::tiled {

// What a run tile by tile did, for the figures a user may want.
struct TiledReport {
  std::int32_t tileSize = 0;
  std::int64_t tiles = 0;
  std::int64_t routings = 0;  // steps: a tile swept on until it waits for another or is done
  std::uint64_t messages = 0;  // between the processes while they route
  std::int64_t setAside = 0;  // tiles put out of memory to stay in the budget, and swept again later
  // Bytes the tiles under way would have held at most, on the process that needed most, had none
  // been set aside.
  std::uint64_t roomWanted = 0;
  std::int64_t resultsEarly = 0;  // tiles whose result was made while the routing went on
  // Shares of the pits that reach beyond a tile, kept until the pits are summed, on the process
  // that kept most: a pit inside a tile is summed as the tile is swept.
  std::uint64_t pitSharesKept = 0;
};

struct TiledOptions {
  std::int32_t tileSize = 0;        // rows and columns of a tile; 0: the largest the memory allows
  std::uint64_t memoryBytes = 0;    // budget of this process; 0: what the machine has available
  std::int32_t threads = 0;         // tiles routed at once; 0: one per core
  std::filesystem::path scratch;    // folder of the scratch file of areas; empty: the system's temporary folder
  std::int32_t maxHeldTiles = 0;    // tiles of a process held in memory at once at most; 0: as many as fit
  std::int64_t shareEvery = 0;      // cells a tile routes between reports of how far it came; 0: 16384
  // tileSize (or the size memoryBytes allows) is the largest to take: smaller tiles are taken, down
  // to 256, when the tiles a sweep crosses at once would not fit the budget.
  bool shrinkToFit = false;
  // Runs even when the budget leaves so little room for the tiles a sweep crosses at once that
  // setting tiles aside would make it many times slower; otherwise such a run is refused at the start.
  bool allowSlow = false;
  // Told, on every process, when the run will hold more than its budget allows and must set tiles
  // aside, or when its tiles are far too small for the grid; may be empty.
  std::function<void(const std::string&)> notice;
  // For tests: the routing ends only once the result of every tile is made, so that every result
  // goes through the scratch file as one made while the routing goes on.
  bool everyResultEarly = false;
  TiledReport* report = nullptr;    // filled in on every process when given
};

// Cuts the tiles into `processes` contiguous runs of the row-major tile order, so that most edges
// between tiles lie within one process and few amounts cross the network. Runs carry about equal
// weight (`weight[t]`: the cells with data of tile t). Returns the first tile of each run, then the
// count of tiles. A run tile by tile cuts about a row of tiles a run and deals the runs out in turn,
// so that every process has tiles at every height of the terrain the sweep goes down.
std::vector<std::int64_t> DealTiles(const std::vector<std::uint64_t>& weight, int processes);

// The smallest tile size a run chooses to fit its budget.
inline constexpr std::int32_t kSmallestChosenTile = 256;

// "N of what" with the plural when N is not 1, for counts in messages.
std::string CountOf(std::int64_t n, const std::string& what);

// The line a door prints after a run tile by tile: tiles, steps, messages when over several processes,
// and how often a tile was set aside.
std::string SummaryLine(const TiledReport& report, int processes);

}  // namespace hilvan::tiled
