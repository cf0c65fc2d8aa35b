// The engine's routing and LS against the plain reference model, cell for cell and bit for bit, on
// small terrains of every kind: flats, ties, hollows, parcel borders and roads, cells without data,
// NaN heights, single rows and columns, and a generated landscape large enough for the prepared
// pipeline and several pages of packed cells.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference_model.h"
#include "terrain/cell_pipeline.h"
#include "terrain/ls_factor.h"
#include "terrain/nodata.h"
#include "terrain/pit_correction.h"
#include "terrain/routing.h"
#include "terrain/synthetic_terrain.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

struct Terrain {
  std::string name;
  ProjectState s;
};

// Heights on a plane falling south-east with noise rounded to `step`, so that ties and small flats
// occur; parcels in blocks of `block` cells with a road of parcel 0 across row `road`.
ProjectState NoisySlope(std::int32_t rows, std::int32_t cols, double res, float step, std::int32_t block,
                        std::int32_t road, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<float> z;
  std::vector<std::int16_t> parcels;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t c = 0; c < cols; ++c) {
      const float noise = static_cast<float>(random() % 5) * step;
      z.push_back(100.0f - 0.5f * static_cast<float>(r) - 0.3f * static_cast<float>(c) + noise);
      parcels.push_back(r == road ? std::int16_t{0} : static_cast<std::int16_t>(1 + (r / block) * 3 + c / block));
    }
  }
  return test::MakeState(rows, cols, res, z, parcels);
}

// A slope falling east with a level plateau across its middle and two single-cell hollows.
ProjectState Plateau() {
  const std::int32_t rows = 9, cols = 12;
  std::vector<float> z;
  std::vector<std::int16_t> parcels;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t c = 0; c < cols; ++c) {
      float h = 60.0f - 2.0f * static_cast<float>(c);
      if (c >= 3 && c <= 7 && r >= 2 && r <= 6) h = 50.0f;
      if ((r == 1 && c == 9) || (r == 7 && c == 2)) h -= 5.0f;
      z.push_back(h);
      parcels.push_back(c < 5 ? std::int16_t{1} : std::int16_t{2});
    }
  }
  return test::MakeState(rows, cols, 5.0, z, parcels);
}

std::vector<Terrain> Terrains() {
  std::vector<Terrain> t;
  t.push_back({"noisy slope", NoisySlope(13, 17, 2.0, 0.25f, 5, 7, 1)});
  t.push_back({"steep noisy slope, fine ties", NoisySlope(11, 10, 0.5, 0.5f, 4, 20, 2)});
  t.push_back({"plateau and hollows", Plateau()});
  t.push_back({"all level", test::MakeState(6, 7, 10.0, std::vector<float>(42, 12.5f), {})});
  t.push_back({"one row", NoisySlope(1, 9, 10.0, 0.25f, 3, 5, 3)});
  t.push_back({"one column", NoisySlope(9, 1, 10.0, 0.25f, 3, 5, 4)});
  t.push_back({"one cell", test::MakeState(1, 1, 10.0, {42.0f}, {7})});

  // Cells without data along the west edge and in the south-east corner, as a run treats them.
  {
    ProjectState s = NoisySlope(12, 14, 2.0, 0.25f, 6, 30, 5);
    s.DemNoData.assign(static_cast<std::size_t>(s.Rows) * s.Cols, 0);
    for (std::int32_t r = 0; r < s.Rows; ++r) {
      for (std::int32_t c = 0; c < s.Cols; ++c) {
        if (c == 0 || (r >= 9 && c >= 10)) s.DemNoData[static_cast<std::size_t>(r) * s.Cols + c] = 1;
      }
    }
    ApplyNoDataRule(s);
    ComputeSlopeAspect(s);
    t.push_back({"nodata edges", std::move(s)});
  }
  // A NaN height sends the engine down its general pass even without pit correction.
  {
    ProjectState s = NoisySlope(10, 11, 2.0, 0.25f, 4, 30, 6);
    s.Dem[5][6] = std::numeric_limits<float>::quiet_NaN();
    FillBorder(s, s.Dem);
    ComputeSlopeAspect(s);
    t.push_back({"NaN height", std::move(s)});
  }
  // Several pages of packed cells, generated flats and hollows, roads and fields.
  {
    ProjectState s;
    MakeSyntheticTerrain(s, {300, 260, 10.0, 7});
    ComputeSlopeAspect(s);
    t.push_back({"generated landscape", std::move(s)});
  }
  return t;
}

