#pragma once
// What the writers share: the grid shape check and the value range of a header.
#include <cstdint>
#include <string>

#include "raster/error.h"
#include "raster/grid.h"

namespace hilvan {

// Never read cells the grid does not have, whatever sizes the caller passes.
template <typename T>
void CheckGridShape(const Grid<T>& grid, std::int32_t rows, std::int32_t cols) {
  const bool empty = rows == 0 || cols == 0;
  if (rows < 0 || cols < 0 || (!empty && (grid.rows() < rows || grid.cols() < cols))) {
    throw Error("Cannot write " + std::to_string(rows) + " rows and " + std::to_string(cols) +
                " columns from a raster of " + std::to_string(grid.rows()) + " rows and " +
                std::to_string(grid.cols()) + " columns");
  }
}

// Smallest and largest data value, from fixed start values and strict comparisons: an empty grid
// keeps the start values.
struct ValueRange {
  double max = -9999999999.99;
  double min = 999999999.99;
  void Add(double v) {
    if (v > max) max = v;
    if (v < min) min = v;
  }
};

}  // namespace hilvan
