/*
 * Checks pit detection in two stages: first the whole-grid detector against grids worked out by
 * hand, then the tiled route against the whole-grid detector. For the tiled route a terrain is cut
 * into tiles with a one-cell halo, each tile is summarised, the summary goes through bytes and
 * back, and the shuffled summaries are joined in a directory that is then asked for pits and
 * labels. The two routes count differently: the whole grid has rows and columns from 1 inside a
 * border ring, the tiled side from 0. Tiled pits are identified by the row-major index of their
 * first cell, which lets both results be matched.
 */
#include "terrain/stable_pits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "terrain/routing.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

// Pit numbers of the data cells, row by row.
std::vector<std::int32_t> Labels(const PitGrid& g) {
  std::vector<std::int32_t> out;
  // Starts at 1 and stops at rows() and cols(), so the border ring stays out and the result lines
  // up with the row-major label lists of the cases.
  for (std::int32_t r = 1; r <= g.rows(); ++r) {
    for (std::int32_t c = 1; c <= g.cols(); ++c) out.push_back(g[r][c]);
  }
  return out;
}

// What a case expects of one pit: its number of cells, then the row and column of its outlet, both
// counted from 1.
struct Outlet {
  std::int32_t count, row, col;
};

struct RuleCase {
  std::string name;
  std::int32_t rows, cols;
  std::vector<float> z;
  std::vector<std::uint8_t> noData;  // empty: every cell holds data
  // Row-major like z, with 0 for a cell in no pit.
  std::vector<std::int32_t> labels;
  std::vector<Outlet> pits;  // by pit number from 1; row and col NoOutlet without one
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(DetectPitsStable, FollowsTheRuleOnHandWorkedGrids) {
  // Worked through, the rule is: equal cells joined in eight directions form a pit if there are at
  // least two and one lies off the grid's edge; the outlet is the lowest neighbour below them. In
  // the second case the four cells at 5 touch 3, 2 and 1, so the outlet is the 1 at (3, 3). In the
  // no-data case (3, 3) holds 5 yet beats the -50 at (4, 3), and the two 9s in the last column
  // stay unlabelled because both are edge cells.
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
    // The mask covers the data cells alone, row-major without a border, and is set after MakeState
    // because that helper takes elevations and parcels only.
    s.DemNoData = c.noData;
    PitGrid grid;
    const std::vector<PitRecord> table = DetectPitsStable(s, grid);
    EXPECT_EQ(Labels(grid), c.labels) << c.name;
    // Entry 0 of the table belongs to no pit, hence the extra one. This has to be an ASSERT: the
    // loop below indexes table[k + 1] and would run past a shorter table.
    ASSERT_EQ(table.size(), c.pits.size() + 1) << c.name;
    for (std::size_t k = 0; k < c.pits.size(); ++k) {
      EXPECT_EQ(table[k + 1].CellCount, c.pits[k].count) << c.name << " pit " << k + 1;
      EXPECT_EQ(table[k + 1].OutletRow, c.pits[k].row) << c.name << " pit " << k + 1;
      EXPECT_EQ(table[k + 1].OutletCol, c.pits[k].col) << c.name << " pit " << k + 1;
    }
    // The ring around the data must carry label 0 on all four sides, corners included, so that
    // looking at the neighbours of an edge cell finds no pit there.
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
    // Neighbours differ by 1, 3, 2 or 4 on this plane, so it holds no flat of its own and the pits
    // counted below are just those laid on it.
    for (std::int32_t c = 0; c < cols; ++c) z[static_cast<std::size_t>(r) * cols + c] = 20000.0f + r + 3.0f * c;
  }
  const auto at = [&](std::int32_t r, std::int32_t c) -> float& { return z[static_cast<std::size_t>(r - 1) * cols + (c - 1)]; };
  // The pair in row r lies at 10000 - r, from 9998 down to 9299, so each pair but the last drains
  // to the pair below it and the last one to the 0 in row 702.
  for (std::int32_t r = 2; r <= 701; ++r) at(r, 1) = at(r, 2) = 10000.0f - r;  // edge pair, with an interior cell
  at(702, 1) = 0.0f;
  for (std::int32_t r = 2; r <= 4; ++r) {
    for (std::int32_t c = 3; c <= 302; ++c) at(r, c) = 15000.0f;
  }
  ProjectState s = test::MakeState(rows, cols, 1.0, z, {});
  PitGrid grid;
  const auto table = DetectPitsStable(s, grid);
  // 700 pairs and one flat make 701 pits, plus the unused entry 0.
  ASSERT_EQ(table.size(), 702u);
  EXPECT_FALSE(AnyPitWithoutOutlet(table));
  EXPECT_EQ(grid[2][1], 1);
  EXPECT_EQ(grid[2][3], 2);
  EXPECT_EQ(grid[4][302], 2);
  EXPECT_EQ(table[2].CellCount, 900);
  // Column 2 touches the flat in rows 1 to 5; the pair cells there fall from 9998 in row 2 to 9995
  // in row 5, which makes (5, 2) the outlet.
  EXPECT_EQ(table[2].OutletRow, 5);  // the lowest of the pairs' cells around it
  EXPECT_EQ(table[2].OutletCol, 2);
  EXPECT_EQ(grid[3][1], 3);
  // The flat takes number 2, so from row 3 on a pair's number equals its row.
  EXPECT_EQ(grid[701][2], 701);
  EXPECT_EQ(table[701].OutletRow, 702);
  EXPECT_EQ(table[701].OutletCol, 1);
  for (std::size_t k = 1; k < table.size(); ++k) EXPECT_EQ(table[k].CellCount, k == 2 ? 900 : 2) << k;
}

