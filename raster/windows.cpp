/*
 * Copies rectangular windows of cells between flat row-by-row buffers and whole rasters held in
 * memory. Windows count rows and columns from 0 while the grids are indexed from 1, so each copy
 * shifts both by one, after CheckInside has accepted the window. WholeGridOutput holds a grid the
 * size of the input and passes it to WriteRaster on Commit, when ReadNoDataCells goes through the
 * elevations again to find the cells without data.
 */
#include "raster/windows.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "raster/error.h"

namespace hilvan {

// Empty windows pass, and a window may end exactly at the edge: with 10 rows, 2 rows from row 8
// are accepted and 3 are refused.
void CheckInside(const Window& w, std::int64_t rows, std::int64_t cols) {
  if (w.row < 0 || w.col < 0 || w.rows < 0 || w.cols < 0 || w.row + w.rows > rows || w.col + w.cols > cols) {
    throw Error("A window of " + std::to_string(w.rows) + " x " + std::to_string(w.cols) + " cells at row " +
                std::to_string(w.row) + ", column " + std::to_string(w.col) + " lies outside the raster");
  }
}

// Leaves the flags out of the copy; ReadDem delivers them window by window instead.
Georeference MemoryInputs::Georef() const {
  Georeference g = Georeference::Of(s_);
  g.NoDataCells = {};
  return g;
}

void MemoryInputs::ReadDem(const Window& w, float* z, std::uint8_t* noData) {
  CheckInside(w, Rows(), Cols());
  const bool flagged = !s_.DemNoData.empty();
  std::size_t i = 0;
  for (std::int32_t r = 0; r < w.rows; ++r) {
    const std::int64_t row = w.row + r;
    const float* in = s_.Dem[row + 1] + 1;
    for (std::int32_t c = 0; c < w.cols; ++c, ++i) {
      const std::int64_t col = w.col + c;
      z[i] = in[col];
      // The flags have no border and lie row by row from 0: with 10 columns, row 2, column 3 is
      // flag 23.
      const bool flag = flagged && s_.DemNoData[static_cast<std::size_t>(row * s_.Cols + col)] != 0;
      // A NaN elevation counts as no data even when the state holds no flags.
      noData[i] = flag || std::isnan(z[i]) ? 1 : 0;
    }
  }
}

void MemoryInputs::ReadParcels(const Window& w, std::int16_t* parcel) {
  CheckInside(w, Rows(), Cols());
  std::size_t i = 0;
  for (std::int32_t r = 0; r < w.rows; ++r) {
    const std::int16_t* in = s_.Parcels[w.row + r + 1] + 1;
    for (std::int32_t c = 0; c < w.cols; ++c, ++i) parcel[i] = in[w.col + c];
  }
}

MemoryOutput::MemoryOutput(std::int32_t rows, std::int32_t cols) { grid_.Resize(rows, cols); }

void MemoryOutput::Write(const Window& w, const float* values) {
  CheckInside(w, grid_.rows(), grid_.cols());
  std::size_t i = 0;
  for (std::int32_t r = 0; r < w.rows; ++r) {
    float* out = grid_[w.row + r + 1] + 1;
    for (std::int32_t c = 0; c < w.cols; ++c, ++i) out[w.col + c] = values[i];
  }
}

namespace {

// Checked before the grid is allocated: the message beats running out of memory.
MemoryOutput WholeGrid(const InputRasters& in, const std::string& file) {
  if (in.Rows() > 32767 || in.Cols() > 32767) {
    throw Error("The output " + file + " would have " + std::to_string(in.Rows()) + " rows and " +
                std::to_string(in.Cols()) + " columns; only GeoTIFF takes more than 32767 of each");
  }
  return MemoryOutput(static_cast<std::int32_t>(in.Rows()), static_cast<std::int32_t>(in.Cols()));
}

}  // namespace

// WholeGrid reads file_ for its message because the parameter has been moved from by then; file_
// must therefore be declared before grid_.
WholeGridOutput::WholeGridOutput(InputRasters& in, RasterFormat format, std::string file)
    : in_(in), format_(format), file_(std::move(file)), grid_(WholeGrid(in, file_)) {}

void WholeGridOutput::Commit() {
  // Read now rather than kept from the run: the flags take memory only while the file is written.
  const std::vector<std::uint8_t> noData = ReadNoDataCells(in_);
  Georeference geo = in_.Georef();
  geo.NoDataCells = noData;
  const Rraster& g = grid_.grid();
  WriteRaster(format_, g.cols(), g.rows(), file_, g, geo);
}

// Returns one flag per cell, row by row, or an empty vector when no cell is flagged.
std::vector<std::uint8_t> ReadNoDataCells(InputRasters& in) {
  const std::int64_t rows = in.Rows(), cols = in.Cols();
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(rows * cols));
  // Strips of about 4 million cells keep the elevations read alongside small.
  const std::int64_t strip = std::max<std::int64_t>(1, (std::int64_t{1} << 22) / std::max<std::int64_t>(cols, 1));
  std::vector<float> z;
  // With 5000 columns a strip is 4194304 / 5000 = 838 rows, and the last strip takes what remains.
  // A strip has at least one row, so the loop always advances.
  for (std::int64_t row = 0; row < rows; row += strip) {
    const Window w{row, 0, static_cast<std::int32_t>(std::min(strip, rows - row)),
                   static_cast<std::int32_t>(cols)};
    z.resize(w.size());
    // Strips span the full width, so their flags land directly in place; the elevations in z are
    // overwritten by the next strip.
    in.ReadDem(w, z.data(), flags.data() + row * cols);
  }
  if (std::none_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; })) return {};
  return flags;
}

}  // namespace hilvan
