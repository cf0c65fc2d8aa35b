#pragma once
// The one record of the raster that is loaded: its size, cell size, georeference and the grids
// of the run. Every grid operation works on the Rows and Cols held here at the time of the call.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raster/grid.h"

namespace hilvan {

// All data cells by ascending elevation, as parallel row and column arrays used from index 1
// (index 0 is never used).
struct CellOrder {
  std::vector<std::int16_t> row;
  std::vector<std::int16_t> col;
  void Release() {
    std::vector<std::int16_t>().swap(row);
    std::vector<std::int16_t>().swap(col);
  }
};

struct ProjectState {
  std::int32_t Rows = 0;
  std::int32_t Cols = 0;
  double Resolution = 0.0;  // cell size in map units, for both axes
  double MinX = 0.0;        // outer edges, not cell centres
  double MaxX = 0.0;
  double MinY = 0.0;
  double MaxY = 0.0;
  Rraster Dem;
  Graster Parcels;
  Rraster Slope;
  Rraster Aspect;
  CellOrder Order;
  // Cells of the DEM that hold no data: empty when there is none, else Rows*Cols flags row by row
  // (1 = no data). Set by the GDAL reader; the native formats have no such cells.
  std::vector<std::uint8_t> DemNoData;
  // The DEM's nodata value as its file gives it, kept even when no cell holds it.
  std::optional<double> NoDataValue;
  // The coordinate system as WKT (the DEM's, else the parcel map's); empty when unknown.
  std::string CoordinateSystem;

  // Releases every grid and the cell order (what closing the main window does).
  void ReleaseGrids();
  // Forgets the nodata cells, the nodata value and the coordinate system.
  void ClearDemMetadata();
};

// The georeference the writers put into a header; taken from a ProjectState.
struct Georeference {
  double Resolution = 0.0;
  double MinX = 0.0;
  double MaxX = 0.0;
  double MinY = 0.0;
  double MaxY = 0.0;
  // Defaulted so that the georeference can still be written as its five numbers.
  std::string CoordinateSystem = {};
  std::optional<double> NoData = {};
  // The cells to write as nodata (rows*cols flags, row by row), or empty. A view: it must not
  // outlive the state it was taken from.
  std::span<const std::uint8_t> NoDataCells = {};
  static Georeference Of(const ProjectState& s) {
    return {s.Resolution, s.MinX, s.MaxX, s.MinY, s.MaxY, s.CoordinateSystem, s.NoDataValue, s.DemNoData};
  }
};

void AllocRraster(const ProjectState& s, Rraster& g);
void FreeRraster(Rraster& g);
void AllocGraster(const ProjectState& s, Graster& g);
void FreeGraster(Graster& g);
// Copies the nearest data cell into every cell of the border ring.
void FillBorder(const ProjectState& s, Rraster& g);
// Sets the border ring to 0.
void ZeroBorder(const ProjectState& s, Graster& g);
// Set the data cells to 0; the border ring is left as it is.
void ClearRraster(const ProjectState& s, Rraster& g);
void ClearGraster(const ProjectState& s, Graster& g);

}  // namespace hilvan
