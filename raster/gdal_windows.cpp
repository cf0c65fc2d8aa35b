#include "raster/gdal_windows.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/formats.h"
#include "raster/gdal_support.h"
#include "raster/input_checks.h"
#include "raster/readers.h"
#include "raster/writers.h"

namespace hilvan {

namespace fs = std::filesystem;
using namespace gdal;

void LimitGdalCache(std::uint64_t bytes) {
  RegisterDrivers();
  GDALSetCacheMax64(static_cast<GIntBig>(std::min<std::uint64_t>(bytes, std::uint64_t{1} << 62)));
}

// A raster file and a handle on it for each thread that reads at the moment: a GDAL handle serves
// one thread at a time, and a handle of its own lets each thread decompress in parallel.
class GdalInputs::Raster {
 public:
  explicit Raster(fs::path file) : file_(std::move(file)) {
    Source first = Open(file_);
    rows_ = first.rows;
    cols_ = first.cols;
    flipRows_ = first.flipRows;
    flipCols_ = first.flipCols;
    nodata_ = first.nodata;
    type_ = GDALGetRasterDataType(first.band);
    idle_.push_back(std::move(first));
  }

  const fs::path& File() const { return file_; }
  // The opened file's header; valid until the first read, which may take its handle.
  const Source& Header() const { return idle_.front(); }
  const std::optional<double>& NoData() const { return nodata_; }

  GDALDataType Type() const { return type_; }

  // The cells of a window inside the raster, north to south and west to east whatever the file's
  // order, converted by GDAL to T (double, float or int16).
  template <typename T>
  void Read(const Window& w, T* out) {
    CheckInside(w, rows_, cols_);
    if (w.size() == 0) return;
    Source s = Take();
    struct GiveBack {
      Raster& raster;
      Source& source;
      ~GiveBack() { raster.Return(std::move(source)); }
    } giveBack{*this, s};
    // The window lies inside the raster, whose sides GDAL holds as int.
    const int x = static_cast<int>(flipCols_ ? cols_ - (w.col + w.cols) : w.col);
    const int y = static_cast<int>(flipRows_ ? rows_ - (w.row + w.rows) : w.row);
    constexpr GDALDataType as = std::is_same_v<T, double> ? GDT_Float64 : std::is_same_v<T, float> ? GDT_Float32 : GDT_Int16;
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::int16_t>);
    QuietErrors quiet;
    if (GDALRasterIO(s.band, GF_Read, x, y, w.cols, w.rows, out, w.cols, w.rows, as, 0, 0) != CE_None)
      throw Error(MessageNamingFile(LastMessage("Read error"), file_));
    const std::size_t width = static_cast<std::size_t>(w.cols);
    if (flipRows_) {
      for (std::size_t top = 0, bottom = static_cast<std::size_t>(w.rows) - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(out + top * width, out + (top + 1) * width, out + bottom * width);
    }
    if (flipCols_) {
      for (std::size_t r = 0; r < static_cast<std::size_t>(w.rows); ++r)
        std::reverse(out + r * width, out + (r + 1) * width);
    }
  }
  void Read(const Window& w, std::vector<double>& values) {
    values.resize(w.size());
    Read(w, values.data());
  }

 private:
  Source Take() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (!idle_.empty()) {
        Source s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return Open(file_);
  }
  void Return(Source&& s) {
    const std::lock_guard<std::mutex> guard(mutex_);
    idle_.push_back(std::move(s));
  }

  fs::path file_;
  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
  bool flipRows_ = false;
  bool flipCols_ = false;
  std::optional<double> nodata_;
  GDALDataType type_ = GDT_Unknown;
  std::mutex mutex_;
  std::vector<Source> idle_;
};

namespace {

GridPlacement PlacementOf(const Source& s) {
  return {.minX = s.minX,
          .maxX = s.maxX,
          .minY = s.minY,
          .maxY = s.maxY,
          .cellSize = s.resolution,
          .coordinateSystem = s.coordinateSystem};
}

// Whether every value a band of this type holds is a parcel number the grid keeps as it is.
bool HoldsOnlyGridIntegers(GDALDataType type) { return type == GDT_Byte || type == GDT_Int16; }

// Whether a float holds every value of a band of this type exactly.
bool FloatHoldsEvery(GDALDataType type) {
  return type == GDT_Byte || type == GDT_Int16 || type == GDT_UInt16 || type == GDT_Float32;
}

// Calls take(band, offset) for bands of whole rows of the window, top to bottom, `offset` the index of
// the band's first cell in the window: a read converts through a buffer of doubles, kept to a few
// megabytes whatever the size of the window.
template <typename Take>
void ForEachBand(const Window& w, Take take) {
  constexpr std::int64_t kBandCells = std::int64_t{1} << 20;
  const std::int64_t bandRows = std::max<std::int64_t>(1, kBandCells / std::max<std::int32_t>(w.cols, 1));
  for (std::int64_t r = 0; r < w.rows; r += bandRows) {
    const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(bandRows, w.rows - r));
    take(Window{w.row + r, w.col, rows, w.cols}, static_cast<std::size_t>(r) * static_cast<std::size_t>(w.cols));
  }
}

}  // namespace

