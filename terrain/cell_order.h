#pragma once
// Cells by ascending elevation: a middle-pivot Hoare quicksort whose order of equal elevations
// is part of the results, since routing handles cells one at a time.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/page_block.h"

namespace hilvan {

// Fills s.Order with all data cells of `grid` by ascending value (indices 1..Rows*Cols).
// Throws Error("Range check error") when Rows or Cols exceed 32767, Cancelled once `cancel` is
// requested (heard between large ranges of the sort).
void SortCells(ProjectState& s, const Rraster& grid, const CancelFlag& cancel = CancelFlag::Never());

// SortCells, handing its scratch memory (at least `keepBytes`, its pages written) to the caller
// instead of freeing it, for the next stage to fill.
detail::PageBlock SortCellsKeepingScratch(ProjectState& s, const Rraster& grid, std::size_t keepBytes,
                                          const CancelFlag& cancel = CancelFlag::Never());

// The key of a cell in the stable order: ascending by elevation, and among equal elevations by
// descending row-major position `pos`, so that routing from the end of the order handles the highest
// cell first and, among equal ones, the smaller row, then the smaller column. -0 counts as 0; NaN
// never reaches the stable order (it is nodata there).
inline std::uint64_t StableHeightKey(float z) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(z == 0.0f ? 0.0f : z);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Whether a cell of height za at row-major position pa is routed before one of height zb at pb.
inline bool RoutedBefore(float za, std::int64_t pa, float zb, std::int64_t pb) {
  return za > zb || (za == zb && pa < pb);
}

// Fills s.Order with all data cells of `grid` in the stable order (see StableHeightKey). Same limits
// and errors as SortCells.
void SortCellsStable(ProjectState& s, const Rraster& grid, const CancelFlag& cancel = CancelFlag::Never());

// Sorts keys[lo..hi] ascending, moving row[] and col[] along with each key.
void QuickSortCells(float* keys, std::int16_t* row, std::int16_t* col, std::int64_t lo, std::int64_t hi);

}  // namespace hilvan
