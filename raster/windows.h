#pragma once
// Rasters read and written a window at a time, for runs on grids that need not fit in memory.
// Rows and columns here are 0-based and 64-bit: row 0 is the northern edge, column 0 the western.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "raster/formats.h"
#include "raster/project_state.h"

namespace hilvan {

class OutputLock;
class PendingFile;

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

// The cells of an output that the processes of a run write at once, each its own windows straight
// into one file: singles row by row, the cells without data as `flag`. `file` is a name of it for
// the processes on the node `host`; `device` and `inode` tell the file itself, so that a name that
// leads to another file elsewhere is never written to.
struct SharedCells {
  std::string file;
  std::string target;  // the output, for messages
  std::string host;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  float flag = 0;
};

// What the writers of shared cells put in: the range of the data cells, and whether any cell holds
// no data.
struct CellsWritten {
  // The start values of an Idrisi header's range, which an output without data cells keeps.
  double min = 999999999.99;
  double max = -9999999999.99;
  bool noData = false;
  void Add(const CellsWritten& other);
};

// Where a result goes: every cell written exactly once, windows in any order.
class OutputRaster {
 public:
  virtual ~OutputRaster() = default;
  virtual void Write(const Window& w, const float* values) = 0;
  // Makes the finished file appear under its name; before this, nothing is there (or the earlier file stays).
  virtual void Commit() = 0;
  // Where the processes of a run may write their own windows themselves, for a format whose cells lie
  // at fixed places in the file; none: every window goes through Write.
  virtual std::optional<SharedCells> Shared() const { return std::nullopt; }
  // Before Commit, what every writer of the shared cells put in.
  virtual void Written(const CellsWritten& /*all*/) {}
};

// One process's writer of shared cells. Write may be called from several threads at once.
class CellsWriter {
 public:
  // Nothing when this process cannot reach the file (it runs on another node, or its name leads to
  // another file here): its windows then go to the process that made the output.
  static std::unique_ptr<CellsWriter> Open(const SharedCells& cells);
  ~CellsWriter();
  CellsWriter(const CellsWriter&) = delete;
  CellsWriter& operator=(const CellsWriter&) = delete;

  // noData[i] = 1 where cell i of the window holds no data. Throws Error naming the output.
  void Write(const Window& w, const float* values, const std::uint8_t* noData);
  // Syncs and closes the file; throws Error naming the output.
  CellsWritten Finish();

 private:
  CellsWriter(const SharedCells& cells, int fd) : cells_(cells), fd_(fd) {}
  SharedCells cells_;
  int fd_ = -1;
  std::mutex mutex_;  // over written_
  CellsWritten written_;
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

// Throws Error, naming `file`, for a grid beyond 32767 rows or columns, which only GeoTIFF takes.
void CheckWholeGridSize(const InputRasters& in, const std::string& file);

// An Idrisi16 or Idrisi32 result of at most 32767 rows and columns, its data file written in place as
// the windows come (through Write, or by the processes of a run through CellsWriter), its header once
// every cell is in. Nothing appears under the output's names before Commit, and an output abandoned
// before it leaves an earlier pair as it was. Holds the output's lock. The inputs must outlive this.
class IdrisiOutput final : public OutputRaster {
 public:
  // Throws Error, naming `file`, for a grid too large for the format, or a disk without room for it.
  IdrisiOutput(InputRasters& in, RasterFormat format, std::string file);
  ~IdrisiOutput() override;
  // Reads the window's no-data cells from the inputs.
  void Write(const Window& w, const float* values) override;
  void Commit() override;
  std::optional<SharedCells> Shared() const override { return shared_; }
  void Written(const CellsWritten& all) override { written_.Add(all); }

 private:
  InputRasters& in_;
  RasterFormat format_;
  std::string file_;
  std::unique_ptr<OutputLock> lock_;
  std::unique_ptr<PendingFile> data_;
  SharedCells shared_;
  std::unique_ptr<CellsWriter> own_;  // for Write
  CellsWritten written_;
};

// The DEM's nodata cells, rows*cols flags row by row (1 = no data), read through the inputs a strip of
// rows at a time; empty when there is none.
std::vector<std::uint8_t> ReadNoDataCells(InputRasters& in);

}  // namespace hilvan