TEST(DetectPitsStable, OneFlatOfMillionsOfCellsNeedsNoDeepStack) {
  const std::int32_t n = 2000;
  ProjectState s = test::MakeState(n, n, 1.0, std::vector<float>(static_cast<std::size_t>(n) * n, 7.0f), {});
  // The one cell below 7 sits in the last corner, which leaves a single connected flat of 2000 *
  // 2000 - 1 = 3,999,999 cells with its outlet at (2000, 2000).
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
  // Requested before the call, so the exception does not depend on timing between threads.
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
    // Area and status are made anew for each order, so the second run cannot pass or fail on what
    // the first one left behind.
    Rraster area;
    AllocRraster(s, area);
    test::RecordingStatus status;
    // The lone 10 at (4, 4) touches the 1 at (5, 5). Classic growth reaches that way out and
    // returns true; the stable order sees only the pair at (2, 2) and (2, 3), whose neighbours are
    // all higher, and returns false.
    EXPECT_EQ(CalcUpslopeAreaPitCorrected(s, RoutingMethod::SteepestDescent, 100, area, status, order),
              order == CellOrderKind::Classic);
  }
}

// ---- Tile by tile: the same pits as on the whole grid ----

// A grid as the tiled run sees it: elevations, cell states and parcels, row by row.
struct Terrain {
  std::string name;
  std::int32_t rows = 0, cols = 0;
  std::vector<float> z;
  // tiled::kCellData marks a cell with data. InMemory passes the same values on as DemNoData, so
  // both routes must read them alike.
  std::vector<std::uint8_t> state;
  std::vector<std::int16_t> parcel;
  std::int64_t pits = -1;  // how many pits the grid holds, when the case is about that; else -1

  // Row and column count from 0 here, unlike ProjectState, where the first data cell is [1][1].
  float& Z(std::int32_t r, std::int32_t c) { return z[static_cast<std::size_t>(r) * cols + c]; }
};

Terrain Blank(std::string name, std::int32_t rows, std::int32_t cols) {
  // The list stops before pits, which therefore keeps its default of -1, meaning that no count is
  // checked.
  Terrain t{std::move(name), rows, cols, {}, {}, {}};
  const std::size_t n = static_cast<std::size_t>(rows) * cols;
  t.z.resize(n);
  // A plane falling to the south-east, no two neighbours equal.
  for (std::int32_t r = 0; r < rows; ++r) {
    // Steps between neighbours are 3, 5, 8 or 2, so a flat in a finished case comes from what was
    // laid on the plane.
    for (std::int32_t c = 0; c < cols; ++c) t.Z(r, c) = 1000.0f - static_cast<float>(3 * r + 5 * c);
  }
  t.state.assign(n, tiled::kCellData);
  t.parcel.resize(n);
  // Parcels run 1, 2, 3, 1 and so on, so cells next to each other in a row differ and an outlet
  // parcel read one column off is noticed.
  for (std::size_t i = 0; i < n; ++i) t.parcel[i] = static_cast<std::int16_t>(1 + i % 3);
  return t;
}

