#include "terrain/stable_pits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "terrain/routing.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

// Pit numbers of the data cells, row by row.
std::vector<std::int32_t> Labels(const PitGrid& g) {
  std::vector<std::int32_t> out;
  for (std::int32_t r = 1; r <= g.rows(); ++r) {
    for (std::int32_t c = 1; c <= g.cols(); ++c) out.push_back(g[r][c]);
  }
  return out;
}

struct Outlet {
  std::int32_t count, row, col;
};

struct RuleCase {
  std::string name;
  std::int32_t rows, cols;
  std::vector<float> z;
  std::vector<std::uint8_t> noData;  // empty: every cell holds data
  std::vector<std::int32_t> labels;
  std::vector<Outlet> pits;  // by pit number from 1; row and col NoOutlet without one
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(DetectPitsStable, FollowsTheRuleOnHandWorkedGrids) {
  const std::vector<RuleCase> cases = {
      {"a flat on the edge rows alone is no pit",
       4, 4,
       {5, 5, 5, 9,  //
        8, 7, 6, 4,  //
        3, 2, 1, 0,  //
        10, 11, 12, 13},
       {},
       std::vector<std::int32_t>(16, 0),
       {}},
      {"one interior cell makes the whole flat a pit, edge cells included",
       4, 4,
       {5, 5, 5, 9,  //
        8, 5, 6, 4,  //
        3, 2, 1, 0,  //
        10, 11, 12, 13},
       {},
       {1, 1, 1, 0, /**/ 0, 1, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 0},
       {{4, 3, 3}}},
      {"equally low outlets: the smaller row first",
       4, 5,
       {20, 21, 22, 23, 3,  //
        24, 5, 5, 5, 25,  //
        3, 26, 27, 28, 29,  //
        30, 31, 32, 33, 34},
       {},
       {0, 0, 0, 0, 0, /**/ 0, 1, 1, 1, 0, /**/ 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0},
       {{3, 1, 5}}},
      {"equally low outlets on one row: the smaller column",
       4, 5,
       {20, 21, 22, 23, 24,  //
        25, 5, 5, 5, 26,  //
        3, 27, 28, 29, 3,  //
        30, 31, 32, 33, 34},
       {},
       {0, 0, 0, 0, 0, /**/ 0, 1, 1, 1, 0, /**/ 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0},
       {{3, 3, 1}}},
      {"a cell without data joins no pit and lies below any elevation, whatever it holds",
       4, 4,
       {9, 9, 9, 9,  //
        9, 5, 5, 1,  //
        9, 9, 5, 9,  //
        9, 9, -50, 9},
       {0, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 1, 0, /**/ 0, 0, 0, 0},
       {1, 1, 1, 1, /**/ 1, 2, 2, 0, /**/ 1, 1, 0, 0, /**/ 1, 1, 0, 0},
       {{9, 3, 3}, {2, 3, 3}}},
      {"NaN counts as no data",
       4, 4,
       {9, 9, 9, 9,  //
        9, 5, 5, 1,  //
        9, 9, kNaN, 9,  //
        9, 9, -50, 9},
       {},
       {1, 1, 1, 1, /**/ 1, 2, 2, 0, /**/ 1, 1, 0, 0, /**/ 1, 1, 0, 0},
       {{9, 3, 3}, {2, 3, 3}}},
      {"a diagonal chain makes one pit; a lone low cell is none",
       5, 5,
       {30, 31, 32, 33, 34,  //
        35, 4, 36, 37, 38,  //
        39, 40, 4, 0, 41,  //
        42, 43, 44, 4, 45,  //
        46, 47, 48, 49, 50},
       {},
       {0, 0, 0, 0, 0, /**/ 0, 1, 0, 0, 0, /**/ 0, 0, 1, 0, 0, /**/ 0, 0, 0, 1, 0, /**/ 0, 0, 0, 0, 0},
       {{3, 3, 4}}},
      {"a hollow has no outlet",
       4, 4,
       {9, 8, 7, 6,  //
        8, 2, 2, 5,  //
        7, 3, 2, 4,  //
        6, 5, 4, 3},
       {},
       {0, 0, 0, 0, /**/ 0, 1, 1, 0, /**/ 0, 0, 1, 0, /**/ 0, 0, 0, 0},
       {{3, NoOutlet, NoOutlet}}},
  };
  for (const RuleCase& c : cases) {
    ProjectState s = test::MakeState(c.rows, c.cols, 1.0, c.z, {});
    s.DemNoData = c.noData;
    PitGrid grid;
    const std::vector<PitRecord> table = DetectPitsStable(s, grid);
    EXPECT_EQ(Labels(grid), c.labels) << c.name;
    ASSERT_EQ(table.size(), c.pits.size() + 1) << c.name;
    for (std::size_t k = 0; k < c.pits.size(); ++k) {
      EXPECT_EQ(table[k + 1].CellCount, c.pits[k].count) << c.name << " pit " << k + 1;
      EXPECT_EQ(table[k + 1].OutletRow, c.pits[k].row) << c.name << " pit " << k + 1;
      EXPECT_EQ(table[k + 1].OutletCol, c.pits[k].col) << c.name << " pit " << k + 1;
    }
    for (std::int32_t r = 0; r <= c.rows + 1; ++r) {
      EXPECT_EQ(grid[r][0], 0);
      EXPECT_EQ(grid[r][c.cols + 1], 0);
    }
    for (std::int32_t col = 0; col <= c.cols + 1; ++col) {
      EXPECT_EQ(grid[0][col], 0);
      EXPECT_EQ(grid[c.rows + 1][col], 0);
    }
  }
}

TEST(DetectPitsStable, PitsHaveNoRadiusOrCountLimitAndAreNumberedByTheirFirstCell) {
  // 700 level pairs down the western edge, each lower than the pair above it, and a 3 x 300 flat
  // whose first cell (2, 3) lies between the first cells of the first two pairs, (2, 1) and (3, 1).
  const std::int32_t rows = 702, cols = 310;
  std::vector<float> z(static_cast<std::size_t>(rows) * cols);
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t c = 0; c < cols; ++c) z[static_cast<std::size_t>(r) * cols + c] = 20000.0f + r + 3.0f * c;
  }
  const auto at = [&](std::int32_t r, std::int32_t c) -> float& { return z[static_cast<std::size_t>(r - 1) * cols + (c - 1)]; };
  for (std::int32_t r = 2; r <= 701; ++r) at(r, 1) = at(r, 2) = 10000.0f - r;  // edge pair, with an interior cell
  at(702, 1) = 0.0f;
  for (std::int32_t r = 2; r <= 4; ++r) {
    for (std::int32_t c = 3; c <= 302; ++c) at(r, c) = 15000.0f;
  }
  ProjectState s = test::MakeState(rows, cols, 1.0, z, {});
  PitGrid grid;
  const auto table = DetectPitsStable(s, grid);
  ASSERT_EQ(table.size(), 702u);
  EXPECT_FALSE(AnyPitWithoutOutlet(table));
  EXPECT_EQ(grid[2][1], 1);
  EXPECT_EQ(grid[2][3], 2);
  EXPECT_EQ(grid[4][302], 2);
  EXPECT_EQ(table[2].CellCount, 900);
  EXPECT_EQ(table[2].OutletRow, 5);  // the lowest of the pairs' cells around it
  EXPECT_EQ(table[2].OutletCol, 2);
  EXPECT_EQ(grid[3][1], 3);
  EXPECT_EQ(grid[701][2], 701);
  EXPECT_EQ(table[701].OutletRow, 702);
  EXPECT_EQ(table[701].OutletCol, 1);
  for (std::size_t k = 1; k < table.size(); ++k) EXPECT_EQ(table[k].CellCount, k == 2 ? 900 : 2) << k;
}

