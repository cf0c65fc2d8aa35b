#pragma once
// DEM cells without data lie outside the study area: they belong to no parcel (so they may receive
// flow but pass none on and get no LS), the terrain continues flat into them from the lowest
// neighbouring data, and the result holds nodata there.
#include <limits>

#include "raster/project_state.h"

namespace hilvan {

// The elevation a nodata cell takes: that of the lowest of its eight neighbours for which
// elevation(dr, dc, z) holds, which sets z for the neighbour dr rows and dc columns away and says
// whether it has an elevation (data, or one filled before); +inf when none has.
template <typename Elevation>
float LowestNeighbourElevation(Elevation&& elevation) {
  float lowest = std::numeric_limits<float>::infinity();
  for (int dr = -1; dr <= 1; ++dr) {
    for (int dc = -1; dc <= 1; ++dc) {
      float z;
      if ((dr != 0 || dc != 0) && elevation(dr, dc, z) && z < lowest) lowest = z;
    }
  }
  return lowest;
}

// Gives every nodata cell of the DEM parcel 0 and the elevation of its lowest neighbour with data;
// cells with no such neighbour take the lowest of their neighbours filled in the ring before, ring
// by ring outward from the data. Nothing happens when the DEM has no nodata cell. Throws Error
// "The DEM holds no data" when no cell has data.
void ApplyNoDataRule(ProjectState& s);

// Flags every NaN elevation of the DEM as nodata (the stable order's reading of NaN: outside the
// study area, as a GIS means it).
void MarkNaNAsNoData(ProjectState& s);

// Puts the nodata value into the nodata cells of a result grid.
void MarkNoDataCells(const ProjectState& s, Rraster& result);

}  // namespace hilvan
