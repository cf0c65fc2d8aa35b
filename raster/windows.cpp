#include "raster/windows.h"

#include <cmath>

#include "raster/error.h"

namespace hilvan {

void CheckInside(const Window& w, std::int64_t rows, std::int64_t cols) {
  if (w.row < 0 || w.col < 0 || w.rows < 0 || w.cols < 0 || w.row + w.rows > rows || w.col + w.cols > cols) {
    throw Error("A window of " + std::to_string(w.rows) + " x " + std::to_string(w.cols) + " cells at row " +
                std::to_string(w.row) + ", column " + std::to_string(w.col) + " lies outside the raster");
  }
}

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
      const bool flag = flagged && s_.DemNoData[static_cast<std::size_t>(row * s_.Cols + col)] != 0;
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

}  // namespace hilvan
