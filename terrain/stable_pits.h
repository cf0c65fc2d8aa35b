#pragma once
// Flat pits for the stable cell order, found the same way on the whole grid in memory and tile by
// tile. A pit is an 8-connected group of at least two data cells of one exact elevation with at
// least one cell off the grid's first and last rows and columns; no limit on its size or on the
// number of pits. Its outlet is the lowest cell strictly below it among the 8 neighbours of its
// cells (a cell without data lower than any elevation, cells beyond the grid never), ties broken by
// the smaller row, then column. A pit's id is the row-major index (0-based) of its first cell.
// Cells whose elevation is NaN count as cells without data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "raster/project_state.h"
#include "raster/status.h"
#include "raster/windows.h"
#include "terrain/pit_correction.h"

namespace hilvan {

// As DetectPits, for the stable order: labels every pit in `pits` (allocated here at the current
// Rows and Cols, border ring 0) with its number 1..K, numbered in order of their ids, and returns
// the table with entry 0 unused. CellCount is the pit's number of cells; outlets are 1-based, or
// NoOutlet. Linear time, and no memory beyond `pits` but for flats along the grid's edges; throws
// Cancelled between rows once `cancel` is requested.
std::vector<PitRecord> DetectPitsStable(const ProjectState& s, PitGrid& pits,
                                        const CancelFlag& cancel = CancelFlag::Never());

namespace tiled {

// One tile and a one-cell halo.
struct PitTileView {
  Window tile;  // global, 0-based
  std::int64_t gridRows = 0, gridCols = 0;
  std::int32_t tileIndex = 0;  // unique per tile of the run
  // (tile.rows + 2) x (tile.cols + 2) cells, row by row, halo first row/col; at the grid edge the halo
  // cells lie outside the grid.
  const float* z = nullptr;
  const std::uint8_t* state = nullptr;   // 0 data, 1 nodata, 2 outside the grid
  const std::int16_t* parcel = nullptr;  // parcel values (0 outside the grid)
};

inline constexpr std::uint8_t kCellData = 0;
inline constexpr std::uint8_t kCellNoData = 1;
inline constexpr std::uint8_t kCellOutside = 2;

struct StablePit {
  std::int64_t id = 0;
  std::int64_t cellCount = 0;
  float elevation = 0.0f;
  std::int64_t outletRow = -1, outletCol = -1;  // 0-based; -1 without outlet
  std::int16_t outletParcel = 0;
};

// What one tile knows of its pits. A tile cell is a candidate when a data neighbour (in the tile
// or the halo) has exactly its elevation; candidates joined inside the tile form its components.
// Components that reach the tile's outer ring may join others across the tile's edges and are
// kept as they are; those wholly inside are finished: pits when they hold an interior cell, else
// nothing. The size is that of the ring and the pits, never that of the tile.
struct TilePits {
  struct Component {
    std::int32_t local = 0;      // number of the component in the tile's row-major scan, from 0
    std::int64_t first = 0;      // global row-major index of its first cell
    std::int64_t cellCount = 0;
    float elevation = 0.0f;
    bool interior = false;       // holds a cell off the grid's first and last rows and columns
    // The lowest neighbour below it (row -1 when none): nodata lower than any elevation.
    bool outletNoData = false;
    float outletZ = 0.0f;
    std::int64_t outletRow = -1, outletCol = -1;
    std::int16_t outletParcel = 0;
  };
  // A candidate cell on the tile's outer ring.
  struct EdgeCell {
    std::int64_t index = 0;      // global row-major index
    std::int32_t component = 0;  // position in `components`
    std::uint8_t haloJoins = 0;  // bit k: halo neighbour k (row-major over the 8) is of equal elevation
  };
  std::int32_t tileIndex = 0;
  std::int64_t gridRows = 0, gridCols = 0;
  Window tile;                        // global, 0-based
  std::vector<Component> components;  // reaching the outer ring, by `local`
  std::vector<EdgeCell> edge;         // by index
  std::vector<StablePit> pits;        // wholly inside the tile, by id
};

TilePits SummarizeTilePits(const PitTileView& v);
// For the exchange between processes.
std::vector<std::byte> SerializeTilePits(const TilePits& t);
// Throws Error on malformed bytes.
TilePits DeserializeTilePits(std::span<const std::byte> bytes);

// The pits that reach the outer ring of a tile, joined across the tiles' edges: made from the rings
// of every tile's summary (their pits wholly inside a tile are not needed), on one process, which
// hands each process the part its own tiles need. Holds what lies on the tiles' outer rings, never
// the pits wholly inside tiles nor a whole grid.
class PitJoin {
 public:
  // The summaries of all tiles, in any order. Throws Error when they do not fit together.
  explicit PitJoin(std::vector<TilePits> everyTile);
  // What the tiles of these indices (in this order) need: the pit of each component of theirs,
  // the pits of the edge cells of other tiles in their halos, and the records of those pits.
  std::vector<std::byte> PartFor(std::span<const std::int32_t> tiles) const;
  bool AnyWithoutOutlet() const;

 private:
  struct EdgeEntry {
    std::int64_t index = 0;
    std::size_t node = 0;
  };
  std::optional<std::size_t> NodeOfEdgeCell(std::int64_t index) const;
  const StablePit* Joined(std::int64_t id) const;

  std::int64_t gridRows_ = 0, gridCols_ = 0;
  std::vector<std::int32_t> tileIndex_;  // sorted
  std::vector<Window> window_;           // of each tile
  // Of each tile, then the count of nodes: the components of tile n are nodes firstNode_[n]..
  std::vector<std::size_t> firstNode_;
  std::vector<EdgeEntry> edge_;          // by index
  std::vector<std::int64_t> nodePit_;    // pit id of each component, -1 where none
  std::vector<StablePit> joined_;        // by id
};

// The pits a process's own tiles touch: those wholly inside its tiles, from their own summaries,
// and of the joined ones, the part PitJoin made for it. Of the other tiles of the grid it holds only
// the edge cells in its tiles' halos and the joined pits that reach into its tiles.
class PitDirectory {
 public:
  // The summaries of this process's tiles and what PitJoin::PartFor made of them, in the same
  // order. Throws Error when they do not fit together.
  PitDirectory(std::vector<TilePits> ownTiles, std::span<const std::byte> part);
  // Every tile of the grid on one process.
  explicit PitDirectory(std::vector<TilePits> everyTile);
  bool AnyWithoutOutlet() const;
  // nullptr when no pit of these tiles has this id.
  const StablePit* Find(std::int64_t id) const;
  // Pit ids of the tile and its halo, (rows + 2) x (cols + 2) like the view; -1 where no pit. The
  // tile is one of this process's.
  void Label(const PitTileView& v, std::int64_t* ids) const;
  // The pits held.
  std::int64_t Count() const { return static_cast<std::int64_t>(pits_.size()); }
  const std::vector<StablePit>& Pits() const { return pits_; }

 private:
  struct Tile {
    std::int32_t tileIndex = 0;
    std::vector<std::int32_t> locals;  // of the components on its ring, ascending
    std::vector<std::int64_t> pitOf;   // their pit ids, -1 where none
  };
  struct HaloCell {
    std::int64_t index = 0;
    std::int64_t pit = 0;
  };

  std::int64_t gridRows_ = 0, gridCols_ = 0;
  std::vector<Tile> tiles_;      // by tileIndex
  std::vector<HaloCell> halo_;   // edge cells of pits in the halos of the tiles, by index
  std::vector<StablePit> pits_;  // by id
};

}  // namespace tiled
}  // namespace hilvan
