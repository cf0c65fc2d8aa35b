#pragma once
// GDAL as another program uses it: coordinate systems by EPSG code, rasters made as a GIS makes
// them, and our files read back. Free of any test framework so that the command-line, library and
// desktop tests share it: failures come back as texts for the caller's own checks.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace hilvan::testing {

using GeoTransform = std::array<double, 6>;

// The WKT of an EPSG coordinate system; empty for 0 (none) and for a code GDAL does not know.
inline std::string WktOfEpsg(int epsg) {
  if (epsg == 0) return {};
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  char* wkt = nullptr;
  std::string text;
  if (OSRImportFromEPSG(srs, epsg) == OGRERR_NONE && OSRExportToWkt(srs, &wkt) == OGRERR_NONE && wkt) text = wkt;
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  return text;
}

// Whether two WKT texts name the same coordinate system, however each spells it.
inline bool SameCoordinateSystem(const std::string& a, const std::string& b) {
  OGRSpatialReferenceH sa = OSRNewSpatialReference(a.c_str());
  OGRSpatialReferenceH sb = OSRNewSpatialReference(b.c_str());
  const bool same = sa && sb && OSRIsSame(sa, sb);
  OSRDestroySpatialReference(sa);
  OSRDestroySpatialReference(sb);
  return same;
}

// A raster for GDAL to make.
struct GdalRasterLayout {
  int rows = 0;
  int cols = 0;
  GDALDataType type = GDT_Float32;
  int bands = 1;
  GeoTransform geotransform{};
  std::string wkt{};  // empty: no coordinate system
  std::optional<double> nodata{};
  const char* driver = "GTiff";
};

// A single-band GeoTIFF of rows x cols cells of 10 map units whose cells were never written: a few
// hundred bytes on disk that GDAL reads as rows x cols zeros.
inline std::string MakeSparseGeoTiff(const std::filesystem::path& path, int rows, int cols, GDALDataType type) {
  GDALAllRegister();
  const char* options[] = {"TILED=YES", "SPARSE_OK=TRUE", "COMPRESS=DEFLATE", "BIGTIFF=YES", nullptr};
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), cols, rows, 1, type, const_cast<char**>(options));
  if (!ds) return "cannot create " + path.string() + ": " + CPLGetLastErrorMsg();
  double gt[6] = {0, 10, 0, 10.0 * rows, 0, -10};
  const bool placed = GDALSetGeoTransform(ds, gt) == CE_None;
  GDALClose(ds);
  return placed ? "" : "cannot set the geotransform";
}

// Makes `path` with every band holding `values`, rows*cols of them row by row as the file holds
// them. Empty when all went well, else what failed.
inline std::string MakeWithGdal(const std::filesystem::path& path, const GdalRasterLayout& layout,
                                const std::vector<double>& values) {
  if (values.size() != static_cast<std::size_t>(layout.rows) * static_cast<std::size_t>(layout.cols))
    return "values for " + std::to_string(values.size()) + " cells, not " + std::to_string(layout.rows) + " x " +
           std::to_string(layout.cols);
  GDALAllRegister();
  GDALDriverH driver = GDALGetDriverByName(layout.driver);
  if (!driver) return std::string("no GDAL driver ") + layout.driver;
  GDALDatasetH ds = GDALCreate(driver, path.c_str(), layout.cols, layout.rows, layout.bands, layout.type, nullptr);
  if (!ds) return "cannot create " + path.string() + ": " + CPLGetLastErrorMsg();
  std::string error;
  GeoTransform gt = layout.geotransform;
  if (GDALSetGeoTransform(ds, gt.data()) != CE_None) error = "cannot set the geotransform";
  if (error.empty() && !layout.wkt.empty() && GDALSetProjection(ds, layout.wkt.c_str()) != CE_None)
    error = "cannot set the coordinate system";
  std::vector<double> buffer = values;  // GDAL takes a writable buffer even to write from
  for (int b = 1; error.empty() && b <= layout.bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    if (layout.nodata) GDALSetRasterNoDataValue(band, *layout.nodata);
    if (GDALRasterIO(band, GF_Write, 0, 0, layout.cols, layout.rows, buffer.data(), layout.cols, layout.rows, GDT_Float64, 0,
                     0) != CE_None)
      error = "cannot write band " + std::to_string(b);
  }
  if (!error.empty()) error += " of " + path.string() + ": " + CPLGetLastErrorMsg();
  GDALClose(ds);
  return error;
}

// What GDAL reads from a file: its shape, georeference and layout, and the first band's cells as
// `T` (float or double), row by row from the file's first row.
template <typename T>
struct GdalRaster {
  std::string error;  // empty when the file was opened and read
  int rows = 0;
  int cols = 0;
  int bands = 0;
  GDALDataType type = GDT_Unknown;  // of the first band
  GeoTransform geotransform{};
  std::string wkt;
  std::optional<double> nodata;
  std::vector<T> values;
  std::string compression;
  int blockX = 0;
  int blockY = 0;
  // The cell in row r, column c, both counted from 1.
  T at(int r, int c) const {
    return values[static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c - 1)];
  }
};

template <typename T>
GdalRaster<T> ReadWithGdal(const std::filesystem::path& path) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  GdalRaster<T> r;
  GDALAllRegister();
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  if (!ds) {
    r.error = "cannot open " + path.string() + ": " + CPLGetLastErrorMsg();
    return r;
  }
  r.rows = GDALGetRasterYSize(ds);
  r.cols = GDALGetRasterXSize(ds);
  r.bands = GDALGetRasterCount(ds);
  GDALGetGeoTransform(ds, r.geotransform.data());
  if (const char* w = GDALGetProjectionRef(ds)) r.wkt = w;
  if (const char* c = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE")) r.compression = c;
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  r.type = GDALGetRasterDataType(band);
  GDALGetBlockSize(band, &r.blockX, &r.blockY);
  int has = 0;
  const double nodata = GDALGetRasterNoDataValue(band, &has);
  if (has) r.nodata = nodata;
  r.values.resize(static_cast<std::size_t>(r.rows) * static_cast<std::size_t>(r.cols));
  const GDALDataType as = std::is_same_v<T, float> ? GDT_Float32 : GDT_Float64;
  if (GDALRasterIO(band, GF_Read, 0, 0, r.cols, r.rows, r.values.data(), r.cols, r.rows, as, 0, 0) != CE_None)
    r.error = "cannot read " + path.string() + ": " + CPLGetLastErrorMsg();
  GDALClose(ds);
  return r;
}

}  // namespace hilvan::testing
