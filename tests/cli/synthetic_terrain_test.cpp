// The made-up terrain of the examples and benchmarks: what its users rely on.
#include <cstring>
#include <tuple>

#include <gtest/gtest.h>

#include "raster/status.h"
#include "terrain/routing.h"
#include "terrain/slope_aspect.h"
#include "terrain/synthetic_terrain.h"

namespace hilvan {
namespace {

struct Census {
  int flatCells = 0;  // cells with a neighbour of the same elevation
  int hollows = 0;    // cells below all eight neighbours
  int noLowerNeighbour = 0;
  int parcelZero = 0;
};

Census Count(const ProjectState& s) {
  Census n;
  for (int r = 1; r <= s.Rows; ++r) {
    for (int c = 1; c <= s.Cols; ++c) {
      const float z = s.Dem[r][c];
      int lower = 0, equal = 0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr == 0 && dc == 0) continue;
          const int rr = r + dr, cc = c + dc;
          if (rr < 1 || rr > s.Rows || cc < 1 || cc > s.Cols) continue;
          lower += s.Dem[rr][cc] < z;
          equal += s.Dem[rr][cc] == z;
        }
      n.flatCells += equal > 0;
      n.noLowerNeighbour += lower == 0 && r < s.Rows && c < s.Cols;
      n.hollows += lower == 0 && equal == 0 && r > 1 && c > 1 && r < s.Rows && c < s.Cols &&
                   [&] {
                     for (int dr = -1; dr <= 1; ++dr)
                       for (int dc = -1; dc <= 1; ++dc)
                         if ((dr || dc) && !(s.Dem[r + dr][c + dc] > z)) return false;
                     return true;
                   }();
      n.parcelZero += s.Parcels[r][c] == 0;
    }
  }
  return n;
}

TEST(SyntheticTerrain, SameSeedSameGridsOtherSeedOtherGrids) {
  ProjectState a, b, c;
  MakeSyntheticTerrain(a, {50, 70, 5.0, 3});
  MakeSyntheticTerrain(b, {50, 70, 5.0, 3});
  MakeSyntheticTerrain(c, {50, 70, 5.0, 4});
  EXPECT_EQ(std::memcmp(a.Dem.data(), b.Dem.data(), a.Dem.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.Parcels.data(), b.Parcels.data(), a.Parcels.size() * sizeof(std::int16_t)), 0);
  EXPECT_NE(std::memcmp(a.Dem.data(), c.Dem.data(), a.Dem.size() * sizeof(float)), 0);
  EXPECT_EQ(a.Resolution, 5.0);
  EXPECT_EQ(a.MaxX - a.MinX, 70 * 5.0);
  EXPECT_EQ(a.MaxY - a.MinY, 50 * 5.0);
  // Border rings as the readers leave them: copied edges, parcel 0.
  EXPECT_EQ(a.Dem[0][0], a.Dem[1][1]);
  EXPECT_EQ(a.Dem[51][35], a.Dem[50][35]);
  EXPECT_EQ(a.Parcels[0][5], 0);
  EXPECT_EQ(a.Parcels[51][71], 0);
}

TEST(SyntheticTerrain, HasFlatsHollowsRoadsAndATenthOutsideParcels) {
  for (const auto& [rows, cols, res, seed] : {std::tuple{200, 240, 10.0, 1u}, std::tuple{300, 180, 1.0, 99u}}) {
    SCOPED_TRACE(seed);
    ProjectState s;
    MakeSyntheticTerrain(s, {rows, cols, res, seed});
    const Census n = Count(s);
    const double cells = double(rows) * cols;
    EXPECT_GT(n.flatCells, 36);  // at least one flat of 6 x 6
    EXPECT_GE(n.hollows, 2);
    // Only flats, hollows and cells whose lower neighbours lie in a flat have none lower.
    EXPECT_LT(n.noLowerNeighbour, n.flatCells + n.hollows + 1);
    EXPECT_GT(n.parcelZero / cells, 0.06);
    EXPECT_LT(n.parcelZero / cells, 0.15);
  }
}

// With pit correction on, every flat of the terrain must find an outlet, at any cell size.
TEST(SyntheticTerrain, PitCorrectionFindsAnOutletForEveryFlat) {
  for (const auto& [rows, cols, res, seed] :
       {std::tuple{120, 160, 10.0, 1u}, std::tuple{400, 330, 1.0, 5u}, std::tuple{170, 170, 30.0, 12345u}}) {
    SCOPED_TRACE(seed);
    ProjectState s;
    MakeSyntheticTerrain(s, {rows, cols, res, seed});
    ComputeSlopeAspect(s);
    Rraster area;
    AllocRraster(s, area);
    NullStatusSink quiet;
    EXPECT_TRUE(CalcUpslopeAreaPitCorrected(s, RoutingMethod::FluxDecomposition, 50, area, quiet));
  }
}

}  // namespace
}  // namespace hilvan
