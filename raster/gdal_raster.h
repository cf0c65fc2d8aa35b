#pragma once
// Rasters of the formats the program does not write natively (GeoTIFF first of all), read and
// written through GDAL. Native files keep their own readers and writers; these take everything
// else a GIS hands over.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// A raster GDAL reads, sampled for a picture of rows x cols pixels: the whole extent read into a
// grid of that size (from an overview where the file has one), so that a picture of a huge raster
// costs the memory of the picture, not of the raster. Sets Rows and Cols to the picture's size, the
// nodata cells and the coordinate system; false, with nothing read, when the raster has no more
// cells than the picture has pixels (then it is read whole as usual).
bool LoadGdalSample(const std::filesystem::path& chosen, std::int32_t rows, std::int32_t cols, ProjectState& state,
                    Rraster& grid);

// The rows and columns of a raster GDAL opens, without reading a cell.
std::pair<std::int32_t, std::int32_t> GdalRasterSize(const std::filesystem::path& chosen);

// The files GDAL would open to read `chosen` (itself and, for a mosaic such as a VRT, its sources),
// without reading a cell; empty when GDAL cannot open it (its reader then says why).
std::vector<std::filesystem::path> GdalFilesOf(const std::filesystem::path& chosen);

// True when the coordinate system (WKT) is geographic: cells in degrees, not in map units.
bool IsGeographic(const std::string& wkt);

// Refuses (Rejection) a DEM in a geographic coordinate system (WKT): its cells are degrees, and
// slopes against heights in metres would be meaningless.
void RefuseGeographicDem(const std::string& coordinateSystem, const std::string& file);

// GeoTIFF: float32, tiled, compressed, with the georeference's coordinate system and nodata
// value. A name without extension gets ".tif".
void WriteGeoTiff(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                  const Georeference& geo);

}  // namespace hilvan
