#include "terrain/slope_aspect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "terrain_fixture.h"

namespace hilvan {
namespace {

constexpr double kPi = std::numbers::pi;

struct AspectCase {
  const char* name;
  float north, west, east, south;
  double aspect;
};

// The centre of a 3 x 3 grid whose cardinal neighbours are given; corners at the centre's height.
ProjectState Cross(const AspectCase& c) {
  const float m = 50.0f;
  return test::MakeState(3, 3, 10.0, {m, c.north, m, c.west, m, c.east, m, c.south, m}, {});
}

TEST(CellAspect, PointsDownhillClockwiseFromNorth) {
  const std::vector<AspectCase> cases = {
      {"flat", 50, 50, 50, 50, 0.0},
      {"west higher", 50, 52, 48, 50, kPi / 2},
      {"east higher", 50, 48, 52, 50, 3 * kPi / 2},
      {"north higher", 52, 50, 50, 48, kPi},
      {"south higher", 48, 50, 50, 52, 0.0},
      {"north and west higher", 52, 52, 48, 48, 3 * kPi / 4},
      {"south and west higher", 48, 52, 48, 52, kPi / 4},
      {"north and east higher", 52, 48, 52, 48, 5 * kPi / 4},
      {"south and east higher", 48, 48, 52, 52, 7 * kPi / 4},
      {"mostly north", 58, 51, 49, 42, kPi - std::atan(2.0 / 16.0)},
  };
  for (const auto& c : cases) {
    const ProjectState s = Cross(c);
    EXPECT_NEAR(CellAspect(s, 2, 2), c.aspect, 1e-12) << c.name;
    EXPECT_EQ(s.Aspect[2][2], static_cast<float>(CellAspect(s, 2, 2))) << c.name;
  }
}

TEST(CellSlope, UsesCentralDifferencesOverTwoCells) {
  // dNS = 4 / 20, dEW = 3 / 20: slope = atan(0.25).
  const ProjectState s = Cross({"", 52, 51.5f, 48.5f, 48, 0});
  EXPECT_NEAR(CellSlope(s, 2, 2), std::atan(0.25), 1e-15);
  EXPECT_EQ(s.Slope[2][2], static_cast<float>(std::atan(0.25)));
  EXPECT_EQ(CellSlope(Cross({"", 50, 50, 50, 50, 0}), 2, 2), 0.0);
}

TEST(CellSlope, EdgeCellsSeeTheCopiedBorderAndKeepTheDivisor) {
  // A column falling southwards by 3 per row: row 1 sees |z1 - z2| / (2 res), an interior row
  // |z(r-1) - z(r+1)| / (2 res).
  const ProjectState s = test::MakeState(3, 1, 10.0, {9, 6, 3}, {});
  EXPECT_DOUBLE_EQ(CellSlope(s, 1, 1), std::atan(3.0 / 20.0));
  EXPECT_DOUBLE_EQ(CellSlope(s, 2, 1), std::atan(6.0 / 20.0));
  EXPECT_DOUBLE_EQ(CellSlope(s, 3, 1), std::atan(3.0 / 20.0));
  EXPECT_DOUBLE_EQ(CellAspect(s, 1, 1), kPi);
}

TEST(ComputeSlopeAspect, FillsEveryDataCellOfALargeGridAsTheCellFunctionsDoInOneStepOrTwo) {
  // Large enough to be split over threads: smooth heights, where nearly every pair of differences is
  // new, and heights in centimetre steps of a few values, where the same pairs come back often.
  const std::int32_t rows = 300, cols = 250;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> step(0, 6);
  for (const bool stepped : {false, true}) {
    std::vector<float> z;
    for (std::int32_t r = 0; r < rows; ++r) {
      for (std::int32_t c = 0; c < cols; ++c) {
        z.push_back(stepped ? 100.0f + static_cast<float>(step(random)) / 100.0f
                            : static_cast<float>(std::sin(r * 0.07) * 30 + std::cos(c * 0.05) * 20));
      }
    }
    const ProjectState s = test::MakeState(rows, cols, 5.0, z, {});
    // The same in two steps, slope first and aspect later, as a run that routes without aspect does.
    ProjectState apart = test::MakeState(rows, cols, 5.0, z, {});
    apart.Slope.Release();
    apart.Aspect.Release();
    ComputeSlope(apart);
    EXPECT_EQ(apart.Aspect[rows / 2][cols / 2], 0.0f);  // allocated, not yet filled
    ComputeAspect(apart);
    for (std::int32_t r = 1; r <= rows; ++r) {
      for (std::int32_t c = 1; c <= cols; ++c) {
        ASSERT_EQ(s.Slope[r][c], static_cast<float>(CellSlope(s, r, c))) << r << "," << c << " stepped " << stepped;
        ASSERT_EQ(s.Aspect[r][c], static_cast<float>(CellAspect(s, r, c))) << r << "," << c << " stepped " << stepped;
        ASSERT_EQ(apart.Slope[r][c], s.Slope[r][c]) << r << "," << c << " stepped " << stepped;
        ASSERT_EQ(apart.Aspect[r][c], s.Aspect[r][c]) << r << "," << c << " stepped " << stepped;
      }
    }
    EXPECT_EQ(s.Slope[0][1], 0.0f);  // the border ring is never written
  }
}

}  // namespace
}  // namespace hilvan
