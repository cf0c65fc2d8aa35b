#pragma once
// Small hand-made terrains and a status sink that keeps what it was told.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "raster/project_state.h"
#include "raster/status.h"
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

}  // namespace hilvan::test
