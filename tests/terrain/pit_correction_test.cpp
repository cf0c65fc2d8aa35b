#include "terrain/pit_correction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terrain/routing.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

using test::RecordingStatus;

// A flat pit of four cells at 10 whose outlet is the 5 at (4, 4); no other two neighbours are
// equal.
const std::vector<float> kPitDem = {
    31, 32, 33, 34, 35,  //
    36, 10, 10, 37, 38,  //
    39, 10, 10, 40, 41,  //
    42, 43, 44, 5,  45,  //
    46, 47, 48, 49, 50,
};

// Only the cell above the pit, the pit and the outlet lie in parcels.
std::vector<std::int16_t> PitParcels(std::int16_t outletParcel) {
  std::vector<std::int16_t> p(25, 0);
  p[1] = p[6] = p[7] = p[11] = p[12] = 1;
  p[18] = outletParcel;
  return p;
}

TEST(DetectPits, LabelsAFlatAndFindsItsLowestOutlet) {
  const ProjectState s = test::MakeState(5, 5, 1.0, kPitDem, {});
  PitGrid grid;
  const auto table = DetectPits(s, grid);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].CellCount, 4);
  EXPECT_EQ(table[1].OutletRow, 4);
  EXPECT_EQ(table[1].OutletCol, 4);
  for (std::int32_t r = 1; r <= 5; ++r) {
    for (std::int32_t c = 1; c <= 5; ++c) {
      const bool inPit = (r == 2 || r == 3) && (c == 2 || c == 3);
      EXPECT_EQ(grid[r][c], inPit ? 1 : 0) << r << "," << c;
    }
  }
}

TEST(DetectPits, OutletIsTheLowestOverAllRingsAndTheFirstMetAmongEquals) {
  // The flat of 4s, seeded at (2, 2), reaches the western edge (2, 1), which never seeds but
  // joins. Ring 0 meets (1, 3) = 1; ring 1 meets (4, 1) through (3, 2): it replaces the first
  // candidate only when strictly lower.
  struct Case {
    float corner;
    std::int32_t row, col;
  };
  for (const Case& c : {Case{1.0f, 1, 3}, Case{0.0f, 4, 1}}) {
    const ProjectState s = test::MakeState(4, 4, 1.0,
                                           {9, 8, 1, 7,  //
                                            4, 4, 6, 5,  //
                                            3, 4, 2, 9,  //
                                            c.corner, 1, 8, 9},
                                           {});
    PitGrid grid;
    const auto table = DetectPits(s, grid);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].CellCount, 3);
    EXPECT_EQ(grid[2][1], 1);
    EXPECT_EQ(grid[3][2], 1);
    EXPECT_EQ(table[1].OutletRow, c.row) << c.corner;
    EXPECT_EQ(table[1].OutletCol, c.col) << c.corner;
  }
}

TEST(DetectPits, SmallGridsAndLoneHollowsHaveNoPits) {
  PitGrid grid;
  EXPECT_EQ(DetectPits(test::MakeState(2, 5, 1.0, std::vector<float>(10, 3.0f), {}), grid).size(), 1u);
  EXPECT_EQ(DetectPits(test::MakeState(3, 3, 1.0, {9, 8, 7, 6, 1, 5, 4, 3, 2}, {}), grid).size(), 1u);
}

TEST(DetectPits, MoreThanFiveHundredPitsAreAllKept) {
  // Row 2 holds 600 level pairs, each one lower than the pair to its west.
  const std::int32_t cols = 1202;
  std::vector<float> z;
  for (std::int32_t c = 1; c <= cols; ++c) z.push_back(static_cast<float>(5000 + c));
  for (std::int32_t c = 1; c <= cols; ++c) z.push_back(c == cols ? 99.0f : static_cast<float>(700 - c / 2));
  for (std::int32_t c = 1; c <= cols; ++c) z.push_back(static_cast<float>(9000 + c));
  ProjectState s = test::MakeState(3, cols, 1.0, z, {});
  PitGrid grid;
  const auto table = DetectPits(s, grid);
  ASSERT_EQ(table.size(), 601u);
  EXPECT_FALSE(AnyPitWithoutOutlet(table));
  EXPECT_EQ(grid[2][1200], 600);
  EXPECT_EQ(table[600].OutletCol, 1202);
  Rraster area;
  AllocRraster(s, area);
  RecordingStatus status;
  EXPECT_TRUE(CalcUpslopeAreaPitCorrected(s, RoutingMethod::SteepestDescent, 100, area, status));
}

