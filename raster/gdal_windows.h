#pragma once
// Rasters read and written through GDAL a window at a time: the inputs of a run on a grid that need
// not fit in memory (GeoTIFF, a VRT mosaic of many files, any single-band raster GDAL opens), and its
// output as a tiled, compressed GeoTIFF.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "raster/windows.h"

namespace hilvan {

// GDAL keeps recently read blocks of every open raster in one cache, by default a twentieth of the
// machine's memory. Windows are read about once each (a tile's halo touches its neighbours' blocks
// once more), so a small cache serves as well and keeps a run within its budget.
constexpr std::uint64_t kGdalCacheBytes = std::uint64_t{64} << 20;

// Sets the size of GDAL's block cache for the whole process.
void LimitGdalCache(std::uint64_t bytes);

// The DEM and parcel map of a run, opened without reading their cells. Reads may come from several
// threads at once.
class GdalInputs final : public InputRasters {
 public:
  // Refuses, with the messages of a run on the whole grid, rasters GDAL cannot open or that are not
  // single-band, georeferenced, north-up with square cells of a finite positive size, a parcel map
  // of another size or off the DEM's grid, and a parcel map holding numbers that are not whole or
  // more parcels than the grid's integers hold (a parcel map of other than 8- or 16-bit integers is
  // read through once to find out). Sets GDAL's block cache to `cacheBytes`.
  GdalInputs(const std::filesystem::path& dem, const std::filesystem::path& parcels,
             std::uint64_t cacheBytes = kGdalCacheBytes);
  // A DEM alone, for work that needs no parcel map (filling): every cell reads as parcel 0.
  explicit GdalInputs(const std::filesystem::path& dem, std::uint64_t cacheBytes = kGdalCacheBytes);
  ~GdalInputs() override;
  GdalInputs(const GdalInputs&) = delete;
  GdalInputs& operator=(const GdalInputs&) = delete;

  std::int64_t Rows() const override { return rows_; }
  std::int64_t Cols() const override { return cols_; }
  double Resolution() const override { return georef_.Resolution; }
  Georeference Georef() const override { return georef_; }
  std::string DemFile() const override;
  // Throws Rejection naming the row and column (from 1) of an infinite elevation in the window.
  void ReadDem(const Window& w, float* z, std::uint8_t* noData) override;
  void ReadParcels(const Window& w, std::int16_t* parcel) override;

 private:
  class Raster;  // one of the files with the handles open on it
  std::unique_ptr<Raster> dem_;
  std::unique_ptr<Raster> parcels_;
  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
  Georeference georef_;
  std::optional<std::vector<double>> renumbering_;  // the parcel numbers in rank order, when renumbered
};

class TiledGeoTiff;

// A float32 GeoTIFF in 256 x 256 blocks, compressed, BigTIFF when it may pass 4 GB, with the
// georeference's edges, cell size, coordinate system and nodata value. It is written under a hidden
// temporary name beside the target (a name without extension gets ".tif"), which Commit() syncs and
// renames over the target; destroyed before that, it leaves any earlier file as it was. Holds the
// target's output lock meanwhile. Write() may be called from several threads.
class GeoTiffOutput final : public OutputRaster {
 public:
  GeoTiffOutput(const std::filesystem::path& file, std::int64_t rows, std::int64_t cols, const Georeference& geo);
  ~GeoTiffOutput() override;
  void Write(const Window& w, const float* values) override;
  void Commit() override;

 private:
  std::unique_ptr<TiledGeoTiff> file_;
};

// The same for a parcel map: 16-bit integers, no nodata value (parcel 0 lies outside every parcel).
class GeoTiffParcelOutput {
 public:
  GeoTiffParcelOutput(const std::filesystem::path& file, std::int64_t rows, std::int64_t cols,
                      const Georeference& geo);
  ~GeoTiffParcelOutput();
  void Write(const Window& w, const std::int16_t* values);
  void Commit();

 private:
  std::unique_ptr<TiledGeoTiff> file_;
};

}  // namespace hilvan
