#include "terrain/routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "raster/error.h"
#include "terrain/cell_pipeline.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

using test::RecordingStatus;

constexpr RoutingMethod kMethods[] = {RoutingMethod::SteepestDescent, RoutingMethod::FluxDecomposition,
                                      RoutingMethod::MultipleFlow};

const char* NameOf(RoutingMethod m) {
  switch (m) {
    case RoutingMethod::SteepestDescent: return "steepest descent";
    case RoutingMethod::FluxDecomposition: return "flux decomposition";
    default: return "multiple flow";
  }
}

// Returns the whole grid, border ring included, because some tests read what flowed out into row
// 0.
Rraster Route(ProjectState& s, RoutingMethod method, std::int32_t p, RecordingStatus& status) {
  Rraster area;
  AllocRraster(s, area);
  CalcUpslopeArea(s, method, p, area, status);
  return area;
}

Rraster Route(ProjectState& s, RoutingMethod method, std::int32_t p) {
  RecordingStatus status;
  return Route(s, method, p, status);
}

// With nothing flowing in, the cell shows its own contribution alone: 10 x 10 / 2 = 50 in a
// parcel, 0 in parcel 0.
TEST(CalcUpslopeArea, OneCellHoldsHalfItsAreaOrNothingOutsideParcels) {
  for (const RoutingMethod m : kMethods) {
    for (const std::int16_t parcel : {std::int16_t{3}, std::int16_t{0}}) {
      ProjectState s = test::MakeState(1, 1, 10.0, {42}, {parcel});
      const Rraster area = Route(s, m, 60);
      EXPECT_EQ(area[1][1], parcel != 0 ? 50.0f : 0.0f) << NameOf(m) << ", parcel " << parcel;
    }
  }
}

// The neighbours of the centre of a 5 x 5 plane falling east: only the centre lies in a parcel,
// so each neighbour keeps exactly what the centre sent (P = 100 lets everything pass).
TEST(CalcUpslopeArea, EastFallingPlaneSharesPerMethod) {
  struct Case {
    RoutingMethod method;
    double nw, n, ne, w, e, sw, s, se;  // fractions of the centre's outflow
  };
  // Each row sums to 1, so no outflow is lost. The three eastern neighbours lie equally far below
  // the centre: steepest descent must settle that tie on north-east, multiple flow splits it
  // 1:2:1, and flux follows the aspect, due east.
  const std::vector<Case> cases = {
      {RoutingMethod::SteepestDescent, 0, 0, 1, 0, 0, 0, 0, 0},
      {RoutingMethod::MultipleFlow, 0, 0, 0.25, 0, 0.5, 0, 0, 0.25},
      {RoutingMethod::FluxDecomposition, 0, 0, 0, 0, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ProjectState s = test::EastFallingPlane(5, 5, 10.0, 0.5f);
    // Parcels are cleared only after the plane is built, so slope and aspect stay as computed
    // while the neighbours add no area of their own.
    for (std::int32_t r = 1; r <= 5; ++r) {
      for (std::int32_t col = 1; col <= 5; ++col) s.Parcels[r][col] = 0;
    }
    s.Parcels[3][3] = 1;
    const Rraster area = Route(s, c.method, 100);
    // The centre receives nothing, so it passes on just its own surface area: the flat 100 divided
    // by the cosine of its slope.
    const double outflow = 100.0 / std::cos(static_cast<double>(s.Slope[3][3]));
    const double want[3][3] = {{c.nw, c.n, c.ne}, {c.w, 0, c.e}, {c.sw, c.s, c.se}};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // The 0 in the middle of want is only a filler; the centre keeps its own 50, checked after
        // the loops.
        if (i == 1 && j == 1) continue;
        EXPECT_NEAR(area[2 + i][2 + j], want[i][j] * outflow, 1e-5) << NameOf(c.method) << " neighbour " << i << j;
      }
    }
    EXPECT_EQ(area[3][3], 50.0f);
  }
}