GdalInputs::GdalInputs(const fs::path& dem, const fs::path& parcels, std::uint64_t cacheBytes) {
  LimitGdalCache(cacheBytes);
  dem_ = std::make_unique<Raster>(dem);
  parcels_ = std::make_unique<Raster>(parcels);
  const Source& d = dem_->Header();
  const Source& p = parcels_->Header();
  CheckSameSize(d.rows, d.cols, p.rows, p.cols, parcels);
  rows_ = d.rows;
  cols_ = d.cols;
  CheckCellArea(d.resolution, rows_, cols_, dem);
  const bool georeferenced = CheckParcelPlacement(PlacementOf(d), PlacementOf(p), rows_, cols_, parcels);

  georef_.Resolution = d.resolution;
  // As in a run on the whole grid: without a coordinate system the parcel map's edges are the result's.
  const Source& edges = georeferenced ? d : p;
  georef_.MinX = edges.minX;
  georef_.MaxX = edges.maxX;
  georef_.MinY = edges.minY;
  georef_.MaxY = edges.maxY;
  georef_.CoordinateSystem = d.coordinateSystem.empty() ? p.coordinateSystem : d.coordinateSystem;
  georef_.NoData = d.nodata;

  if (HoldsOnlyGridIntegers(parcels_->Type())) return;
  // Other numbers may need renumbering, which takes all of them: one pass over the map.
  ParcelNumbers numbers;
  std::vector<double> values;
  ForEachBand(Window{0, 0, static_cast<std::int32_t>(rows_), static_cast<std::int32_t>(cols_)}, [&](const Window& band, std::size_t) {
    parcels_->Read(band, values);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = values[i];
      if (IsNoData(v, parcels_->NoData())) continue;
      const auto r = static_cast<std::int64_t>(i) / cols_;
      CheckParcelNumber(v, band.row + r + 1, static_cast<std::int64_t>(i) - r * cols_ + 1, parcels);
      numbers.Add(v);
    }
  });
  if (numbers.NeedsRenumbering()) renumbering_ = RenumberingOf(numbers, parcels);
}

GdalInputs::GdalInputs(const fs::path& dem, std::uint64_t cacheBytes) {
  LimitGdalCache(cacheBytes);
  dem_ = std::make_unique<Raster>(dem);
  const Source& d = dem_->Header();
  rows_ = d.rows;
  cols_ = d.cols;
  CheckCellArea(d.resolution, rows_, cols_, dem);
  georef_.Resolution = d.resolution;
  georef_.MinX = d.minX;
  georef_.MaxX = d.maxX;
  georef_.MinY = d.minY;
  georef_.MaxY = d.maxY;
  georef_.CoordinateSystem = d.coordinateSystem;
  georef_.NoData = d.nodata;
}

GdalInputs::~GdalInputs() = default;

std::string GdalInputs::DemFile() const { return std::filesystem::path(dem_->File()).string(); }

void GdalInputs::ReadDem(const Window& w, float* z, std::uint8_t* noData) {
  CheckInside(w, rows_, cols_);
  const auto& nodata = dem_->NoData();
  // Cell i of the window holds v, as a float z[i].
  auto flag = [&](std::size_t i, double v) {
    const bool none = IsNoData(v, nodata);
    noData[i] = none ? 1 : 0;
    if (!none && std::isinf(z[i])) {
      const auto r = static_cast<std::int64_t>(i / static_cast<std::size_t>(w.cols));
      RefuseInfiniteElevation(w.row + r + 1, w.col + static_cast<std::int64_t>(i) - r * w.cols + 1, dem_->File());
    }
  };
  if (FloatHoldsEvery(dem_->Type())) {
    // Straight into the window, and back to double exactly for the nodata test.
    dem_->Read(w, z);
    for (std::size_t i = 0; i < w.size(); ++i) flag(i, static_cast<double>(z[i]));
    return;
  }
  thread_local std::vector<double> values;
  ForEachBand(w, [&](const Window& band, std::size_t offset) {
    dem_->Read(band, values);
    for (std::size_t i = 0; i < values.size(); ++i) {
      z[offset + i] = static_cast<float>(values[i]);
      flag(offset + i, values[i]);
    }
  });
}

