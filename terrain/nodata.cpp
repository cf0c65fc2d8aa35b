#include "terrain/nodata.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "raster/error.h"
#include "raster/writers.h"

namespace hilvan {

namespace {

constexpr int kDr[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kDc[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

// The loops below index the flags without bounds checks, so a size that differs from the grid has
// to throw first.
void CheckFlags(const ProjectState& s) {
  if (s.DemNoData.size() != static_cast<std::size_t>(s.Rows) * static_cast<std::size_t>(s.Cols))
    throw Error("The nodata cells of the DEM do not match its " + std::to_string(s.Rows) + " rows and " +
                std::to_string(s.Cols) + " columns");
}

}  // namespace

void ApplyNoDataRule(ProjectState& s) {
  if (s.DemNoData.empty()) return;
  CheckFlags(s);
  const std::int32_t R = s.Rows, C = s.Cols;
  const auto index = [C](std::int32_t r, std::int32_t c) {
    return static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(C) + static_cast<std::size_t>(c - 1);
  };

  // known: has data, or was filled in an earlier ring. queued: in the ring being filled or the next.
  std::vector<std::uint8_t> known(s.DemNoData.size());
  std::vector<std::uint8_t> queued(s.DemNoData.size(), 0);
  bool anyData = false;
  for (std::size_t i = 0; i < known.size(); ++i) {
    known[i] = s.DemNoData[i] == 0;
    anyData = anyData || known[i];
  }
  if (!anyData) throw Error("The DEM holds no data");

  struct Cell {
    std::int32_t r, c;
  };
  // The first ring: nodata cells beside data. Row by row, so the order never depends on anything else.
  std::vector<Cell> ring;
  for (std::int32_t r = 1; r <= R; ++r) {
    for (std::int32_t c = 1; c <= C; ++c) {
      if (known[index(r, c)]) continue;
      s.Parcels[r][c] = 0;
      for (int k = 0; k < 8; ++k) {
        const std::int32_t nr = r + kDr[k], nc = c + kDc[k];
        if (nr >= 1 && nr <= R && nc >= 1 && nc <= C && known[index(nr, nc)]) {
          ring.push_back({r, c});
          queued[index(r, c)] = 1;
          break;
        }
      }
    }
  }

  std::vector<float> lowest;
  std::vector<Cell> next;
  while (!ring.empty()) {
    // Each ring sees only the cells known before it, so the order within a ring does not matter.
    lowest.resize(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) {
      // Named apart: a lambda may not take structured bindings with every compiler we build with.
      const std::int32_t r = ring[i].r, c = ring[i].c;
      lowest[i] = LowestNeighbourElevation([&](int dr, int dc, float& z) {
        const std::int32_t nr = r + dr, nc = c + dc;
        if (nr < 1 || nr > R || nc < 1 || nc > C || !known[index(nr, nc)]) return false;
        z = s.Dem[nr][nc];
        return true;
      });
    }
    next.clear();
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const auto [r, c] = ring[i];
      s.Dem[r][c] = lowest[i];
      known[index(r, c)] = 1;
    }
    for (const auto& [r, c] : ring) {
      for (int k = 0; k < 8; ++k) {
        const std::int32_t nr = r + kDr[k], nc = c + kDc[k];
        if (nr < 1 || nr > R || nc < 1 || nc > C) continue;
        const std::size_t n = index(nr, nc);
        if (known[n] || queued[n]) continue;
        queued[n] = 1;
        next.push_back({nr, nc});
      }
    }
    ring.swap(next);
  }
  // The border ring was copied from the cells as they were read.
  FillBorder(s, s.Dem);
}

// Adds to flags already set, and creates them only when a NaN exists.
void MarkNaNAsNoData(ProjectState& s) {
  const std::size_t cells = static_cast<std::size_t>(s.Rows) * static_cast<std::size_t>(s.Cols);
  bool any = false;
  for (std::int32_t r = 1; r <= s.Rows && !any; ++r)
    for (std::int32_t c = 1; c <= s.Cols; ++c) any = any || std::isnan(s.Dem[r][c]);
  if (!any) return;
  if (s.DemNoData.empty()) s.DemNoData.assign(cells, 0);
  CheckFlags(s);
  std::size_t i = 0;
  for (std::int32_t r = 1; r <= s.Rows; ++r)
    for (std::int32_t c = 1; c <= s.Cols; ++c, ++i)
      if (std::isnan(s.Dem[r][c])) s.DemNoData[i] = 1;
}

void MarkNoDataCells(const ProjectState& s, Rraster& result) {
  if (s.DemNoData.empty()) return;
  CheckFlags(s);
  const float value = NoDataCells::SingleOf(s.NoDataValue);
  std::size_t i = 0;
  for (std::int32_t r = 1; r <= s.Rows; ++r)
    for (std::int32_t c = 1; c <= s.Cols; ++c, ++i)
      if (s.DemNoData[i]) result[r][c] = value;
}

}  // namespace hilvan
