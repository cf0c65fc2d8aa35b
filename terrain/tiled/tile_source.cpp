/*
 * Builds the in-memory grids of one tile, each with a border ring one cell wide, so that local
 * cell (1, 1) is the tile's first cell and row 0 or column 0 lies outside it. Elevations come
 * first, then the ring beyond the grid, then parcels, and slope and aspect last; each step uses
 * what the ones before it stored. The pit code gets the same arrays through a view without copying
 * them.
 */
#include "terrain/tiled/tile_source.h"

#include <algorithm>
#include <cmath>

#include "terrain/nodata.h"
#include "terrain/slope_aspect.h"

namespace hilvan::tiled {

TileData ReadTile(InputRasters& in, const Window& w) {
  const std::int64_t R = in.Rows(), C = in.Cols();
  TileData t;
  t.w = w;
  // Two cells around: the halo's nodata cells take the lowest elevation of their neighbours with data.
  const std::int64_t r0 = std::max<std::int64_t>(0, w.row - 2), r1 = std::min<std::int64_t>(R, w.row + w.rows + 2);
  const std::int64_t c0 = std::max<std::int64_t>(0, w.col - 2), c1 = std::min<std::int64_t>(C, w.col + w.cols + 2);
  const Window big{r0, c0, static_cast<std::int32_t>(r1 - r0), static_cast<std::int32_t>(c1 - c0)};
  std::vector<float> z(big.size());
  std::vector<std::uint8_t> nd(big.size());
  in.ReadDem(big, z.data(), nd.data());
  // Index into the clipped buffer, valid only for cells inside the grid: with w.row = 100, r0 is
  // 98 and grid row 99 is buffer row 1; with w.row = 0, r0 is 0.
  const auto at = [&](std::int64_t gr, std::int64_t gc) {
    return static_cast<std::size_t>((gr - r0) * big.cols + (gc - c0));
  };
  const auto inGrid = [&](std::int64_t gr, std::int64_t gc) { return gr >= 0 && gr < R && gc >= 0 && gc < C; };

  ProjectState& s = t.s;
  s.Rows = w.rows;
  s.Cols = w.cols;
  s.Resolution = in.Resolution();
  s.Dem.Resize(w.rows, w.cols);
  s.Parcels.Resize(w.rows, w.cols);
  const std::ptrdiff_t stride = s.Dem.stride();
  // Cells the first pass skips keep this state, which is how the second pass finds them.
  t.state.assign(s.Dem.size(), kCellOutside);
  float* dem = s.Dem.data();
  for (std::int32_t i = 0; i <= w.rows + 1; ++i) {
    const std::int64_t gr = w.row - 1 + i;
    for (std::int32_t j = 0; j <= w.cols + 1; ++j) {
      const std::int64_t gc = w.col - 1 + j;
      if (!inGrid(gr, gc)) continue;
      const std::size_t k = at(gr, gc);
      const std::ptrdiff_t local = i * stride + j;
      if (!nd[k]) {
        t.state[local] = kCellData;
        dem[local] = z[k];
        continue;
      }
      t.state[local] = kCellNoData;
      // Only nodata cells beside data matter to any routed cell; the others keep 0.
      const float lowest = LowestNeighbourElevation([&](int dr, int dc, float& zq) {
        if (!inGrid(gr + dr, gc + dc) || nd[at(gr + dr, gc + dc)]) return false;
        // Taken from the elevations as read, not from dem, so one filled nodata cell never feeds
        // another.
        zq = z[at(gr + dr, gc + dc)];
        return true;
      });
      dem[local] = std::isinf(lowest) ? 0.0f : lowest;
    }
  }
  // The ring beyond the grid's edge holds copies of the nearest edge cell, as the border ring does.
  for (std::int32_t i = 0; i <= w.rows + 1; ++i) {
    for (std::int32_t j = 0; j <= w.cols + 1; ++j) {
      const std::ptrdiff_t local = i * stride + j;
      if (t.state[local] != kCellOutside) continue;
      // In a grid of 10 rows, a tile with w.row = 8 and 2 rows has i = 3 at grid row 10; that
      // clamps to 9, and 9 - 7 gives local row 2, the tile's last.
      const std::int32_t ni = std::clamp<std::int64_t>(w.row - 1 + i, 0, R - 1) - (w.row - 1);
      const std::int32_t nj = std::clamp<std::int64_t>(w.col - 1 + j, 0, C - 1) - (w.col - 1);
      dem[local] = dem[ni * stride + nj];
    }
  }
  // Parcels of the tile and its halo; nodata cells and the ring beyond the edge belong to none.
  const std::int64_t p0 = std::max<std::int64_t>(0, w.row - 1), p1 = std::min<std::int64_t>(R, w.row + w.rows + 1);
  const std::int64_t q0 = std::max<std::int64_t>(0, w.col - 1), q1 = std::min<std::int64_t>(C, w.col + w.cols + 1);
  const Window pw{p0, q0, static_cast<std::int32_t>(p1 - p0), static_cast<std::int32_t>(q1 - q0)};
  std::vector<std::int16_t> parcels(pw.size());
  in.ReadParcels(pw, parcels.data());
  std::int16_t* parcel = s.Parcels.data();
  for (std::int32_t i = 0; i < pw.rows; ++i) {
    for (std::int32_t j = 0; j < pw.cols; ++j) {
      // The offset is 0 where the halo exists and 1 where the grid's edge cut it off, as with
      // w.row = 0.
      const std::ptrdiff_t local = (p0 + i - (w.row - 1)) * stride + (q0 + j - (w.col - 1));
      parcel[local] = t.state[local] == kCellData ? parcels[static_cast<std::size_t>(i) * pw.cols + j] : std::int16_t{0};
    }
  }
  ComputeSlopeAspect(s);
  return t;
}

// The view points into t, so t must outlive it and its grids must not be resized meanwhile. The
// pointers start at the ring's corner, not at the tile's first cell.
PitTileView ViewOf(const TileData& t, std::int64_t gridRows, std::int64_t gridCols, std::int64_t index) {
  PitTileView v;
  v.tile = t.w;
  v.gridRows = gridRows;
  v.gridCols = gridCols;
  v.tileIndex = static_cast<std::int32_t>(index);
  v.z = t.s.Dem.data();
  v.state = t.state.data();
  v.parcel = t.s.Parcels.data();
  return v;
}

}  // namespace hilvan::tiled
