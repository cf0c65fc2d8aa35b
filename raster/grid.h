#pragma once
// In-memory rasters: one contiguous block of (rows + 2) x (cols + 2) cells with a border ring,
// indexed [row][col]; data in rows 1..rows, columns 1..cols. Row 1 is the northern edge,
// column 1 the western edge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace hilvan {

namespace detail {
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
}  // namespace detail

template <typename T>
class Grid {
 public:
  Grid() = default;
  Grid(Grid&&) noexcept = default;
  Grid& operator=(Grid&&) noexcept = default;
  // Grids are never copied implicitly.
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  bool empty() const { return !cells_; }
  // The data rows and columns the grid was allocated with (0 when empty).
  std::int32_t rows() const { return rows_; }
  std::int32_t cols() const { return cols_; }
  // Distance in cells between [r][c] and [r + 1][c].
  std::ptrdiff_t stride() const { return static_cast<std::ptrdiff_t>(cols_) + 2; }

  T* operator[](std::ptrdiff_t row) { return cells_.get() + row * stride(); }
  const T* operator[](std::ptrdiff_t row) const { return cells_.get() + row * stride(); }

  // The whole block, row 0 first, border ring included.
  T* data() { return cells_.get(); }
  const T* data() const { return cells_.get(); }
  std::size_t size() const {
    return cells_ ? static_cast<std::size_t>(rows_ + 2) * static_cast<std::size_t>(cols_ + 2) : 0;
  }

  // Gives the grid (rows + 2) x (cols + 2) cells. New cells are 0; cells whose position exists
  // in the old and the new shape keep their values. Throws Error when memory runs out, leaving
  // the grid as it was.
  void Resize(std::int32_t rows, std::int32_t cols);
  // Releases the cells; the grid is empty afterwards.
  void Release() {
    cells_.reset();
    rows_ = cols_ = 0;
  }

 private:
  std::unique_ptr<T[], detail::FreeDeleter> cells_;
  std::int32_t rows_ = 0;
  std::int32_t cols_ = 0;
};

using Rraster = Grid<float>;
using Graster = Grid<std::int16_t>;
// A row of a grid, indexed by column.
using Rvector = float*;
using Gvector = std::int16_t*;

extern template class Grid<float>;
extern template class Grid<std::int16_t>;
extern template class Grid<std::int32_t>;

}  // namespace hilvan
