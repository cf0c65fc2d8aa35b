// Upslope areas of tiny terrains worked out by hand, cell by cell, for every routing method: an
// oracle that does not come from the engine's own output.
//
// Heights are in millimetres over 10 m cells, so every slope is below 1e-3 and a cell's own area
// res² / cos(slope) is 100 m² to single precision; a routed cell keeps what it received plus the
// half cell of 50 m² and passes on what it received plus 100.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "terrain/routing.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

struct Method {
  RoutingMethod method;
  const char* name;
};
constexpr Method kMethods[] = {{RoutingMethod::SteepestDescent, "steepest descent"},
                               {RoutingMethod::FluxDecomposition, "flux decomposition"},
                               {RoutingMethod::MultipleFlow, "multiple flow"}};

// The upslope area of every data cell, row by row.
std::vector<float> Route(ProjectState s, RoutingMethod method, std::int32_t connectivity) {
  test::RecordingStatus status;
  Rraster area;
  AllocRraster(s, area);
  CalcUpslopeArea(s, method, connectivity, area, status);
  std::vector<float> cells;
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    for (std::int32_t c = 1; c <= s.Cols; ++c) cells.push_back(area[r][c]);
  }
  return cells;
}

void ExpectAreas(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << "cell " << i + 1 << " row by row";
}

// A valley down the middle column, falling north, between high sides outside every parcel
// (parcel 0: routed by nobody). Every valley cell's only lower neighbour is the one north of it
// (under flux decomposition: its aspect is exactly north and the east target is higher), so
// all three methods pass each cell's whole outflow north. Rows 3-4 are field 1, rows 1-2 field 2:
// the border between rows 3 and 2 lets P % through. Row 1 has no lower neighbour (what flux
// decomposition sends into the border ring leaves the grid).
//   row 4: receives 0                      -> 50,           passes 100
//   row 3: receives 100                    -> 150,          passes 200
//   row 2: receives P % of 200             -> 2P + 50,      passes 2P + 100
//   row 1: receives 2P + 100               -> 2P + 150
TEST(HandWorkedRouting, EveryMethodAccumulatesDownAValleyAcrossAParcelBorder) {
  const float side = 0.009f;
  const std::vector<float> z = {side, 0.001f, side,  //
                                side, 0.002f, side,  //
                                side, 0.003f, side,  //
                                side, 0.004f, side};
  const std::vector<std::int16_t> parcels = {0, 2, 0, 0, 2, 0, 0, 1, 0, 0, 1, 0};
  for (const std::int32_t p : {0, 50, 100}) {
    const float crossing = 2.0f * static_cast<float>(p);
    const std::vector<float> want = {0, crossing + 150, 0, 0, crossing + 50, 0, 0, 150, 0, 0, 50, 0};
    for (const Method& m : kMethods) {
      SCOPED_TRACE(std::string(m.name) + ", connectivity " + std::to_string(p));
      ExpectAreas(Route(test::MakeState(4, 3, 10.0, z, parcels), m.method, p), want);
    }
  }
}

// A NaN in the DEM takes the cell order out of elevation order, and then a cell may find a lower
// neighbour that has already been routed: it must not pass anything to it.
//
// The grid is 3 x 9 with the NaN in its middle cell (row 2, column 5). The sort picks that cell
// as its first pivot; no comparison with NaN holds, so every key stops both scans and the first
// partition reverses the grid. The cells before the NaN in row order (row 1, row 2 to column 4)
// are then all routed before the cells after it, each group from its highest cell down.
// Column 2 is a valley falling north (1, 2, 3 mm) between high cells outside every parcel, which
// also keep the NaN out of every routed cell's neighbourhood:
//   (2,2) routed first: passes its 100 north           -> 50
//   (1,2) no lower neighbour                            -> 100 + 50 = 150
//   (3,2) routed last: its only lower neighbour (2,2) has been routed. Steepest descent and
//         multiple flow pass nothing -> 50. Flux decomposition moves the share of the routed
//         north target to the east one, which is higher and cannot receive, so both shares go
//         back into the north target, where they stay: (2,2) ends with 150.
TEST(HandWorkedRouting, NothingPassesIntoARoutedLowerNeighbourOfADemWithNaN) {
  const float high = 0.009f;
  std::vector<float> z(27, high);
  std::vector<std::int16_t> parcels(27, 0);
  const auto at = [](int row, int col) { return static_cast<std::size_t>((row - 1) * 9 + (col - 1)); };
  z[at(1, 2)] = 0.001f;
  z[at(2, 2)] = 0.002f;
  z[at(3, 2)] = 0.003f;
  z[at(2, 5)] = std::numeric_limits<float>::quiet_NaN();
  for (int row = 1; row <= 3; ++row) parcels[at(row, 2)] = 1;

  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    std::vector<float> want(27, 0.0f);
    want[at(1, 2)] = 150;
    want[at(2, 2)] = m.method == RoutingMethod::FluxDecomposition ? 150 : 50;
    want[at(3, 2)] = 50;
    ExpectAreas(Route(test::MakeState(3, 9, 10.0, z, parcels), m.method, 50), want);
  }
}

}  // namespace
}  // namespace hilvan
