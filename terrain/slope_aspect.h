#pragma once
// Slope and aspect of every cell, and the order of cells by elevation.
#include <cstdint>

#include "raster/project_state.h"
#include "raster/status.h"

namespace hilvan {

// Slope (radians) from the four cardinal neighbours of a data cell.
double CellSlope(const ProjectState& s, std::int32_t row, std::int32_t col);
// Direction of descent, clockwise from north, radians in [0, 2 pi); 0 on a flat cell.
double CellAspect(const ProjectState& s, std::int32_t row, std::int32_t col);
// (Re)allocates Slope and Aspect and fills their data cells from Dem. Throws Cancelled between
// rows once `cancel` is requested.
void ComputeSlopeAspect(ProjectState& s, const CancelFlag& cancel = CancelFlag::Never());
// The same in two steps, with the same values: ComputeSlope (re)allocates both grids but fills
// only Slope, and ComputeAspect fills Aspect later. A run whose routing reads no aspect thereby
// holds no aspect cells in memory while it routes; an allocated grid takes memory only once written.
void ComputeSlope(ProjectState& s, const CancelFlag& cancel = CancelFlag::Never());
void ComputeAspect(ProjectState& s, const CancelFlag& cancel = CancelFlag::Never());

}  // namespace hilvan
