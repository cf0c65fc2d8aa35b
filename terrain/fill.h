#pragma once
// Depression filling: every cell is raised to the lowest level from which water can run off the
// grid, plus the least slope a float can hold, so that no hollow and no flat is left where water
// would stand.
//
// The filled elevation F is the unique solution of
//   F(c) = z(c)                                   on an outlet cell,
//   F(c) = max(z(c), next(min of F over the 8 neighbours of c))   on every other data cell,
// where next(v) is the float right above v (std::nextafter towards +infinity) and the outlet cells
// are the data cells on the grid's first or last row or column and those beside a cell without
// data. Cells without data (flagged, or NaN) are neither read nor changed.
//
// So every data cell that is not an outlet ends up strictly above one of its neighbours, and a path
// that never rises leads from it to the grid's edge or to a cell without data: pit correction
// finds an outlet for every flat, and routing leaves no water standing. Terrain in which every
// inner cell already has a lower neighbour comes back unchanged to the bit. Flats get a slope of
// one float step per cell towards their way out (drift: on a flat n cells long the far end rises
// by n steps, about n x 1e-5 m at 100 m elevation and n x 6e-5 m at 1000 m).
//
// Because the solution is unique, any way of computing it gives the same bits: the priority flood
// on the whole grid here, and the tile-by-tile fill of terrain/tiled_fill.h.
#include <cstdint>
#include <span>
#include <vector>

#include "raster/grid.h"
#include "raster/project_state.h"
#include "raster/status.h"

namespace hilvan {

// Fills the data cells of `dem` (rows and columns as allocated). `noData` is empty or holds
// rows*cols flags row by row (1 = no data); NaN elevations count as no data too. The border ring
// of the grid is left as it was. Throws Error when `noData` has another size; throws Cancelled
// once `cancel` is requested.
void FillDepressions(Rraster& dem, std::span<const std::uint8_t> noData,
                     const CancelFlag& cancel = CancelFlag::Never());

// Fills the DEM of a state (s.Dem with s.DemNoData) and copies the new edge cells into the border
// ring. Run it before the nodata rule gives the cells without data their elevations, so that the
// terrain continues flat from the filled cells.
void FillDepressions(ProjectState& s, const CancelFlag& cancel = CancelFlag::Never());

namespace fill_detail {

// What a cell of a flooded window is. The window has a one-cell ring around it: rows+2 rows of
// cols+2 cells, row by row; the ring cells are kOutside, kNoData, kSource or kUnknown, the window's
// own cells kOpen (data) or kNoData.
enum FillCell : std::uint8_t {
  kOpen = 0,     // data, not yet reached
  kReached = 1,  // data, its filled elevation set
  kNoData = 2,   // no data: an outlet for its neighbours
  kOutside = 3,  // beyond the grid: an outlet for its neighbours
  kSource = 4,   // a ring cell of another window whose filled elevation is known (in f)
  kUnknown = 5,  // a ring cell of another window whose filled elevation is not known yet
  kRingSource = 6,  // a kSource ring cell once a flood has taken it in
};

// Fills the window's data cells: f holds their elevations and, for kSource ring cells, the filled
// elevations. On return every window cell that an outlet or a source reaches is kReached and holds
// the least filled elevation they give; cells reached by neither stay kOpen with their elevation.
// `flat`: no float step is added, so that filled hollows end level with their spill point (the plain
// fill, to measure how far the steps drift).
void FloodWindow(std::int32_t rows, std::int32_t cols, float* f, std::uint8_t* kind, const CancelFlag& cancel,
                 bool flat = false);

// A window flooded before, whose ring cells `lowered` (indices into the ring, with their new filled
// elevations, each below what the cell held) came down since: lowers the window's cells that now
// drain lower, and only those. `z` holds the window's elevations in the same layout as f. The result
// is what FloodWindow would give with the new ring.
struct RingValue {
  std::uint32_t cell;
  float value;
};
void UpdateWindow(std::int32_t rows, std::int32_t cols, float* f, std::uint8_t* kind, const float* z,
                  const std::vector<RingValue>& lowered, const CancelFlag& cancel);

// FillDepressions on a grid, with or without the float steps (see FloodWindow).
void FillGrid(Rraster& dem, std::span<const std::uint8_t> noData, const CancelFlag& cancel, bool flat);

}  // namespace fill_detail

}  // namespace hilvan