void GdalInputs::ReadParcels(const Window& w, std::int16_t* parcel) {
  CheckInside(w, rows_, cols_);
  if (!parcels_) {
    std::fill(parcel, parcel + w.size(), std::int16_t{0});
    return;
  }
  const auto& nodata = parcels_->NoData();
  if (HoldsOnlyGridIntegers(parcels_->Type())) {
    parcels_->Read(w, parcel);
    if (nodata)
      for (std::size_t i = 0; i < w.size(); ++i) parcel[i] = ParcelOf(parcel[i], nodata, nullptr);
    return;
  }
  thread_local std::vector<double> values;
  const std::vector<double>* distinct = renumbering_ ? &*renumbering_ : nullptr;
  ForEachBand(w, [&](const Window& band, std::size_t offset) {
    parcels_->Read(band, values);
    for (std::size_t i = 0; i < values.size(); ++i) parcel[offset + i] = ParcelOf(values[i], nodata, distinct);
  });
}

// ---------------------------------------------------------------------------------------------

// A GeoTIFF written in blocks of 256 x 256 cells. Windows are gathered into the blocks they fall in,
// and a block goes to the library once all its cells have come, so that each block is compressed
// and written once whatever the order of the windows.
class TiledGeoTiff {
 public:
  static constexpr int kBlock = 256;