// 3 x 3, the centre (9) drains only into its east neighbour (5), the lowest cell of the grid.
// The centre lies in parcel 1; the east neighbour in the same parcel, another one, or none.
TEST(CalcUpslopeArea, ParcelBordersPassTheConnectivityPercentage) {
  for (const RoutingMethod m : kMethods) {
    for (const std::int32_t p : {0, 50, 100}) {
      for (const std::int16_t eastParcel : {std::int16_t{1}, std::int16_t{2}, std::int16_t{0}}) {
        ProjectState s = test::MakeState(3, 3, 10.0, {9, 9, 9, 9, 9, 5, 9, 9, 9}, {0, 0, 0, 0, 1, eastParcel, 0, 0, 0});
        const Rraster area = Route(s, m, p);
        const double outflow = 100.0 / std::cos(static_cast<double>(s.Slope[2][2]));
        double share = outflow;
        if (m == RoutingMethod::FluxDecomposition) {
          // Almost all goes east; the sliver for the level south neighbour (no parcel) is P %.
          const double a = s.Aspect[2][2];
          // Flux splits the outflow between one east-west and one north-south neighbour in
          // proportion to |sin| and |cos| of the aspect, so the east cell gets the sine part.
          share = outflow * std::fabs(std::sin(a)) / (std::fabs(std::sin(a)) + std::fabs(std::cos(a)));
        }
        // Inside one parcel the share arrives whole; into another parcel or parcel 0 only P % of
        // it does. With P = 0 and parcel 2, the east cell ends with just its own 50.
        const double arrives = eastParcel == 1 ? share : p * share / 100.0;
        const double own = eastParcel != 0 ? 50.0 : 0.0;
        const std::string what = std::string(NameOf(m)) + ", P " + std::to_string(p) + ", east parcel " +
                                 std::to_string(eastParcel);
        EXPECT_NEAR(area[2][3], arrives + own, 1e-4) << what;
        EXPECT_EQ(area[2][2], 50.0f) << what;
      }
    }
  }
}

TEST(CalcUpslopeArea, FluxCrossesALevelParcelBorderOnlyByConnectivity) {
  // A flat 1 x 2 strip: both cells have aspect 0 and send north into the border ring (parcel 0),
  // which takes P % of their outflow; nothing reaches the other cell.
  for (const std::int32_t p : {0, 50, 100}) {
    ProjectState s = test::MakeState(1, 2, 10.0, {7, 7}, {1, 2});
    const Rraster area = Route(s, RoutingMethod::FluxDecomposition, p);
    EXPECT_EQ(area[1][1], 50.0f);
    EXPECT_EQ(area[1][2], 50.0f);
    // A level cell sends 100 / cos 0 = 100, so P = 50 must leave 50 in the ring cell above it.
    EXPECT_FLOAT_EQ(area[0][1], static_cast<float>(p * 100.0 / 100.0)) << p;
  }
}

// The percentage comes from the cells finished before the current one: four cells give 0, 25, 50
// and 75, never 100, and the empty text clears the display at the end.
TEST(CalcUpslopeArea, ProgressShowsEveryPercentageOnceThenClears) {
  struct Case {
    std::int32_t rows, cols;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {1, 1, {"Calculating Upslope Area: 0% done", ""}},
      {2, 2,
       {"Calculating Upslope Area: 0% done", "Calculating Upslope Area: 25% done", "Calculating Upslope Area: 50% done",
        "Calculating Upslope Area: 75% done", ""}},
      // 1/8 = 12.5 and 5/8 = 62.5 go to the even neighbour.
      {1, 8,
       {"Calculating Upslope Area: 0% done", "Calculating Upslope Area: 12% done", "Calculating Upslope Area: 25% done",
        "Calculating Upslope Area: 38% done", "Calculating Upslope Area: 50% done", "Calculating Upslope Area: 62% done",
        "Calculating Upslope Area: 75% done", "Calculating Upslope Area: 88% done", ""}},
  };
  for (const auto& c : cases) {
    for (const RoutingMethod m : kMethods) {
      ProjectState s = test::MakeState(c.rows, c.cols, 1.0, std::vector<float>(c.rows * c.cols, 1.0f), {});
      RecordingStatus status;
      Route(s, m, 100, status);
      EXPECT_EQ(status.texts, c.texts) << c.rows << " x " << c.cols << ", " << NameOf(m);
    }
  }
  // Many cells per percentage: each text once, in order, 0 to 100.
  ProjectState s = test::EastFallingPlane(40, 50, 1.0, 0.1f);
  RecordingStatus status;
  Route(s, RoutingMethod::MultipleFlow, 100, status);
  // 2000 cells give 101 different percentages plus the clearing text. 100 does appear here, since
  // 1990 / 2000 = 99.5 % rounds to the even 100.
  ASSERT_EQ(status.texts.size(), 102u);
  for (int p = 0; p <= 100; ++p) EXPECT_EQ(status.texts[p], "Calculating Upslope Area: " + std::to_string(p) + "% done");
}

TEST(CalcUpslopeArea, RebuildsTheOrderAndLeavesTheBorderOfTheResultAlone) {
  ProjectState s = test::EastFallingPlane(3, 4, 10.0, 1.0f);
  // A stale order of the wrong length: routing has to replace it, not reuse it.
  s.Order.row.assign(3, 9);
  const Rraster area = Route(s, RoutingMethod::SteepestDescent, 100);
  // 12 cells plus the unused entry 0. The order ascends from index 1, so the last entry is the
  // highest cell.
  ASSERT_EQ(s.Order.row.size(), 13u);
  EXPECT_EQ(s.Order.col[12], 1);  // the western column is highest
  EXPECT_EQ(s.Order.col[1], 4);
  // Row 1 sends north-east into the border ring, which keeps it.
  EXPECT_GT(area[0][2], 0.0f);
}