// Few elevations at random, so flats of every shape; nodata patches, NaN cells, parcels at random.
Terrain RandomLevels(std::uint32_t seed, std::int32_t rows, std::int32_t cols, int levels) {
  Terrain t = Blank("random levels, seed " + std::to_string(seed), rows, cols);
  std::mt19937 rng(seed);
  // The generator's sequence is fixed by the C++ standard and the plain remainder keeps it so,
  // which a standard distribution would not; a seed names the same terrain everywhere. levels must
  // be positive.
  for (float& v : t.z) v = static_cast<float>(rng() % levels);
  for (int patch = 0; patch < 4; ++patch) {
    const std::int32_t r0 = static_cast<std::int32_t>(rng() % rows), c0 = static_cast<std::int32_t>(rng() % cols);
    // Patches of up to 4 x 5 cells are clipped at the last row and column; they may overlap one
    // another.
    for (std::int32_t r = r0; r < std::min(rows, r0 + 4); ++r) {
      for (std::int32_t c = c0; c < std::min(cols, c0 + 5); ++c) t.state[static_cast<std::size_t>(r) * cols + c] = 1;
    }
  }
  // The six draws may hit the same cell twice or land in a no-data patch, so six is an upper
  // bound.
  for (int k = 0; k < 6; ++k) t.z[rng() % t.z.size()] = std::numeric_limits<float>::quiet_NaN();
  for (auto& p : t.parcel) p = static_cast<std::int16_t>(rng() % 4);
  return t;
}

// A falling plane with rectangles and blobs of one level laid on it: flats with outlets mostly.
Terrain PlaneWithFlats(std::uint32_t seed, std::int32_t rows, std::int32_t cols) {
  Terrain t = Blank("plane with flats, seed " + std::to_string(seed), rows, cols);
  std::mt19937 rng(seed);
  for (int k = 0; k < 25; ++k) {
    const std::int32_t r0 = static_cast<std::int32_t>(rng() % rows), c0 = static_cast<std::int32_t>(rng() % cols);
    const std::int32_t h = 1 + static_cast<std::int32_t>(rng() % 9), w = 1 + static_cast<std::int32_t>(rng() % 12);
    // On the untouched plane the north-west corner is the highest cell of its rectangle, so the
    // ground to the south and east lies lower and gives the flat an outlet. An earlier rectangle
    // may already have changed that corner.
    const float level = t.Z(r0, c0);
    for (std::int32_t r = r0; r < std::min(rows, r0 + h); ++r) {
      for (std::int32_t c = c0; c < std::min(cols, c0 + w); ++c) {
        // About one cell in five keeps its height, which leaves ragged outlines and holes instead
        // of full rectangles.
        if (rng() % 5 != 0) t.Z(r, c) = level;
      }
    }
  }
  return t;
}

