#pragma once
// What the GDAL readers and writers share: opening a single-band raster with its geometry checked,
// the library's messages turned into ours, and the rules for nodata and parcel numbers. Internal to
// the raster library.
#include <gdal.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raster/parcel_numbers.h"

namespace hilvan::gdal {

void RegisterDrivers();

// The creation option that lets GeoTIFF compress blocks on every core: on one thread writing a large
// output took longer than routing it.
const std::string& CompressThreads();

// The library's messages go into our exceptions, not onto standard error (for this thread).
class QuietErrors {
 public:
  QuietErrors();
  ~QuietErrors();
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
};

// While it lives, GDAL writes no side files (.aux.xml) on this thread: everything a written file
// needs fits in its own tags, and nothing is to appear beside a temporary name.
class NoSideFiles {
 public:
  NoSideFiles();
  ~NoSideFiles();
  NoSideFiles(const NoSideFiles&) = delete;
  NoSideFiles& operator=(const NoSideFiles&) = delete;
};

// The library's last message, or `otherwise` when it gave none.
std::string LastMessage(const std::string& otherwise);

struct DatasetCloser {
  void operator()(void* ds) const {
    if (ds) GDALClose(ds);
  }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// Shortest text of a number.
std::string Shortest(double v);

// An opened single-band raster with its geometry checked, rows to be stored north to south.
struct Source {
  Dataset ds;
  GDALRasterBandH band = nullptr;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  double resolution = 0;
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  bool flipRows = false;  // the file's first row is the southern one
  bool flipCols = false;  // the file's first column is the eastern one
  std::optional<double> nodata;
  std::string coordinateSystem;
};

// Throws Error / Rejection naming the file for a file that is missing, not a raster GDAL reads, not
// single-band, without georeference, rotated, or with cells that are not square.
Source Open(const std::filesystem::path& file);

bool IsNoData(double v, const std::optional<double>& nodata);

// Throws the one-line error of a failed write to `file`: a full disk said as such, else the
// library's message (or `otherwise`) naming the file.
[[noreturn]] void ThrowWriteFailure(const std::filesystem::path& file, const char* otherwise);

// Parcel numbers read as reals. Throws Error for a value that is not a whole number; `row` and
// `column` count from 1.
void CheckParcelNumber(double v, std::int64_t row, std::int64_t column, const std::filesystem::path& file);
// The distinct numbers of a map that needs renumbering; throws Error when there are too many.
std::vector<double> RenumberingOf(const ParcelNumbers& numbers, const std::filesystem::path& file);
// A parcel number as the grid holds it: kept, or its rank among `distinct` when given (nodata and
// 0 stay 0). The number is a whole one (CheckParcelNumber).
std::int16_t ParcelOf(double v, const std::optional<double>& nodata, const std::vector<double>* distinct);

}  // namespace hilvan::gdal