  TiledGeoTiff(const fs::path& file, std::int64_t rows, std::int64_t cols, const Georeference& geo,
               GDALDataType type)
      : name_(DataFileName(RasterFormat::GeoTiff, file)),
        lock_(name_),
        pending_(name_),
        rows_(rows),
        cols_(cols),
        cellBytes_(static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type))),
        type_(type) {
    if (rows < 1 || cols < 1 || rows > INT32_MAX || cols > INT32_MAX)
      throw Error("Cannot write a GeoTIFF file of " + std::to_string(rows) + " rows and " + std::to_string(cols) +
                  " columns: " + name_.string());
    blocksAcross_ = (cols + kBlock - 1) / kBlock;
    RegisterDrivers();
    QuietErrors quiet;
    const NoSideFiles noSideFiles;
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (!driver) Fail("The GeoTIFF writer is not available");
    const char* creatable = GDALGetMetadataItem(driver, GDAL_DMD_CREATIONOPTIONLIST, nullptr);
    const bool zstd = creatable && std::strstr(creatable, "ZSTD");
    const char* options[] = {"TILED=YES",
                             "BLOCKXSIZE=256",
                             "BLOCKYSIZE=256",
                             zstd ? "COMPRESS=ZSTD" : "COMPRESS=DEFLATE",
                             type == GDT_Float32 ? "PREDICTOR=3" : "PREDICTOR=2",
                             "BIGTIFF=IF_SAFER",
                             CompressThreads().c_str(),
                             zstd ? "ZSTD_LEVEL=3" : nullptr,
                             nullptr};
    errno = 0;
    ds_.reset(GDALCreate(driver, pending_.LibraryName().c_str(), static_cast<int>(cols), static_cast<int>(rows), 1,
                         type, const_cast<char**>(options)));
    if (!ds_) Fail("Cannot create the file");
    double gt[6] = {geo.MinX, geo.Resolution, 0, geo.MaxY, 0, -geo.Resolution};
    if (GDALSetGeoTransform(ds_.get(), gt) != CE_None) Fail("Cannot write the georeference");
    if (!geo.CoordinateSystem.empty() && GDALSetProjection(ds_.get(), geo.CoordinateSystem.c_str()) != CE_None)
      Fail("Cannot write the coordinate system");
    band_ = GDALGetRasterBand(ds_.get(), 1);
    if (type == GDT_Float32 && geo.NoData &&
        GDALSetRasterNoDataValue(band_, NoDataCells::SingleOf(geo.NoData)) != CE_None)
      Fail("Cannot write the nodata value");
  }

  ~TiledGeoTiff() {
    // The temporary goes; what the library still holds for it need not reach the disk in one piece.
    QuietErrors quiet;
    const NoSideFiles noSideFiles;
    ds_.reset();
  }
  TiledGeoTiff(const TiledGeoTiff&) = delete;
  TiledGeoTiff& operator=(const TiledGeoTiff&) = delete;

  void Write(const Window& w, const void* values) {
    CheckInside(w, rows_, cols_);
    const auto* in = static_cast<const std::byte*>(values);
    const std::lock_guard<std::mutex> guard(mutex_);
    if (!ds_) throw Error("The GeoTIFF file is already complete: " + name_.string());
    QuietErrors quiet;
    for (std::int64_t by = w.row / kBlock; by * kBlock < w.row + w.rows; ++by) {
      for (std::int64_t bx = w.col / kBlock; bx * kBlock < w.col + w.cols; ++bx) {
        const std::int64_t r0 = std::max(w.row, by * kBlock), r1 = std::min(w.row + w.rows, (by + 1) * kBlock);
        const std::int64_t c0 = std::max(w.col, bx * kBlock), c1 = std::min(w.col + w.cols, (bx + 1) * kBlock);
        Block& block = BlockAt(by, bx);
        const std::size_t run = static_cast<std::size_t>(c1 - c0) * cellBytes_;
        for (std::int64_t r = r0; r < r1; ++r) {
          const std::size_t from = static_cast<std::size_t>((r - w.row) * w.cols + (c0 - w.col)) * cellBytes_;
          const std::size_t to = static_cast<std::size_t>((r - by * kBlock) * kBlock + (c0 - bx * kBlock)) * cellBytes_;
          std::memcpy(block.cells.data() + to, in + from, run);
        }
        block.filled += (r1 - r0) * (c1 - c0);
        if (block.filled >= block.cellsInside) Flush(by, bx);
      }
    }
  }

  void Commit() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (!ds_) throw Error("The GeoTIFF file is already complete: " + name_.string());
    if (!blocks_.empty())
      throw Error("Not every cell of " + name_.string() + " was written; the file is left as it was");
    {
      QuietErrors quiet;
      const NoSideFiles noSideFiles;
      errno = 0;
      GDALFlushCache(ds_.get());
      ds_.reset();
      if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) Fail("Write error");
    }
    pending_.Commit();
  }

 private:
  struct Block {
    std::vector<std::byte> cells;
    std::int64_t filled = 0;
    std::int64_t cellsInside = 0;
  };

  [[noreturn]] void Fail(const char* otherwise) const { ThrowWriteFailure(name_, otherwise); }

  Block& BlockAt(std::int64_t by, std::int64_t bx) {
    const auto [it, fresh] = blocks_.try_emplace(by * blocksAcross_ + bx);
    if (fresh) {
      it->second.cells.resize(static_cast<std::size_t>(kBlock) * kBlock * cellBytes_);
      it->second.cellsInside = (std::min(rows_, (by + 1) * kBlock) - by * kBlock) *
                               (std::min(cols_, (bx + 1) * kBlock) - bx * kBlock);
    }
    return it->second;
  }

  void Flush(std::int64_t by, std::int64_t bx) {
    const auto it = blocks_.find(by * blocksAcross_ + bx);
    const int rows = static_cast<int>(std::min<std::int64_t>(kBlock, rows_ - by * kBlock));
    const int cols = static_cast<int>(std::min<std::int64_t>(kBlock, cols_ - bx * kBlock));
    errno = 0;
    if (GDALRasterIO(band_, GF_Write, static_cast<int>(bx * kBlock), static_cast<int>(by * kBlock), cols, rows,
                     it->second.cells.data(), cols, rows, type_, 0,
                     static_cast<GSpacing>(kBlock) * static_cast<GSpacing>(cellBytes_)) != CE_None)
      Fail("Write error");
    blocks_.erase(it);
  }

  fs::path name_;
  OutputLock lock_;
  PendingFile pending_;
  Dataset ds_;  // closed before the temporary file goes
  GDALRasterBandH band_ = nullptr;
  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
  std::int64_t blocksAcross_ = 0;
  std::size_t cellBytes_ = 0;
  GDALDataType type_ = GDT_Unknown;
  std::mutex mutex_;
  std::unordered_map<std::int64_t, Block> blocks_;  // blocks some of whose cells have come
};

GeoTiffOutput::GeoTiffOutput(const fs::path& file, std::int64_t rows, std::int64_t cols, const Georeference& geo)
    : file_(std::make_unique<TiledGeoTiff>(file, rows, cols, geo, GDT_Float32)) {}
GeoTiffOutput::~GeoTiffOutput() = default;
void GeoTiffOutput::Write(const Window& w, const float* values) { file_->Write(w, values); }
void GeoTiffOutput::Commit() { file_->Commit(); }

GeoTiffParcelOutput::GeoTiffParcelOutput(const fs::path& file, std::int64_t rows, std::int64_t cols,
                                         const Georeference& geo)
    : file_(std::make_unique<TiledGeoTiff>(file, rows, cols, geo, GDT_Int16)) {}
GeoTiffParcelOutput::~GeoTiffParcelOutput() = default;
void GeoTiffParcelOutput::Write(const Window& w, const std::int16_t* values) { file_->Write(w, values); }
void GeoTiffParcelOutput::Commit() { file_->Commit(); }

}  // namespace hilvan