std::vector<float> Flat(const ProjectState& s, const Rraster& g) {
  std::vector<float> out;
  for (std::int32_t r = 0; r <= s.Rows + 1; ++r) {
    for (std::int32_t c = 0; c <= s.Cols + 1; ++c) out.push_back(g[r][c]);
  }
  return out;
}

// Same bits in every data cell (any NaN matches any NaN); the first difference otherwise.
::testing::AssertionResult SameCells(const ProjectState& s, const std::vector<float>& engine,
                                     const std::vector<float>& reference) {
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    for (std::int32_t c = 1; c <= s.Cols; ++c) {
      const std::size_t i = static_cast<std::size_t>(r) * (s.Cols + 2) + c;
      const float e = engine[i], f = reference[i];
      if (std::isnan(e) && std::isnan(f)) continue;
      if (std::bit_cast<std::uint32_t>(e) != std::bit_cast<std::uint32_t>(f)) {
        return ::testing::AssertionFailure() << "cell (" << r << ", " << c << "): engine " << e << ", reference " << f;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

struct Routed {
  std::vector<float> area;
  bool routed = true;
};

// Without `given`, the routing allocates the area grid itself (as a run does).
Routed EngineArea(ProjectState& s, RoutingMethod method, std::int32_t p, bool pit, bool given = true) {
  test::RecordingStatus status;
  Rraster area;
  if (given || pit) AllocRraster(s, area);
  bool routed = true;
  if (pit) {
    routed = CalcUpslopeAreaPitCorrected(s, method, p, area, status);
  } else {
    CalcUpslopeArea(s, method, p, area, status);
  }
  return {Flat(s, area), routed};
}

const char* NameOf(RoutingMethod m) {
  switch (m) {
    case RoutingMethod::SteepestDescent: return "steepest descent";
    case RoutingMethod::FluxDecomposition: return "flux decomposition";
    default: return "multiple flow";
  }
}

constexpr RoutingMethod kMethods[] = {RoutingMethod::SteepestDescent, RoutingMethod::FluxDecomposition,
                                      RoutingMethod::MultipleFlow};

// Every method, connectivity 0, 50 and 100, pit correction on and off, with the cells prepared on
// a second thread and in line, into an area grid given or allocated by the routing: the same bits
// as the reference in every cell.
TEST(ReferenceModel, UpslopeAreaMatchesCellForCell) {
  int pitRuns = 0;
  for (Terrain& t : Terrains()) {
    for (const RoutingMethod m : kMethods) {
      for (const std::int32_t p : {0, 50, 100}) {
        for (const bool pit : {false, true}) {
          const reference::Areas expected = reference::UpslopeArea(t.s, m, p, pit);
          if (pit && expected.routed) ++pitRuns;
          for (const bool pipeline : {true, false}) {
            for (const bool given : {true, false}) {
              if (pit && !given) continue;
              routing::pipelineFrom.store(pipeline ? 1 : std::numeric_limits<std::int64_t>::max());
              const Routed got = EngineArea(t.s, m, p, pit, given);
              const std::string what = t.name + ", " + NameOf(m) + ", connectivity " + std::to_string(p) +
                                       (pit ? ", pit correction" : "") + (pipeline ? ", pipeline" : ", in line") +
                                       (given ? "" : ", area allocated by the routing");
              ASSERT_EQ(got.routed, expected.routed) << what;
              if (got.routed) {
                EXPECT_TRUE(SameCells(t.s, got.area, expected.area)) << what;
              }
            }
          }
        }
      }
    }
  }
  routing::pipelineFrom.store(1 << 16);
  // The terrains must give pit correction something to route, not only pits without outlet.
  EXPECT_GT(pitRuns, 0);
}

// The pull in rank order, tile by tile (terrain/ranked_pull.h), with tiles down to single cells so
// that tiles wait on each other at nearly every cell, on one worker and several, twice each: the
// reference's bits in every data cell, and the whole grid, border ring and progress texts
// included, as the pass in elevation order gives them.
TEST(ReferenceModel, RankedPullMatchesCellForCell) {
  test::RankedPullChoice choice;
  const auto route = [](ProjectState& s, std::int32_t p, bool given, std::vector<std::string>& texts) {
    test::RecordingStatus status;
    Rraster area;
    if (given) AllocRraster(s, area);
    CalcUpslopeArea(s, RoutingMethod::MultipleFlow, p, area, status);
    texts = status.texts;
    return Flat(s, area);
  };
  for (Terrain& t : Terrains()) {
    for (const std::int32_t p : {0, 50, 100}) {
      const reference::Areas expected = reference::UpslopeArea(t.s, RoutingMethod::MultipleFlow, p, false);
      for (const bool given : {true, false}) {
        choice.Take(0, 0);
        std::vector<std::string> inOrderTexts;
        const std::vector<float> inOrder = route(t.s, p, given, inOrderTexts);
        for (const std::int32_t side : {1, 2, 8, 64}) {
          for (const unsigned threads : {1u, 3u, 8u}) {
            for (int run = 0; run < 2; ++run) {
              choice.Take(side, threads);
              std::vector<std::string> texts;
              const std::vector<float> got = route(t.s, p, given, texts);
              const std::string what = t.name + ", connectivity " + std::to_string(p) + ", tiles of " +
                                       std::to_string(side) + ", " + std::to_string(threads) + " threads" +
                                       (given ? "" : ", area allocated by the routing");
              EXPECT_TRUE(SameCells(t.s, got, expected.area)) << what;
              ASSERT_EQ(got.size(), inOrder.size());
              EXPECT_EQ(std::memcmp(got.data(), inOrder.data(), got.size() * sizeof(float)), 0) << what;
              EXPECT_EQ(texts, inOrderTexts) << what;
            }
          }
        }
      }
    }
  }
}

ModelOptions EngineOptions(const reference::LsChoice& c) {
  ModelOptions o;
  o.WS78 = c.equation == reference::Equation::WischmeierSmith;
  o.MC89 = c.equation == reference::Equation::McCool;
  o.GO91 = c.equation == reference::Equation::Govers;
  o.NE97 = c.equation == reference::Equation::Nearing;
  o.BETA1 = c.ratio == reference::RillRatio::Low;
  o.BETA2 = c.ratio == reference::RillRatio::Moderate;
  o.BETA3 = c.ratio == reference::RillRatio::High;
  o.NESEWS78 = c.nearingWithWischmeierExponent;
  o.NESEMC89 = !c.nearingWithWischmeierExponent;
  return o;
}

// Every equation and sub-option on the areas of every method: the same bits in every cell.
TEST(ReferenceModel, LsFactorMatchesCellForCell) {
  using reference::Equation;
  using reference::RillRatio;
  const struct {
    const char* name;
    reference::LsChoice choice;
  } choices[] = {
      {"Wischmeier & Smith", {Equation::WischmeierSmith, RillRatio::Moderate, false}},
      {"McCool, low ratio", {Equation::McCool, RillRatio::Low, false}},
      {"McCool, moderate ratio", {Equation::McCool, RillRatio::Moderate, false}},
      {"McCool, high ratio", {Equation::McCool, RillRatio::High, false}},
      {"Govers", {Equation::Govers, RillRatio::Moderate, false}},
      {"Nearing, Wischmeier & Smith exponent", {Equation::Nearing, RillRatio::Moderate, true}},
      {"Nearing, McCool exponent", {Equation::Nearing, RillRatio::Moderate, false}},
  };
  for (Terrain& t : Terrains()) {
    for (const RoutingMethod m : kMethods) {
      test::RecordingStatus status;
      Rraster area;
      AllocRraster(t.s, area);
      CalcUpslopeArea(t.s, m, 50, area, status);
      const std::vector<float> flatArea = Flat(t.s, area);
      for (const auto& c : choices) {
        Rraster ls;
        AllocRraster(t.s, ls);
        CalcLS(t.s, ChoiceOf(EngineOptions(c.choice)).ls, area, ls, status);
        EXPECT_TRUE(SameCells(t.s, Flat(t.s, ls), reference::LsFactor(t.s, c.choice, flatArea)))
            << t.name << ", " << NameOf(m) << ", " << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace hilvan
