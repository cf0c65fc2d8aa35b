// The made-up terrain of the examples and benchmarks: what its users rely on.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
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

// A 64-bit FNV-1a over the bits of the data cells.
template <typename T>
std::uint64_t Fingerprint(const Grid<T>& g, std::int32_t rows, std::int32_t cols) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::int32_t r = 1; r <= rows; ++r) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(g[r] + 1);
    for (std::size_t i = 0; i < static_cast<std::size_t>(cols) * sizeof(T); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  }
  return h;
}

// Grids of any size are made a window at a time, so every window must hold what the whole grid holds,
// and the whole grid what it always held (the examples, benchmarks and reference runs use it).
TEST(SyntheticTerrain, AnyWindowHoldsWhatTheWholeGridHoldsAndThatStaysAsItWas) {
  struct Case {
    SyntheticTerrainSize size;
    std::uint64_t dem, parcels;  // fingerprints of the grids as they have always been made
  };
  for (const Case& k : {Case{{333, 517, 2.5, 9}, 0x90af0103fd58b08bull, 0xcd3a432b41846a3aull},
                        Case{{1700, 450, 10.0, 4}, 0x359747824e6e5358ull, 0x2a529203c77a8b87ull}}) {
    const SyntheticTerrainSize& size = k.size;
    SCOPED_TRACE(size.seed);
    ProjectState s;
    MakeSyntheticTerrain(s, size);
    EXPECT_EQ(Fingerprint(s.Dem, size.rows, size.cols), k.dem);
    EXPECT_EQ(Fingerprint(s.Parcels, size.rows, size.cols), k.parcels);
    // Windows that cut flats, hollows and fields anywhere, down to single cells and up to the edges.
    const std::vector<Window> windows = {{0, 0, 1, 1},           {0, 0, size.rows, 7},       {150, 140, 40, 45},
                                         {161, 0, 1, size.cols}, {size.rows - 3, size.cols - 317, 3, 317}, {37, 91, 256, 256},
                                         {size.rows - 1, size.cols - 1, 1, 1}};
    for (const Window& w : windows) {
      SCOPED_TRACE(std::to_string(w.row) + "," + std::to_string(w.col));
      const std::size_t stride = static_cast<std::size_t>(w.cols) + 3;  // rows of the window need not touch
      std::vector<float> z(static_cast<std::size_t>(w.rows) * stride, -1.0f);
      std::vector<std::int16_t> p(z.size(), -1);
      SyntheticDemWindow(size, w, z.data(), stride);
      SyntheticParcelWindow(size, w, p.data(), stride);
      for (std::int32_t r = 0; r < w.rows; ++r) {
        for (std::int32_t c = 0; c < w.cols; ++c) {
          const std::size_t i = static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(c);
          ASSERT_EQ(z[i], s.Dem[w.row + r + 1][w.col + c + 1]) << r << "," << c;
          ASSERT_EQ(p[i], s.Parcels[w.row + r + 1][w.col + c + 1]) << r << "," << c;
        }
        ASSERT_EQ(z[static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(w.cols)], -1.0f);
      }
    }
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
