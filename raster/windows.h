#pragma once
// Rasters read and written a window at a time, for runs on grids that need not fit in memory.
// Rows and columns here are 0-based and 64-bit: row 0 is the northern edge, column 0 the western.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "raster/formats.h"
#include "raster/project_state.h"

namespace hilvan {

// A rectangle of cells: the global row and column of its north-west cell and its size.
struct Window {
  std::int64_t row = 0;
  std::int64_t col = 0;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::size_t size() const { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); }
};

// Throws Error for a window that does not lie inside a raster of rows x cols.
void CheckInside(const Window& w, std::int64_t rows, std::int64_t cols);

// The DEM and the parcel map of a run, which cover the same grid.
class InputRasters {
 public:
  virtual ~InputRasters() = default;
  virtual std::int64_t Rows() const = 0;
  virtual std::int64_t Cols() const = 0;
  // Cell size in map units, the same along both axes.
  virtual double Resolution() const = 0;
  // Georeference of the DEM for the output (its NoDataCells stay empty).
  virtual Georeference Georef() const = 0;
  // The DEM's file, for messages; empty when it has none.
  virtual std::string DemFile() const { return {}; }
  // Elevations of a window inside the grid, row by row; noData[i] = 1 where the DEM holds no data
  // (a NaN elevation counts as no data), else 0.
  virtual void ReadDem(const Window& w, float* z, std::uint8_t* noData) = 0;
  // Parcel values of a window inside the grid, row by row; 0 outside every parcel.
  virtual void ReadParcels(const Window& w, std::int16_t* parcel) = 0;
};

// Where a result goes: every cell written exactly once, windows in any order.
class OutputRaster {
 public:
  virtual ~OutputRaster() = default;
  virtual void Write(const Window& w, const float* values) = 0;
  // Makes the finished file appear under its name; before this, nothing is there (or the earlier file stays).
  virtual void Commit() = 0;
};

// Inputs held in memory: the grids of a state whose DEM and parcel map are read (and whose DemNoData
// flags, when any, match them). The state must outlive this.
class MemoryInputs final : public InputRasters {
 public:
  explicit MemoryInputs(const ProjectState& s) : s_(s) {}
  std::int64_t Rows() const override { return s_.Rows; }
  std::int64_t Cols() const override { return s_.Cols; }
  double Resolution() const override { return s_.Resolution; }
  Georeference Georef() const override;
  void ReadDem(const Window& w, float* z, std::uint8_t* noData) override;
  void ReadParcels(const Window& w, std::int16_t* parcel) override;

 private:
  const ProjectState& s_;
};

// A result collected in memory, in the data cells of a grid of the whole raster's shape.
class MemoryOutput final : public OutputRaster {
 public:
  MemoryOutput(std::int32_t rows, std::int32_t cols);
  void Write(const Window& w, const float* values) override;
  void Commit() override { committed_ = true; }
  bool committed() const { return committed_; }
  Rraster& grid() { return grid_; }

 private:
  Rraster grid_;
  bool committed_ = false;
};

// A result of at most 32767 rows and columns for a writer that takes the grid whole (Idrisi, Surfer):
// collected in memory and written on Commit(), with the inputs' georeference and their DEM's nodata
// cells, so that it names them (Idrisi flag lines, Surfer blanks) as a run on the whole grid does.
// The inputs must outlive this.
class WholeGridOutput final : public OutputRaster {
 public:
  // Throws Error, naming `file`, for a grid too large for the format.
  WholeGridOutput(InputRasters& in, RasterFormat format, std::string file);
  void Write(const Window& w, const float* values) override { grid_.Write(w, values); }
  void Commit() override;

 private:
  InputRasters& in_;
  RasterFormat format_;
  std::string file_;
  MemoryOutput grid_;
};

// The DEM's nodata cells, rows*cols flags row by row (1 = no data), read through the inputs a strip of
// rows at a time; empty when there is none.
std::vector<std::uint8_t> ReadNoDataCells(InputRasters& in);

}  // namespace hilvan