TEST(CalcUpslopeAreaPitCorrected, APitWithoutOutletStopsBeforeRouting) {
  // A flat-bottomed hollow, and a flat along the edge whose only lower ground is outside.
  const std::vector<std::vector<float>> dems = {
      {9, 9, 8, 9, 9, /**/ 9, 2, 2, 2, 9, /**/ 8, 2, 2, 2, 7, /**/ 9, 2, 2, 2, 9, /**/ 9, 6, 9, 8, 9},
      {5, 5, 5, 5, /**/ 5, 5, 5, 5, /**/ 6, 7, 8, 9},
  };
  const std::int32_t shapes[][2] = {{5, 5}, {3, 4}};
  for (std::size_t i = 0; i < dems.size(); ++i) {
    ProjectState s = test::MakeState(shapes[i][0], shapes[i][1], 1.0, dems[i], {});
    Rraster area;
    AllocRraster(s, area);
    area[1][1] = 123.0f;
    RecordingStatus status;
    EXPECT_FALSE(CalcUpslopeAreaPitCorrected(s, RoutingMethod::MultipleFlow, 100, area, status)) << i;
    EXPECT_EQ(area[1][1], 123.0f);
    EXPECT_TRUE(s.Order.row.empty());
    EXPECT_EQ(status.texts, std::vector<std::string>{"Pit Corrections..."});
  }
  EXPECT_STREQ(NoOutletMessage(), "No outlet was found\rplease check quality of DEM or\runcheck pit correction option");
}

TEST(CalcUpslopeAreaPitCorrected, MultipleFlowSendsIntoThePitsOutletAndAveragesTheInflow) {
  // The cell (1, 2) at 32 sends to its lower neighbours by drop per distance times weight:
  // NW 0.25, W 0.5, S 11, SE 5.5; S and SE lie in the pit and go to its outlet (parcel of the
  // outlet decides what arrives; Inflow takes the whole share).
  for (const std::int16_t outletParcel : {std::int16_t{1}, std::int16_t{2}}) {
    ProjectState s = test::MakeState(5, 5, 1.0, kPitDem, PitParcels(outletParcel));
    Rraster area;
    AllocRraster(s, area);
    RecordingStatus status;
    ASSERT_TRUE(CalcUpslopeAreaPitCorrected(s, RoutingMethod::MultipleFlow, 50, area, status));
    const double inflow = 16.5 / 17.25;
    const double arrives = outletParcel == 1 ? inflow : 50 * inflow / 100;
    for (const auto& [r, c] : {std::pair{2, 2}, {2, 3}, {3, 2}, {3, 3}}) {
      EXPECT_FLOAT_EQ(area[r][c], static_cast<float>(inflow / 4)) << r << "," << c;
    }
    // (3, 3) sends its plan area (1) down to the outlet, which adds its half cell.
    const double fromPitCell = outletParcel == 1 ? 1.0 : 0.5;
    EXPECT_FLOAT_EQ(area[4][4], static_cast<float>(arrives + fromPitCell + 0.5));
    EXPECT_EQ(area[1][2], 0.5f);
    EXPECT_EQ(status.texts.front(), "Pit Corrections...");
    EXPECT_EQ(status.texts[1], "Calculating Upslope Area: 0% done");
    EXPECT_EQ(status.texts.back(), "");
  }
}

TEST(CalcUpslopeAreaPitCorrected, FluxSendsWholeOutflowOfCellsAimingAtThePit) {
  // Every parcel cell but the outlet has a target in the pit: each sends its plan area 1 to the
  // outlet and gets no half cell. Inflow counts what arrives there.
  for (const std::int16_t outletParcel : {std::int16_t{1}, std::int16_t{2}}) {
    ProjectState s = test::MakeState(5, 5, 1.0, kPitDem, PitParcels(outletParcel));
    Rraster area;
    AllocRraster(s, area);
    RecordingStatus status;
    ASSERT_TRUE(CalcUpslopeAreaPitCorrected(s, RoutingMethod::FluxDecomposition, 50, area, status));
    const float arrived = outletParcel == 1 ? 5.0f : 2.5f;
    EXPECT_EQ(area[1][2], 0.0f);
    for (const auto& [r, c] : {std::pair{2, 2}, {2, 3}, {3, 2}, {3, 3}}) EXPECT_EQ(area[r][c], arrived / 4) << r << c;
    EXPECT_EQ(area[4][4], arrived + 0.5f);
  }
}

TEST(CalcUpslopeAreaPitCorrected, WithoutPitsUsesThePlanAreaAndLevelSteepestDescent) {
  // Two rows have no interior cells, so no pits. Every cell's own area is the plan area 4.
  // Routed order: (1, 2), (1, 1), (2, 2), (2, 1). (1, 2) sends to (2, 1), the first of the lowest;
  // (1, 1) to the border copy (2, 0); (2, 2) has no lower neighbour but the level (2, 1), which
  // plain routing would not admit; (2, 1) then sends 4 + 4 + 4 to the level border copy (2, 0).
  ProjectState s = test::MakeState(2, 2, 2.0, {3, 3, 1, 1}, {});
  Rraster area;
  AllocRraster(s, area);
  RecordingStatus status;
  ASSERT_TRUE(CalcUpslopeAreaPitCorrected(s, RoutingMethod::SteepestDescent, 100, area, status));
  EXPECT_EQ(area[1][1], 2.0f);
  EXPECT_EQ(area[1][2], 2.0f);
  EXPECT_EQ(area[2][1], 10.0f);
  EXPECT_EQ(area[2][2], 2.0f);
  EXPECT_EQ(area[2][0], 16.0f);
  EXPECT_EQ(status.texts.front(), "Pit Corrections...");
}

}  // namespace
}  // namespace hilvan
