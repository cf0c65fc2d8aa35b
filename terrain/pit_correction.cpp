#include "terrain/pit_correction.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "raster/huge_pages.h"
#include "terrain/routing.h"
#include "terrain/routing_context.h"
#include "terrain/stable_pits.h"

namespace hilvan {

namespace {

// Start of the running minimum of one pit's outlet search.
constexpr double kOutletSearchStart = 999999999.9;

struct RingCell {
  std::int32_t row;
  std::int32_t col;
};

}  // namespace

std::vector<PitRecord> DetectPits(const ProjectState& s, PitGrid& pits, const CancelFlag& cancel) {
  pits.Resize(s.Rows, s.Cols);
  detail::AdviseHugePages(pits);
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    for (std::int32_t c = 1; c <= s.Cols; ++c) pits[r][c] = 0;
  }
  std::vector<PitRecord> table(1);
  const Rraster& z = s.Dem;
  const std::int32_t rows = s.Rows;
  const std::int32_t cols = s.Cols;
  const auto isData = [rows, cols](std::int32_t r, std::int32_t c) {
    return r >= 1 && r <= rows && c >= 1 && c <= cols;
  };
  // Cells without data lie outside the study area: they are never part of a pit, and flow that
  // reaches them leaves it, so they are the lowest outlet a neighbouring pit can have. The DEM
  // continues flat into them, so without this every flat at the edge of the data would be a pit
  // without outlet.
  const std::uint8_t* noData = s.DemNoData.empty() ? nullptr : s.DemNoData.data();
  const auto isNoData = [noData, cols](std::int32_t r, std::int32_t c) {
    return noData != nullptr && noData[static_cast<std::size_t>(r - 1) * cols + (c - 1)] != 0;
  };
  const auto isStudied = [&](std::int32_t r, std::int32_t c) { return isData(r, c) && !isNoData(r, c); };
  std::vector<RingCell> labelled;
  labelled.reserve(8 * MaxPitRadius);

  for (std::int32_t r = 2; r <= rows - 1; ++r) {
    cancel.ThrowIfRequested();
    for (std::int32_t c = 2; c <= cols - 1; ++c) {
      if (pits[r][c] != 0 || isNoData(r, c)) continue;
      const float e = z[r][c];
      bool seed = false;
      for (std::int32_t i = -1; i <= 1 && !seed; ++i) {
        for (std::int32_t j = -1; j <= 1; ++j) {
          if ((i != 0 || j != 0) && z[r + i][c + j] == e && !isNoData(r + i, c + j)) {
            seed = true;
            break;
          }
        }
      }
      if (!seed) continue;

      table.push_back(PitRecord{});
      const std::int32_t k = static_cast<std::int32_t>(table.size() - 1);
      PitRecord& pit = table.back();
      pits[r][c] = k;
      double lowest = kOutletSearchStart;
      for (std::int32_t R = 0; R <= MaxPitRadius; ++R) {
        // The ring row by row, left to right: full first and last rows, two cells in between.
        labelled.clear();
        for (std::int32_t i = -R; i <= R; ++i) {
          const std::int32_t rr = r + i;
          const bool fullRow = i == -R || i == R;
          const std::int32_t step = fullRow ? 1 : (R == 0 ? 1 : 2 * R);
          for (std::int32_t j = -R; j <= R; j += step) {
            const std::int32_t cc = c + j;
            if (!isStudied(rr, cc) || z[rr][cc] != e) continue;
            pits[rr][cc] = k;
            ++pit.CellCount;
            labelled.push_back({rr, cc});
          }
        }
        if (labelled.empty()) break;
        for (const RingCell& p : labelled) {
          for (std::int32_t i = -1; i <= 1; ++i) {
            for (std::int32_t j = -1; j <= 1; ++j) {
              if (i == 0 && j == 0) continue;
              const std::int32_t qr = p.row + i;
              const std::int32_t qc = p.col + j;
              if (!isData(qr, qc)) continue;
              const double zq = isNoData(qr, qc) ? -std::numeric_limits<double>::infinity() : z[qr][qc];
              if (zq < e && zq < lowest) {
                pit.OutletRow = qr;
                pit.OutletCol = qc;
                lowest = zq;
              }
            }
          }
        }
      }
    }
  }
  return table;
}

bool AnyPitWithoutOutlet(const std::vector<PitRecord>& table) {
  for (std::size_t k = 1; k < table.size(); ++k) {
    if (table[k].OutletRow == NoOutlet || table[k].OutletCol == NoOutlet) return true;
  }
  return false;
}

bool CalcUpslopeAreaPitCorrected(ProjectState& s, RoutingMethod method, std::int32_t connectivity, Rraster& area,
                                 StatusSink& status, CellOrderKind order) {
  routing::CheckOrderLimits(s);
  routing::CheckShapes(s, area);
  status.Report({Stage::PitCorrections});
  PitGrid pits;
  std::vector<PitRecord> table = order == CellOrderKind::Stable ? DetectPitsStable(s, pits, status.cancel())
                                                                : DetectPits(s, pits, status.cancel());
  if (AnyPitWithoutOutlet(table)) return false;
  routing::RouteAll(s, method, connectivity, area, status, pits.data(), table.data(), order);
  return true;
}

}  // namespace hilvan
