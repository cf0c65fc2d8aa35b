#pragma once
// What the writers share: the default extension rule and the value range of a header.
#include <cstdint>
#include <string>

#include "raster/error.h"
#include "raster/grid.h"

namespace hilvan {

// Appends `extension` when the name has no "." after its last path separator.
inline std::string WithDefaultExtension(const std::string& fileName, const char* extension) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return fileName + extension;
  return fileName;
}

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