std::vector<Terrain> TiledCases() {
  std::vector<Terrain> cases;
  cases.push_back(RandomLevels(1, 41, 53, 3));
  cases.push_back(RandomLevels(2, 30, 30, 6));
  cases.push_back(PlaneWithFlats(3, 47, 38));
  {
    Terrain t = Blank("a plateau over 3 x 3 tiles of 7", 25, 25);
    // The plane's lowest cell is 1000 - (3 * 24 + 5 * 24) = 808, so the plateau at 50 lies below
    // all of its surroundings and would be a hollow without the hole in its middle.
    for (std::int32_t r = 2; r <= 22; ++r) {
      for (std::int32_t c = 2; c <= 22; ++c) t.Z(r, c) = 50.0f;
    }
    t.state[static_cast<std::size_t>(12) * 25 + 12] = 1;  // a hole: no part of it, and the outlet
    t.pits = 1;
    cases.push_back(std::move(t));
  }
  {
    // Two arms of a U, two columns apart, that join only at its foot, two tiles of 7 further south.
    Terrain t = Blank("a U-shaped flat joined only through a far tile, and a ring", 24, 14);
    // With tiles of 7, rows 1 to 6 show the arms as two separate pieces. They become one pit
    // through row 20, two tiles south, so the joining has to carry across several tiles.
    for (std::int32_t r = 1; r <= 20; ++r) t.Z(r, 1) = t.Z(r, 3) = 400.0f;
    t.Z(20, 2) = 400.0f;
    t.Z(21, 2) = 0.0f;
    // A square ring around a higher middle, crossing tile edges on all four sides; a hollow.
    for (std::int32_t i = 4; i <= 9; ++i) t.Z(4, i + 2) = t.Z(9, i + 2) = t.Z(i, 6) = t.Z(i, 11) = 700.0f;
    // The U and the ring. The plane stays at 866 or above, inside the ring as well as around it,
    // so the ring at 700 has no outlet.
    t.pits = 2;
    cases.push_back(std::move(t));
  }
  {
    // Pairs that touch only diagonally across the corner of four tiles of 7 (rows 6 and 7, columns
    // 6 and 7, and 13 and 14), and across a corner of tiles of 2 and 3 as well.
    Terrain t = Blank("diagonal joints across tile corners", 16, 16);
    // With tiles of 7 these two cells lie in diagonally opposite tiles and meet only through the
    // corner cell of each other's halo.
    t.Z(6, 6) = t.Z(7, 7) = 2000.0f;
    t.Z(6, 14) = t.Z(7, 13) = 2001.0f;
    t.Z(5, 5) = 2002.0f;  // no joint: (5, 5) and (6, 6) differ
    t.pits = 2;
    cases.push_back(std::move(t));
  }
  {
    // A flat along the whole northern edge, lower than everything but outside: no pit. A flat
    // along the western edge that reaches one interior cell: a pit. A hollow astride a tile edge.
    Terrain t = Blank("edge flats and a hollow without outlet", 20, 20);
    for (std::int32_t c = 0; c < 20; ++c) t.Z(0, c) = -10.0f;
    for (std::int32_t r = 3; r < 15; ++r) t.Z(r, 0) = 10.0f;
    // The one interior cell of this flat. With tiles of 7 it lies in the tile of rows 7 to 13, so
    // the piece in rows 3 to 6 has edge cells alone and its status is known only after joining.
    t.Z(9, 1) = 10.0f;
    t.Z(15, 0) = 0.0f;
    for (std::int32_t r = 12; r <= 15; ++r) {
      for (std::int32_t c = 6; c <= 8; ++c) t.Z(r, c) = -500.0f;
    }
    // The western flat of 13 cells, with its outlet at (15, 0), and the hollow of 12; the northern
    // row does not count.
    t.pits = 2;
    cases.push_back(std::move(t));
  }
  return cases;
}

// One tile with its halo cut from a terrain; cells beyond the grid are marked outside.
struct TileCut {
  // Built from pointers into the three vectors below. Moving a TileCut keeps them valid because
  // the vectors hand over their buffers; a copy's view would still point into the source.
  tiled::PitTileView view;
  std::vector<float> z;
  std::vector<std::uint8_t> state;
  std::vector<std::int16_t> parcel;
};

TileCut Cut(const Terrain& t, const Window& w, std::int32_t index) {
  TileCut cut;
  // One halo cell on each side: a 3 x 3 tile takes 5 x 5 = 25 cells.
  const std::size_t n = static_cast<std::size_t>(w.rows + 2) * static_cast<std::size_t>(w.cols + 2);
  cut.z.assign(n, 0.0f);
  cut.state.assign(n, tiled::kCellOutside);
  cut.parcel.assign(n, 0);
  std::size_t p = 0;
  for (std::int64_t r = w.row - 1; r <= w.row + w.rows; ++r) {
    for (std::int64_t c = w.col - 1; c <= w.col + w.cols; ++c, ++p) {
      // Skipped cells keep the outside state and zeros set above. The loop header advances p, so
      // continue does not put it out of step. A 3 x 3 tile at the corner of a 6 x 6 grid leaves 9
      // of its 25 cells outside.
      if (r < 0 || r >= t.rows || c < 0 || c >= t.cols) continue;
      const std::size_t g = static_cast<std::size_t>(r * t.cols + c);
      cut.z[p] = t.z[g];
      cut.state[p] = t.state[g];
      cut.parcel[p] = t.parcel[g];
    }
  }
  cut.view = {w, t.rows, t.cols, index, cut.z.data(), cut.state.data(), cut.parcel.data()};
  return cut;
}

