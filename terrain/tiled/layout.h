#pragma once
// Where the tiles of a run tile by tile lie: squares of `size` cells from the north-west corner,
// the last row and column of tiles cut by the grid's edges, numbered row by row.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "raster/windows.h"

namespace hilvan::tiled {

struct Layout {
  std::int64_t rows = 0, cols = 0;
  std::int32_t size = 0;
  std::int64_t tileRows = 0, tileCols = 0;

  Layout(std::int64_t r, std::int64_t c, std::int32_t s)
      : rows(r), cols(c), size(s), tileRows((r + s - 1) / s), tileCols((c + s - 1) / s) {}
  std::int64_t Count() const { return tileRows * tileCols; }
  Window Of(std::int64_t t) const {
    const std::int64_t ti = t / tileCols, tj = t % tileCols;
    Window w;
    w.row = ti * size;
    w.col = tj * size;
    w.rows = static_cast<std::int32_t>(std::min<std::int64_t>(size, rows - w.row));
    w.cols = static_cast<std::int32_t>(std::min<std::int64_t>(size, cols - w.col));
    return w;
  }
  std::int64_t TileOf(std::int64_t position) const {
    return (position / cols) / size * tileCols + (position % cols) / size;
  }
  // The up to eight tiles around t.
  std::vector<std::int64_t> Around(std::int64_t t) const {
    std::vector<std::int64_t> out;
    const std::int64_t ti = t / tileCols, tj = t % tileCols;
    for (std::int64_t di = -1; di <= 1; ++di) {
      for (std::int64_t dj = -1; dj <= 1; ++dj) {
        if (di == 0 && dj == 0) continue;
        const std::int64_t i = ti + di, j = tj + dj;
        if (i >= 0 && i < tileRows && j >= 0 && j < tileCols) out.push_back(i * tileCols + j);
      }
    }
    return out;
  }
};

}  // namespace hilvan::tiled
