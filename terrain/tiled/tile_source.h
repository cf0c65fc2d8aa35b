#pragma once
// Reading one tile: its grids with the halo as border ring, as a run on the whole grid has them.
#include <cstdint>
#include <vector>

#include "raster/project_state.h"
#include "raster/windows.h"
#include "terrain/stable_pits.h"

namespace hilvan::tiled {

// One tile read: its grids with the halo as border ring, as a run on the whole grid has them.

struct TileData {
  Window w;
  ProjectState s;                   // Rows, Cols, Resolution, Dem, Parcels, Slope, Aspect of the tile
  std::vector<std::uint8_t> state;  // per cell of the tile's grid: kCellData, kCellNoData or kCellOutside
};

// The tile of window w with its halo: elevations (nodata cells beside data as their lowest
// neighbour), parcels, slope and aspect.
TileData ReadTile(InputRasters& in, const Window& w);

// The tile as the pit summaries see it; `index` its number in the layout.
PitTileView ViewOf(const TileData& t, std::int64_t gridRows, std::int64_t gridCols, std::int64_t index);

}  // namespace hilvan::tiled