std::vector<Window> Tiling(const Terrain& t, std::int32_t size) {
  std::vector<Window> tiles;
  for (std::int32_t r = 0; r < t.rows; r += size) {
    for (std::int32_t c = 0; c < t.cols; c += size) {
      // Windows at the far edges are clipped: 25 rows in tiles of 7 give 7, 7, 7 and 4. Tiles come
      // row by row, and a tile's place in this list serves as its index.
      tiles.push_back({r, c, std::min(size, t.rows - r), std::min(size, t.cols - c)});
    }
  }
  return tiles;
}

// The pit id of every cell on the whole grid in memory (-1 where none), and the pits by number.
struct WholeGridPits {
  std::vector<std::int64_t> ids;
  std::vector<PitRecord> table;
  // Translates a pit number of the table into the id used by the tiled side; entry 0 stays -1.
  std::vector<std::int64_t> idOfNumber;
  ProjectState state;
};

WholeGridPits InMemory(const Terrain& t) {
  WholeGridPits out;
  out.state = test::MakeState(t.rows, t.cols, 1.0, t.z, t.parcel);
  out.state.DemNoData = t.state;
  PitGrid grid;
  out.table = DetectPitsStable(out.state, grid);
  out.idOfNumber.assign(out.table.size(), -1);
  out.ids.assign(t.z.size(), -1);
  for (std::int32_t r = 0; r < t.rows; ++r) {
    for (std::int32_t c = 0; c < t.cols; ++c) {
      const std::int32_t k = grid[r + 1][c + 1];
      if (k == 0) continue;
      const std::int64_t index = static_cast<std::int64_t>(r) * t.cols + c;
      // The scan is row-major, so the first cell met of a pit has its smallest index, and that
      // index becomes the id.
      if (out.idOfNumber[k] < 0) out.idOfNumber[k] = index;
      out.ids[static_cast<std::size_t>(index)] = out.idOfNumber[k];
    }
  }
  return out;
}

