#pragma once
// Rasters of the formats the program does not write natively (GeoTIFF first of all), read and
// written through GDAL. Native files keep their own readers and writers; these take everything
// else a GIS hands over.
#include <cstdint>
#include <filesystem>
#include <string>

#include "raster/project_state.h"

namespace hilvan {

// A single-band raster GDAL opens, read as the DEM. Sets Rows, Cols, Resolution and the edges
// from the geotransform (square, unrotated cells; a clear Rejection otherwise), and
// state.DemNoData / state.NoDataValue / state.CoordinateSystem. Returns the chosen path.
std::string LoadGdalDem(const std::filesystem::path& chosen, ProjectState& state, Rraster& grid);

// A single-band integer-valued raster read as the parcel map: nodata cells become parcel 0.
// Sets Rows, Cols and the edges (never Resolution), and the coordinate system when the DEM had
// none. Returns the data file's name without its folder.
std::string LoadGdalParcels(const std::filesystem::path& chosen, ProjectState& state, Graster& grid);

// Throws Error for a DEM and a parcel map whose headers give different sizes, before either is
// read. Headers that cannot be read are left to the readers, which report them.
void CheckRunInputSizes(const std::filesystem::path& dem, const std::filesystem::path& parcels);

// GeoTIFF: float32, tiled, compressed, with the georeference's coordinate system and nodata
// value. A name without extension gets ".tif".
void WriteGeoTiff(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                  const Georeference& geo);

}  // namespace hilvan
