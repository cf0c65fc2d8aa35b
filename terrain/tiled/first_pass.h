#pragma once
// The first pass over the DEM, before the tiles are laid out.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "raster/error.h"
#include "raster/input_checks.h"
#include "raster/windows.h"
#include "terrain/cell_order.h"
#include "terrain/row_blocks.h"
#include "terrain/tiled/layout.h"
#include "terrain/byte_codec.h"
#include "terrain/tiled/exchange.h"
#include "terrain/tiled/options.h"
#include "terrain/tiled/sweep.h"

namespace hilvan::tiled {

// Blocks of the grid with their highest cell and lowest elevation, read once before the tiles are
// laid out: where each tile's sweep starts, and how many tiles a sweep of the whole grid has under
// way at once.

struct BlockStat {
  Key top{-std::numeric_limits<float>::infinity(), Key::kFinished};  // none where no data
  float bottom = std::numeric_limits<float>::infinity();
  std::int64_t bottomAt = -1;  // the first cell (row by row) at the lowest elevation
  std::int64_t bottomEnd = -1;  // the last one
  std::uint64_t cells = 0;     // with data
};

class Blocks {
 public:
  Blocks(InputRasters& in, std::int32_t side, Exchange& ex, std::int32_t workers)
      : side_(side), rows_((in.Rows() + side - 1) / side), cols_((in.Cols() + side - 1) / side) {
    const int rank = ex.Rank(), size = ex.Size();
    const std::int64_t gridCols = in.Cols();
    std::vector<std::int64_t> mine;
    // Each process reads rows of blocks next to each other: a file stored in blocks taller than
    // these is then decompressed about once over all processes. Dealt in turn, every process read
    // rows of every block of the file, and decompressed all of it.
    for (std::int64_t r = rows_ * rank / size; r < rows_ * (rank + 1) / size; ++r) mine.push_back(r);
    std::vector<std::vector<BlockStat>> read(mine.size());
    std::string failure;
    try {
      std::mutex m;
      std::size_t next = 0;
      const auto threads = static_cast<unsigned>(std::clamp<std::int64_t>(static_cast<std::int64_t>(mine.size()), 1, workers));
      detail::OnWorkers(threads, [&](unsigned) {
        std::vector<float> z;
        std::vector<std::uint8_t> noData;
        for (;;) {
          std::size_t k;
          {
            std::lock_guard lock(m);
            if (next >= mine.size()) return;
            k = next++;
          }
          const std::int64_t row0 = mine[k] * side;
          const Window w{row0, 0, static_cast<std::int32_t>(std::min<std::int64_t>(side, in.Rows() - row0)),
                         static_cast<std::int32_t>(in.Cols())};
          z.resize(w.size());
          noData.resize(w.size());
          in.ReadDem(w, z.data(), noData.data());
          std::vector<BlockStat>& out = read[k];
          out.assign(static_cast<std::size_t>(cols_), BlockStat{});
          for (std::int32_t i = 0; i < w.rows; ++i) {
            const std::int64_t rowStart = (row0 + i) * gridCols;
            const std::size_t at0 = static_cast<std::size_t>(i) * static_cast<std::size_t>(w.cols);
            for (std::int64_t bj = 0; bj < cols_; ++bj) {
              BlockStat& b = out[static_cast<std::size_t>(bj)];
              for (std::int64_t j = bj * side, end = std::min<std::int64_t>(j + side, gridCols); j < end; ++j) {
                const std::size_t at = at0 + static_cast<std::size_t>(j);
                if (noData[at]) continue;
                ++b.cells;
                if (RoutedBefore(z[at], rowStart + j, b.top.z, b.top.position)) b.top = {z[at], rowStart + j};
                if (z[at] < b.bottom) {
                  b.bottom = z[at];
                  b.bottomAt = rowStart + j;
                }
                if (z[at] == b.bottom) b.bottomEnd = std::max(b.bottomEnd, rowStart + j);
              }
            }
          }
        }
      });
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ex.Agree(failure);
    Writer w;
    for (std::size_t k = 0; k < mine.size(); ++k) {
      w.Put(mine[k]);
      w.PutVector(read[k]);
    }
    std::vector<std::vector<std::byte>> out(static_cast<std::size_t>(size), w.bytes);
    stat_.assign(static_cast<std::size_t>(rows_ * cols_), BlockStat{});
    for (const auto& bytes : ex.AllToAll(std::move(out))) {
      Reader r(bytes);
      while (r.More()) {
        const auto row = r.Get<std::int64_t>();
        const auto stats = r.GetVector<BlockStat>();
        if (row < 0 || row >= rows_ || static_cast<std::int64_t>(stats.size()) != cols_)
          throw Error("A message between processes is cut short");
        std::copy(stats.begin(), stats.end(), stat_.begin() + row * cols_);
      }
    }
  }

  // The checks a run on the whole grid makes of the elevations once they are read: some data, and
  // a range of elevations whose slopes can be computed. Throws Error or Rejection as it does.
  void CheckElevations(const InputRasters& in) const {
    const BlockStat* low = nullptr;
    const BlockStat* high = nullptr;
    for (const BlockStat& b : stat_) {
      if (b.bottomAt < 0) continue;
      if (!low || b.bottom < low->bottom || (b.bottom == low->bottom && b.bottomAt < low->bottomAt)) low = &b;
      if (!high || RoutedBefore(b.top.z, b.top.position, high->top.z, high->top.position)) high = &b;
    }
    if (!low) throw Error("The DEM holds no data");
    const std::int64_t cols = in.Cols();
    CheckElevationRange({low->bottom, low->bottomAt / cols + 1, low->bottomAt % cols + 1},
                        {high->top.z, high->top.position / cols + 1, high->top.position % cols + 1}, in.Resolution(),
                        in.DemFile());
  }

  // The highest cell, the lowest elevation and the last cell at it of the blocks that meet window
  // w (more than the window where its edges cut blocks).
  BlockStat Span(const Window& w) const {
    BlockStat span;
    for (std::int64_t i = w.row / side_; i <= (w.row + w.rows - 1) / side_; ++i) {
      for (std::int64_t j = w.col / side_; j <= (w.col + w.cols - 1) / side_; ++j) {
        const BlockStat& b = stat_[static_cast<std::size_t>(i * cols_ + j)];
        if (RoutedBefore(b.top.z, b.top.position, span.top.z, span.top.position)) span.top = b.top;
        if (b.bottom < span.bottom) span.bottomEnd = -1;
        span.bottom = std::min(span.bottom, b.bottom);
        if (b.bottom == span.bottom) span.bottomEnd = std::max(span.bottomEnd, b.bottomEnd);
        span.cells += b.cells;
      }
    }
    return span;
  }

 private:
  std::int32_t side_;
  std::int64_t rows_, cols_;
  std::vector<BlockStat> stat_;
};

// The most tiles whose elevations a level of the grid crosses: a sweep of the whole grid has at
// most about these under way at once.
std::int64_t TilesAcrossALevel(const Layout& L, const Blocks& blocks);

}  // namespace hilvan::tiled