TEST(DetectPitsStable, OneFlatOfMillionsOfCellsNeedsNoDeepStack) {
  const std::int32_t n = 2000;
  ProjectState s = test::MakeState(n, n, 1.0, std::vector<float>(static_cast<std::size_t>(n) * n, 7.0f), {});
  s.Dem[n][n] = 6.0f;
  PitGrid grid;
  const auto table = DetectPitsStable(s, grid);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].CellCount, n * n - 1);
  EXPECT_EQ(table[1].OutletRow, n);
  EXPECT_EQ(table[1].OutletCol, n);
}

TEST(DetectPitsStable, StopsWhenCancelled) {
  const ProjectState s = test::EastFallingPlane(5, 5, 1.0, 1.0f);
  CancelFlag cancel;
  cancel.Request();
  PitGrid grid;
  EXPECT_THROW(DetectPitsStable(s, grid, cancel), Cancelled);
}

TEST(CalcUpslopeAreaPitCorrected, TheStableOrderTakesConnectedCellsOnly) {
  // The level pair at 10 is a hollow. The classic growth also takes the 10 two rings away, which
  // has a lower neighbour, and routes; the stable rule leaves that cell out and stops.
  ProjectState s = test::MakeState(5, 6, 1.0,
                                   {21, 22, 23, 24, 25, 26,  //
                                    27, 10, 10, 28, 29, 30,  //
                                    31, 32, 33, 34, 35, 36,  //
                                    37, 38, 39, 10, 40, 41,  //
                                    42, 43, 44, 45, 1, 46},
                                   {});
  for (const CellOrderKind order : {CellOrderKind::Classic, CellOrderKind::Stable}) {
    Rraster area;
    AllocRraster(s, area);
    test::RecordingStatus status;
    EXPECT_EQ(CalcUpslopeAreaPitCorrected(s, RoutingMethod::SteepestDescent, 100, area, status, order),
              order == CellOrderKind::Classic);
  }
}

}  // namespace
}  // namespace hilvan
