#pragma once
// Small hand-made terrains, a status sink that keeps what it was told, and the routing path chosen.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/ranked_pull.h"
#include "terrain/slope_aspect.h"

namespace hilvan::test {

class RecordingStatus final : public StatusSink {
 public:
  void Report(const Progress& progress) override { texts.push_back(StatusText(progress)); }
  void ProcessMessages() override { ++messageRounds; }
  std::vector<std::string> texts;
  int messageRounds = 0;
};

// A state of rows x cols cells with the given elevations and parcels (row-major, row 1 first),
// borders filled as the readers leave them, and slope and aspect computed.
inline ProjectState MakeState(std::int32_t rows, std::int32_t cols, double res, const std::vector<float>& z,
                              const std::vector<std::int16_t>& parcels) {
  ProjectState s;
  s.Rows = rows;
  s.Cols = cols;
  s.Resolution = res;
  AllocRraster(s, s.Dem);
  AllocGraster(s, s.Parcels);
  for (std::int32_t r = 1; r <= rows; ++r) {
    for (std::int32_t c = 1; c <= cols; ++c) {
      const std::size_t i = static_cast<std::size_t>(r - 1) * cols + (c - 1);
      s.Dem[r][c] = z[i];
      s.Parcels[r][c] = parcels.empty() ? std::int16_t{1} : parcels[i];
    }
  }
  FillBorder(s, s.Dem);
  ZeroBorder(s, s.Parcels);
  ComputeSlopeAspect(s);
  return s;
}

// A plane falling by `drop` per column towards the east, one parcel.
inline ProjectState EastFallingPlane(std::int32_t rows, std::int32_t cols, double res, float drop) {
  std::vector<float> z;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t c = 0; c < cols; ++c) z.push_back(100.0f - drop * static_cast<float>(c));
  }
  return MakeState(rows, cols, res, z, {});
}

// While it lives, multiple flow without pits takes the pull in rank order on grids of any size,
// with tiles of `side` cells and `threads` workers, or (side 0) the pass in elevation order.
class RankedPullChoice {
 public:
  RankedPullChoice() { Take(0, 0); }
  ~RankedPullChoice() {
    routing::rankedPullFrom.store(1 << 18);
    routing::rankedPullTileSide.store(0);
    routing::rankedPullThreads.store(0);
  }
  RankedPullChoice(const RankedPullChoice&) = delete;
  RankedPullChoice& operator=(const RankedPullChoice&) = delete;
  void Take(std::int32_t side, unsigned threads) {
    routing::rankedPullFrom.store(side > 0 ? 1 : std::numeric_limits<std::int64_t>::max());
    routing::rankedPullTileSide.store(side);
    routing::rankedPullThreads.store(threads);
  }
};

}  // namespace hilvan::test
