#pragma once
// Cells by ascending elevation: a middle-pivot Hoare quicksort whose order of equal elevations
// is part of the results, since routing handles cells one at a time.
#include <cstdint>

#include "raster/project_state.h"
#include "raster/status.h"

namespace hilvan {

// Fills s.Order with all data cells of `grid` by ascending value (indices 1..Rows*Cols).
// Throws Error("Range check error") when Rows or Cols exceed 32767, Cancelled once `cancel` is
// requested (heard between large ranges of the sort).
void SortCells(ProjectState& s, const Rraster& grid, const CancelFlag& cancel = CancelFlag::Never());

// Sorts keys[lo..hi] ascending, moving row[] and col[] along with each key.
void QuickSortCells(float* keys, std::int16_t* row, std::int16_t* col, std::int64_t lo, std::int64_t hi);

}  // namespace hilvan
