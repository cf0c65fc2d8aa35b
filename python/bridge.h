#pragma once
// Everything the Python module asks of the engine, free of Python: arrays come in as typed views,
// results go out as engine grids. The binding layer only converts Python objects.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "raster/formats.h"
#include "raster/grid.h"
#include "raster/status.h"
#include "terrain/option_table.h"
#include "terrain/run.h"
#include "terrain/run_request.h"

namespace hilvan::python {

// Input the caller got wrong (mismatched shapes, no data, a cell size out of range): ValueError.
class BadInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A 2-D array of numbers as numpy holds it: any element type, any strides (in bytes).
struct ArrayView {
  enum class Type { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64 };
  const std::byte* data = nullptr;
  Type type = Type::Float64;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::ptrdiff_t rowStride = 0;
  std::ptrdiff_t colStride = 0;
};

// The engine's progress as a callback takes it: (stage, fraction) for the stages a caller can follow,
// "reading", "preparing" and "pit correction" (at 0), "upslope area" and "ls" (0 to 1) and "writing" (at 0);
// the other stages are not passed on.
class ProgressSink : public StatusSink {
 public:
  void Report(const Progress& progress) override;
  virtual void Report(std::string_view stage, double fraction) = 0;
};

// Georeference of a raster read or to be written, in the terms of a GIS: outer edges, square cells.
struct RasterInfo {
  double cellSize = 0;
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  std::string crsWkt;
  std::optional<double> nodata;
};

struct RunInputs {
  RunCommand command = RunCommand::LS;
  ArrayView dem;
  std::optional<ArrayView> parcels;  // none: one parcel covering the grid
  double cellSize = 0;
  std::optional<double> nodata;
  std::string crsWkt;                      // the DEM's; a geographic one is refused
  std::optional<RasterInfo> demPlace;      // where the DEM lies, when the caller knows
  std::optional<RasterInfo> parcelPlace;   // where the parcel map lies, when the caller knows
  OptionValues options;                    // as the caller gave them; the rest from the settings or the table
  std::optional<std::filesystem::path> settings;
};

// The result grid (border ring included) of rows x cols data cells.
struct RunResult {
  Rraster grid;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
};

// The run the command line makes, on arrays, with its checks: the cell size, the elevations, a
// geographic DEM, a parcel map off the DEM's grid. NaN, or the nodata value, marks a DEM cell without
// data and the result holds that value there; parcel numbers beyond the 16-bit range are renumbered
// as for a GeoTIFF parcel map, compared exactly. Grids beyond 32767 a side, and runs given a tile
// size or a memory budget, run tile by tile. Throws BadInput, OptionError, Error (Cancelled when the
// sink's cancel flag was set) or std::bad_alloc.
RunResult Run(const RunInputs& in, StatusSink& status);

// The run of `hilvan-cli ls|upslope` on files. Throws as ExecuteRun, and Error for a pit without outlet.
void RunFiles(const FileRunRequest& request, StatusSink& status);

// The DEM with its depressions filled, as `hilvan-cli fill` fills it: NaN, or the nodata value, marks a
// cell without data, which keeps its value. Throws BadInput, Error or Cancelled.
RunResult FillArray(const ArrayView& dem, std::optional<double> nodata, StatusSink& status);

// A raster file of any format Hilvan reads, as reals, the cells our own results mark as outside the
// study area flagged by the nodata value; `integers` names the file's own integer type when its
// values are whole numbers of one (read them with ReadIntegers).
struct ReadResult {
  Rraster reals;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  RasterInfo info;
  std::optional<ArrayView::Type> integers;
};
ReadResult ReadRaster(const std::filesystem::path& file);

// The cells of a raster whose ReadRaster gave `type`, exactly, into rows*cols elements of that type.
void ReadIntegers(const std::filesystem::path& file, ArrayView::Type type, void* cells, std::int32_t rows,
                  std::int32_t cols);

// The output format named ("idrisi16", "idrisi32", "surfer", "geotiff") or, when empty, told by the
// file's extension as on the command line. Throws OptionError.
RasterFormat FormatFor(const std::string& name, const std::string& file);

// Writes an array with its georeference; NaN cells and cells holding the nodata value are written
// as nodata. Integer arrays written as Idrisi32 become an integer parcel map.
void WriteRaster(const std::string& file, const ArrayView& values, const RasterInfo& info, RasterFormat format);

}  // namespace hilvan::python
