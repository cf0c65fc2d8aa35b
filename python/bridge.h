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

#include "raster/grid.h"
#include "raster/status.h"
#include "raster/formats.h"
#include "terrain/model_options.h"
#include "terrain/run.h"

namespace hilvan::python {

// Input the caller got wrong (an unknown option name, mismatched shapes, no data): ValueError.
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

// The model options a caller may give; an empty one keeps the base value (the defaults of the
// command line, or the settings file when one is named).
struct OptionChoices {
  std::optional<std::string> routing;
  std::optional<std::int64_t> connectivity;
  std::optional<bool> pit;
  std::optional<std::string> equation;
  std::optional<std::string> ratio;
  std::optional<std::string> nearingExponent;
};

ModelOptions ResolveOptions(const OptionChoices& choices, const std::optional<std::filesystem::path>& settings);

// The engine's progress as a callback takes it: (stage, fraction) for the stages a caller can follow,
// "pit correction" (at 0), "upslope area" and "ls" (0 to 1); the other stages are not passed on.
class ProgressSink : public StatusSink {
 public:
  void Report(const Progress& progress) override;
  virtual void Report(std::string_view stage, double fraction) = 0;
};

struct RunInputs {
  RunCommand command = RunCommand::LS;
  ArrayView dem;
  std::optional<ArrayView> parcels;  // none: one parcel covering the grid
  double cellSize = 0;
  std::optional<double> nodata;
};

// The result grid (border ring included) of rows x cols data cells.
struct RunResult {
  Rraster grid;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
};

// The run the command line makes, on arrays: the DEM's nodata rule as for a GeoTIFF (NaN, or the
// nodata value, marks a cell without data, and the result holds that value there), parcel numbers
// beyond the 16-bit range renumbered as for a GeoTIFF parcel map. Throws BadInput, Error (Cancelled
// when the sink's cancel flag was set) or std::bad_alloc.
RunResult Run(const RunInputs& in, const ModelOptions& options, StatusSink& status);

// Georeference of a raster read or to be written, in the terms of a GIS: outer edges, square cells.
struct RasterInfo {
  double cellSize = 0;
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  std::string crsWkt;
  std::optional<double> nodata;
};

// A raster file of any format Hilvan reads, as reals (an Idrisi parcel map's integers included), the
// cells our own results mark as outside the study area flagged by the nodata value.
struct ReadResult {
  Rraster reals;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  RasterInfo info;
};
ReadResult ReadRaster(const std::filesystem::path& file);

// The output format named ("idrisi16", "idrisi32", "surfer", "geotiff") or, when empty, told by the
// file's extension as on the command line. Throws BadInput.
RasterFormat FormatFor(const std::string& name, const std::string& file);

// Writes an array with its georeference; NaN cells and cells holding the nodata value are written
// as nodata. Integer arrays written as Idrisi32 become an integer parcel map.
void WriteRaster(const std::string& file, const ArrayView& values, const RasterInfo& info, RasterFormat format);

}  // namespace hilvan::python
