#include "raster/grid.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "raster/error.h"
#include "raster/huge_pages.h"

namespace hilvan {

template <typename T>
void Grid<T>::Resize(std::int32_t rows, std::int32_t cols) {
  if (rows < 0 || cols < 0) {
    throw Error("Invalid raster size of " + std::to_string(rows) + " rows and " + std::to_string(cols) +
                " columns");
  }
  if (cells_ && rows == rows_ && cols == cols_) return;
  const std::size_t newRows = static_cast<std::size_t>(rows) + 2;
  const std::size_t newCols = static_cast<std::size_t>(cols) + 2;
  // calloc hands back zeroed pages lazily for large blocks, so a fresh grid costs no pass.
  void* raw = (newRows > SIZE_MAX / newCols || newRows * newCols > SIZE_MAX / sizeof(T))
                  ? nullptr
                  : std::calloc(newRows * newCols, sizeof(T));
  if (!raw) {
    throw Error("Not enough memory for a raster of " + std::to_string(rows) + " rows and " +
                std::to_string(cols) + " columns");
  }
  // The routing walks grids in elevation order across the whole block: ask for 2 MiB pages
  // before the block is first written.
  detail::AdviseHugePages(raw, newRows * newCols * sizeof(T));
  std::unique_ptr<T[], detail::FreeDeleter> fresh(static_cast<T*>(raw));
  if (cells_) {
    const std::size_t keepRows = std::min<std::size_t>(newRows, static_cast<std::size_t>(rows_) + 2);
    const std::size_t oldCols = static_cast<std::size_t>(cols_) + 2;
    const std::size_t keepCols = std::min(newCols, oldCols);
    for (std::size_t r = 0; r < keepRows; ++r) {
      std::memcpy(fresh.get() + r * newCols, cells_.get() + r * oldCols, keepCols * sizeof(T));
    }
  }
  cells_ = std::move(fresh);
  rows_ = rows;
  cols_ = cols;
}

template class Grid<float>;
template class Grid<std::int16_t>;
template class Grid<std::int32_t>;

}  // namespace hilvan