TEST(PitDirectory, EqualsTheWholeGridForEveryTiling) {
  for (const Terrain& t : TiledCases()) {
    const WholeGridPits whole = InMemory(t);
    const std::int64_t pits = static_cast<std::int64_t>(whole.table.size()) - 1;
    // Checks the whole-grid result itself on the hand-built terrains, since the rest of the test
    // takes it as the truth.
    if (t.pits >= 0) {
      ASSERT_EQ(pits, t.pits) << t.name;
    }
    // Size 1 leaves each cell with its neighbours in the halo alone. The last two sizes put the
    // whole terrain in one tile, as no side here is longer than 53.
    for (const std::int32_t size : {1, 2, 3, 7, 64, std::max(t.rows, t.cols)}) {
      const std::string where = t.name + ", tiles of " + std::to_string(size);
      const std::vector<Window> windows = Tiling(t, size);
      std::vector<TileCut> cuts;
      std::vector<tiled::TilePits> summaries;
      for (std::size_t i = 0; i < windows.size(); ++i) {
        cuts.push_back(Cut(t, windows[i], static_cast<std::int32_t>(i)));
        const tiled::TilePits s = tiled::SummarizeTilePits(cuts.back().view);
        const std::vector<std::byte> bytes = tiled::SerializeTilePits(s);
        tiled::TilePits back = tiled::DeserializeTilePits(bytes);
        // Compares bytes, so a field lost or altered on the way is noticed if it is written at
        // all. From here on the copy read back is used, so the directory has to manage with what
        // was serialised.
        ASSERT_EQ(tiled::SerializeTilePits(back), bytes) << where;
        summaries.push_back(std::move(back));
      }
      // Any order of arrival.
      std::mt19937 rng(static_cast<std::uint32_t>(size));
      // Seeded with the tile size, so a failing order comes back on the next run.
      std::shuffle(summaries.begin(), summaries.end(), rng);
      const tiled::PitDirectory directory(std::move(summaries));

      // Equal counts, together with finding each expected id below, leave no room for a surplus
      // pit.
      ASSERT_EQ(directory.Count(), pits) << where;
      EXPECT_EQ(directory.AnyWithoutOutlet(), AnyPitWithoutOutlet(whole.table)) << where;
      for (std::size_t k = 1; k < whole.table.size(); ++k) {
        const PitRecord& expected = whole.table[k];
        const tiled::StablePit* pit = directory.Find(whole.idOfNumber[k]);
        ASSERT_NE(pit, nullptr) << where << " pit " << k;
        EXPECT_EQ(pit->cellCount, expected.CellCount) << where << " pit " << k;
        EXPECT_EQ(pit->elevation, t.z[static_cast<std::size_t>(pit->id)]) << where << " pit " << k;
        // A missing outlet is NoOutlet in the table but -1 in the directory, so it needs its own
        // branch; subtracting 1 is right just for real positions, where (3, 3) becomes (2, 2).
        if (expected.OutletRow == NoOutlet) {
          EXPECT_EQ(pit->outletRow, -1) << where << " pit " << k;
          EXPECT_EQ(pit->outletCol, -1) << where << " pit " << k;
        } else {
          EXPECT_EQ(pit->outletRow, expected.OutletRow - 1) << where << " pit " << k;
          EXPECT_EQ(pit->outletCol, expected.OutletCol - 1) << where << " pit " << k;
          EXPECT_EQ(pit->outletParcel, whole.state.Parcels[expected.OutletRow][expected.OutletCol])
              << where << " pit " << k;
        }
      }
      for (const TileCut& cut : cuts) {
        const Window& w = cut.view.tile;
        // -2 is no expected value, so a cell that Label leaves unwritten fails the comparison
        // below.
        std::vector<std::int64_t> ids(cut.z.size(), -2);
        directory.Label(cut.view, ids.data());
        std::size_t p = 0;
        for (std::int64_t r = w.row - 1; r <= w.row + w.rows; ++r) {
          for (std::int64_t c = w.col - 1; c <= w.col + w.cols; ++c, ++p) {
            const bool inGrid = r >= 0 && r < t.rows && c >= 0 && c < t.cols;
            // Halo cells are compared too: inside the grid they carry the id of the neighbouring
            // tile's pit, beyond it -1.
            const std::int64_t expected = inGrid ? whole.ids[static_cast<std::size_t>(r * t.cols + c)] : -1;
            ASSERT_EQ(ids[p], expected) << where << " at " << r << "," << c;
          }
        }
      }
    }
  }
}

TEST(PitDirectory, FindsNothingUnderIdsThatAreNoPit) {
  Terrain t = Blank("", 6, 6);
  // The pair straddles the edge between tiles of 3, so its id, 2 * 6 + 2 = 14, comes from the
  // western tile.
  t.Z(2, 2) = t.Z(2, 3) = 0.0f;
  std::vector<tiled::TilePits> summaries;
  std::vector<TileCut> cuts;
  for (const Window& w : Tiling(t, 3)) {
    cuts.push_back(Cut(t, w, static_cast<std::int32_t>(cuts.size())));
    summaries.push_back(tiled::SummarizeTilePits(cuts.back().view));
  }
  const tiled::PitDirectory directory(summaries);
  ASSERT_EQ(directory.Count(), 1);
  EXPECT_NE(directory.Find(2 * 6 + 2), nullptr);
  // Cell 15 belongs to the pit but is not its first cell, so it is no id.
  EXPECT_EQ(directory.Find(2 * 6 + 3), nullptr);
  EXPECT_EQ(directory.Find(-1), nullptr);
  // A tile the directory was not told of.
  TileCut stranger = Cut(t, {0, 0, 3, 3}, 99);
  std::vector<std::int64_t> ids(stranger.z.size());
  // The window is that of the first tile, but index 99 was in no summary, and that alone must be
  // refused.
  EXPECT_THROW(directory.Label(stranger.view, ids.data()), Error);
}