TEST(CalcUpslopeArea, PreparingAheadOnAnotherThreadChangesNoBit) {
  // Rolling terrain of 1 cm steps, with flats and parcels, large enough for many blocks.
  const std::int32_t rows = 260, cols = 270;
  std::vector<float> z;
  std::vector<std::int16_t> parcels;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t c = 0; c < cols; ++c) {
      const double h = 300.0 - 0.3 * r - 0.2 * c + 4.0 * std::sin(r * 0.05) * std::cos(c * 0.07);
      // The first 5 of every 40 rows are rounded to steps of 0.5 and the others to 0.01, so 299.87
      // becomes 300.0 or stays 299.87. The coarse bands supply the flats and ties.
      z.push_back(static_cast<float>(std::round(h * (r % 40 < 5 ? 2.0 : 100.0)) / (r % 40 < 5 ? 2.0 : 100.0)));
      // Blocks of 50 x 50 cells get ids 1 to 36, and every 50th column a negative id, which adds
      // one-cell-wide strips with borders on both sides. Row 60 gives 9 at column 120 and -92 at
      // column 100.
      parcels.push_back(static_cast<std::int16_t>((r / 50) * 6 + c / 50 + (c % 50 == 0 ? -100 : 1)));
    }
  }
  for (const RoutingMethod m : kMethods) {
    for (const bool pit : {false, true}) {
      std::vector<float> results[2];
      for (const bool ahead : {false, true}) {
        // A threshold of 1 makes this grid take the threaded path; the largest 64-bit value keeps
        // it in line.
        routing::pipelineFrom.store(ahead ? 1 : std::numeric_limits<std::int64_t>::max());
        // Built afresh for each run, because routing rewrites the cell order held in the state.
        ProjectState s = test::MakeState(rows, cols, 10.0, z, parcels);
        Rraster area;
        AllocRraster(s, area);
        RecordingStatus status;
        if (pit) {
          ASSERT_TRUE(CalcUpslopeAreaPitCorrected(s, m, 40, area, status));
        } else {
          CalcUpslopeArea(s, m, 40, area, status);
        }
        results[ahead].assign(area.data(), area.data() + area.size());
      }
      // The threshold outlives this test, so later tests would otherwise run with the last value
      // set here.
      routing::pipelineFrom.store(1 << 16);
      // memcmp compares bits, so even 0.0 against -0.0 would count as a difference.
      EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0)
          << NameOf(m) << (pit ? " with pit correction" : "");
    }
  }
}

// A cancel heard by the worker that reports progress stops the others too, which may be waiting
// on tiles that worker holds.
TEST(CalcUpslopeArea, ACancelDuringThePullInRankOrderStopsEveryWorker) {
  class CancelAtThird final : public StatusSink {
   public:
    void Report(const Progress&) override {
      if (++reports == 3) cancel().Request();
    }
    int reports = 0;
  };
  test::RankedPullChoice choice;
  choice.Take(4, 4);
  ProjectState s = test::EastFallingPlane(60, 70, 1.0, 0.1f);
  Rraster area;
  AllocRraster(s, area);
  CancelAtThird status;
  EXPECT_THROW(CalcUpslopeArea(s, RoutingMethod::MultipleFlow, 50, area, status), Cancelled);
  EXPECT_EQ(status.reports, 3);
}

TEST(CalcUpslopeArea, TooManyRowsFailBeforeAnyWork) {
  ProjectState s = test::MakeState(1, 1, 1.0, {1}, {});
  // 40000 exceeds 32767, the largest row a 16-bit order entry can hold. Only the count changes and
  // the grids stay 1 x 1, so the check must come before any cell is read.
  s.Rows = 40000;
  RecordingStatus status;
  Rraster area;
  try {
    CalcUpslopeArea(s, RoutingMethod::FluxDecomposition, 100, area, status);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Range check error");
  }
  // Not even the 0 % text may be shown before the failure.
  EXPECT_TRUE(status.texts.empty());
}

TEST(CalcUpslopeArea, GridsOfAnotherShapeAreRefused) {
  ProjectState s = test::MakeState(3, 3, 1.0, std::vector<float>(9, 1.0f), {});
  Rraster area;
  // An unallocated area grid would be allocated by the routing itself; one that already has a
  // different shape must be rejected, not resized.
  area.Resize(2, 3);
  RecordingStatus status;
  EXPECT_THROW(CalcUpslopeArea(s, RoutingMethod::SteepestDescent, 100, area, status), Error);
}

}  // namespace
}  // namespace hilvan
