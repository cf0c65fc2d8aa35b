#include "terrain/stable_pits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "raster/error.h"
#include "raster/huge_pages.h"

namespace hilvan {

namespace {

// The 8 neighbours, row by row.
constexpr int kDr[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kDc[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

// An outlet candidate: cells without data lie below every elevation; equally low cells by row,
// then column.
struct OutletKey {
  bool found = false;
  double height = 0.0;
  std::int64_t row = -1, col = -1;

  void Offer(double h, std::int64_t r, std::int64_t c) {
    if (!found || h < height || (h == height && (r < row || (r == row && c < col)))) {
      found = true;
      height = h;
      row = r;
      col = c;
    }
  }
};

constexpr double kNoDataHeight = -std::numeric_limits<double>::infinity();

}  // namespace

std::vector<PitRecord> DetectPitsStable(const ProjectState& s, PitGrid& pits, const CancelFlag& cancel) {
  pits.Resize(s.Rows, s.Cols);
  detail::AdviseHugePages(pits);
  std::fill(pits.data(), pits.data() + pits.size(), 0);
  std::vector<PitRecord> table(1);
  const std::int32_t rows = s.Rows;
  const std::int32_t cols = s.Cols;
  const Rraster& z = s.Dem;
  const std::uint8_t* noData = s.DemNoData.empty() ? nullptr : s.DemNoData.data();
  const auto isNoData = [&](std::int32_t r, std::int32_t c) {
    return (noData != nullptr && noData[static_cast<std::size_t>(r - 1) * cols + (c - 1)] != 0) ||
           std::isnan(z[r][c]);
  };
  const auto inGrid = [rows, cols](std::int32_t r, std::int32_t c) {
    return r >= 1 && r <= rows && c >= 1 && c <= cols;
  };
  const auto isInterior = [rows, cols](std::int32_t r, std::int32_t c) {
    return r > 1 && r < rows && c > 1 && c < cols;
  };
  // Cells of groups that lie wholly on the grid's outer rows and columns, marked -1 until the end.
  std::vector<std::pair<std::int32_t, std::int32_t>> edgeGroup;
  std::vector<std::pair<std::int32_t, std::int32_t>> stack;

  for (std::int32_t r = 1; r <= rows; ++r) {
    cancel.ThrowIfRequested();
    for (std::int32_t c = 1; c <= cols; ++c) {
      if (pits[r][c] != 0 || isNoData(r, c)) continue;
      const float e = z[r][c];
      bool seed = false;
      for (int k = 0; k < 8 && !seed; ++k) {
        const std::int32_t qr = r + kDr[k], qc = c + kDc[k];
        seed = inGrid(qr, qc) && z[qr][qc] == e && !isNoData(qr, qc);
      }
      if (!seed) continue;

      const std::int32_t label = static_cast<std::int32_t>(table.size());
      std::int64_t count = 0;
      bool interior = false;
      OutletKey outlet;
      const std::size_t edgeMark = edgeGroup.size();
      pits[r][c] = label;
      stack.assign(1, {r, c});
      while (!stack.empty()) {
        const auto [pr, pc] = stack.back();
        stack.pop_back();
        ++count;
        if (isInterior(pr, pc)) {
          interior = true;
        } else if (!interior) {
          edgeGroup.emplace_back(pr, pc);
        }
        for (int k = 0; k < 8; ++k) {
          const std::int32_t qr = pr + kDr[k], qc = pc + kDc[k];
          if (!inGrid(qr, qc)) continue;
          if (isNoData(qr, qc)) {
            outlet.Offer(kNoDataHeight, qr, qc);
          } else if (z[qr][qc] == e) {
            if (pits[qr][qc] == 0) {
              pits[qr][qc] = label;
              stack.emplace_back(qr, qc);
            }
          } else if (z[qr][qc] < e) {
            outlet.Offer(z[qr][qc], qr, qc);
          }
        }
      }
      if (!interior) {
        for (std::size_t i = edgeMark; i < edgeGroup.size(); ++i) pits[edgeGroup[i].first][edgeGroup[i].second] = -1;
        continue;
      }
      edgeGroup.resize(edgeMark);
      PitRecord pit;
      pit.CellCount = static_cast<std::int32_t>(count);
      if (outlet.found) {
        pit.OutletRow = static_cast<std::int32_t>(outlet.row);
        pit.OutletCol = static_cast<std::int32_t>(outlet.col);
      }
      table.push_back(pit);
    }
  }
  for (const auto& [r, c] : edgeGroup) pits[r][c] = 0;
  return table;
}

}  // namespace hilvan