TEST(PitDirectory, RefusesSummariesThatDoNotFitTogether) {
  // A flat across the edge between two tiles: without the second tile the first one's joint
  // leads nowhere; a tile twice, or tiles of other grids, do not fit either.
  Terrain t = Blank("", 6, 6);
  t.Z(2, 2) = t.Z(2, 3) = 0.0f;
  const TileCut west = Cut(t, {0, 0, 6, 3}, 0), east = Cut(t, {0, 3, 6, 3}, 1);
  const tiled::TilePits w = tiled::SummarizeTilePits(west.view), e = tiled::SummarizeTilePits(east.view);
  EXPECT_THROW(tiled::PitDirectory({w}), Error);
  tiled::TilePits again = w;
  // The copy has the western tile's window and the index the eastern tile already uses.
  again.tileIndex = 1;
  EXPECT_THROW(tiled::PitDirectory({w, e, again}), Error);
  tiled::TilePits other = e;
  other.gridRows = 7;
  EXPECT_THROW(tiled::PitDirectory({w, other}), Error);
  // The same two summaries unaltered, and in reverse order, are accepted and give one pit.
  EXPECT_EQ(tiled::PitDirectory({e, w}).Count(), 1);
}

TEST(DeserializeTilePits, RefusesMalformedBytes) {
  Terrain t = RandomLevels(7, 20, 20, 3);
  const TileCut cut = Cut(t, {3, 3, 12, 12}, 5);
  const tiled::TilePits s = tiled::SummarizeTilePits(cut.view);
  // The damaged cases below index components[0], edge[0], pits[0] and pits[1], so the test stops
  // here if the terrain does not provide them.
  ASSERT_FALSE(s.components.empty());
  ASSERT_FALSE(s.edge.empty());
  ASSERT_GE(s.pits.size(), 2u);
  const std::vector<std::byte> good = tiled::SerializeTilePits(s);
  // The undamaged bytes must pass; otherwise the throws below would prove nothing about the
  // damage.
  EXPECT_NO_THROW(tiled::DeserializeTilePits(good));

  struct Damage {
    std::string name;
    std::vector<std::byte> bytes;
  };
  // Changes a fresh copy and serialises it, so each case has well-formed bytes with one wrong
  // content. This relies on SerializeTilePits writing such values without objecting.
  const auto with = [&](auto change) {
    tiled::TilePits d = s;
    change(d);
    return tiled::SerializeTilePits(d);
  };
  std::vector<std::byte> truncated(good.begin(), good.end() - 1);
  std::vector<std::byte> longer = good;
  longer.push_back(std::byte{0});
  std::vector<std::byte> badMagic = good;
  // Flipping all bits changes the byte whatever it held.
  badMagic[0] ^= std::byte{0xff};
  std::vector<std::byte> hugeCount = good;
  // The component count starts at byte 4 + 4 + 4 + 8 + 8 = 28; a change to the fields before it
  // must be followed here.
  std::memset(hugeCount.data() + 4 + 4 + 4 + 8 + 8, 0xff, 8);
  // Limits are hit at the first value outside: the 20 x 20 grid has cells 0 to 399 and columns 0
  // to 19, hence 400 and 20.
  const std::vector<Damage> cases = {
      {"empty", {}},
      {"truncated", truncated},
      {"a byte too many", longer},
      {"wrong magic", badMagic},
      {"component count beyond the bytes", hugeCount},
      {"edge cell of a missing component", with([](tiled::TilePits& d) { d.edge[0].component = 1000; })},
      {"edge cells out of order", with([](tiled::TilePits& d) { d.edge.push_back(d.edge.front()); })},
      {"cell beyond the grid", with([](tiled::TilePits& d) { d.components[0].first = 400; })},
      {"pits out of order", with([](tiled::TilePits& d) { std::swap(d.pits[0], d.pits[1]); })},
      {"a pit of one cell", with([](tiled::TilePits& d) { d.pits[0].cellCount = 1; })},
      {"a pit's outlet beyond the grid", with([](tiled::TilePits& d) { d.pits[0].outletCol = 20; })},
      {"grid of no rows", with([](tiled::TilePits& d) { d.gridRows = 0; })},
      {"outlet not below the flat",
       with([](tiled::TilePits& d) {
         // Row and column 0 are inside the grid and the outlet is marked as holding data, so what
         // remains wrong is its height: equal to the flat's, where it has to be lower.
         d.components[0].outletRow = d.components[0].outletCol = 0;
         d.components[0].outletNoData = false;
         d.components[0].outletZ = d.components[0].elevation;
       })},
  };
  for (const Damage& d : cases) EXPECT_THROW(tiled::DeserializeTilePits(d.bytes), Error) << d.name;
}

}  // namespace
}  // namespace hilvan
