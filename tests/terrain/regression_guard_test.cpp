// Checksums of every engine output on a fixed generated terrain, recorded from the engine before
// any of its speed work. A faster sort, routing or LS pass must reproduce every bit, including the
// order of equal elevations (the quicksort is not stable) and each float rounding point.
//
// The terrain is large enough for the paths that only large grids take (the shared sort, the
// routing pipeline on the second core, LS rows split over the cores) and has flats, hollows,
// roads and parcel borders, so ties, pits and the connectivity rule all occur. Its heights are
// rounded with floor() only, so the guard does not hang on the platform's transcendental functions;
// slope, aspect and LS do, and the values are those of this platform's libm.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "raster/formats.h"
#include "raster/writers.h"
#include "terrain/cell_order.h"
#include "terrain/ls_factor.h"
#include "terrain/routing.h"
#include "terrain/cell_pipeline.h"
#include "terrain/slope_aspect.h"
#include "terrain/synthetic_terrain.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

namespace fs = std::filesystem;

class Fnv1a {
 public:
  void Add(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) {
      hash_ ^= p[i];
      hash_ *= 0x100000001b3ULL;
    }
  }
  std::uint64_t Value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The data cells only: the border ring is scratch for the neighbourhood reads.
template <typename T>
std::uint64_t Checksum(const ProjectState& s, const Grid<T>& g) {
  Fnv1a h;
  for (std::int32_t r = 1; r <= s.Rows; ++r) h.Add(g[r] + 1, static_cast<std::size_t>(s.Cols) * sizeof(T));
  return h.Value();
}

std::uint64_t OrderChecksum(const ProjectState& s) {
  const std::size_t n = static_cast<std::size_t>(s.Rows) * s.Cols;
  Fnv1a h;
  h.Add(s.Order.row.data() + 1, n * sizeof(std::int16_t));
  h.Add(s.Order.col.data() + 1, n * sizeof(std::int16_t));
  return h.Value();
}

std::string Hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(v));
  return text;
}

class RegressionGuard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new ProjectState;
    // 300 x 400 cells: more than the thresholds of the parallel sort and the routing pipeline.
    MakeSyntheticTerrain(*state_, SyntheticTerrainSize{300, 400, 10.0, 7});
    ComputeSlopeAspect(*state_);
  }
  static void TearDownTestSuite() {
    delete state_;
    state_ = nullptr;
  }
  static ProjectState* state_;
};

ProjectState* RegressionGuard::state_ = nullptr;

TEST_F(RegressionGuard, InputsSlopeAspectAndOrder) {
  ProjectState& s = *state_;
  EXPECT_EQ(Hex(Checksum(s, s.Dem)), "0x3300e14af2edbbda") << "DEM";
  EXPECT_EQ(Hex(Checksum(s, s.Parcels)), "0x1d36eccfd0c6f40a") << "parcels";
  EXPECT_EQ(Hex(Checksum(s, s.Slope)), "0x6d1005d62c9299f9") << "slope";
  EXPECT_EQ(Hex(Checksum(s, s.Aspect)), "0xcb5c75010e103f87") << "aspect";
  SortCells(s, s.Dem);
  EXPECT_EQ(Hex(OrderChecksum(s)), "0x27ec6015c79fec71") << "cell order";
}

struct RoutingCase {
  const char* name;
  RoutingMethod method;
  bool pit;
  std::int32_t connectivity;
  const char* area;  // checksum of the upslope area
};

// Each case runs on both routing paths (cells prepared on a second thread and in line), and
// multiple flow without pits also pulled in rank order on tiles of 16 with 4 workers; all must give
// the recorded area.
TEST_F(RegressionGuard, UpslopeAreaOfEveryRoutingMethod) {
  const RoutingCase cases[] = {
      {"steepest descent", RoutingMethod::SteepestDescent, false, 50, "0x082691f54fa39719"},
      {"steepest descent, pit", RoutingMethod::SteepestDescent, true, 50, "0x8d0a17a902c88ef3"},
      {"flux", RoutingMethod::FluxDecomposition, false, 50, "0x9b66a18bef366c5e"},
      {"flux, pit", RoutingMethod::FluxDecomposition, true, 50, "0x0a3f18d6de6fab60"},
      {"multiple flow", RoutingMethod::MultipleFlow, false, 50, "0x25eef3b966fdb687"},
      {"multiple flow, pit", RoutingMethod::MultipleFlow, true, 50, "0x287caa1d3e7f7a77"},
      {"flux, connectivity 0", RoutingMethod::FluxDecomposition, false, 0, "0xeaa64a896f6497cb"},
      {"multiple flow, connectivity 100, pit", RoutingMethod::MultipleFlow, true, 100, "0xa64ce8c3513cc6d0"},
  };
  ProjectState& s = *state_;
  test::RecordingStatus status;
  const struct {
    const char* name;
    bool pipeline;
    std::int32_t pullTiles;  // 0: not pulled
  } paths[] = {{"pipeline", true, 0}, {"in line", false, 0}, {"pull in rank order", false, 16}};
  test::RankedPullChoice choice;
  for (const RoutingCase& c : cases) {
    for (const auto& path : paths) {
      if (path.pullTiles > 0 && (c.method != RoutingMethod::MultipleFlow || c.pit)) continue;
      routing::pipelineFrom.store(path.pipeline ? 1 : std::numeric_limits<std::int64_t>::max());
      choice.Take(path.pullTiles, 4);
      Rraster area;
      AllocRraster(s, area);
      if (c.pit) {
        ASSERT_TRUE(CalcUpslopeAreaPitCorrected(s, c.method, c.connectivity, area, status)) << c.name;
      } else {
        CalcUpslopeArea(s, c.method, c.connectivity, area, status);
      }
      EXPECT_EQ(Hex(Checksum(s, area)), c.area) << c.name << " (" << path.name << ")";
    }
  }
  routing::pipelineFrom.store(1 << 16);
}

// A larger terrain, whose routing works on several 2 MiB pages of packed cells: the upslope area
// of each method, with and without pit correction, as the engine wrote it before its speed work.
TEST(RegressionGuardLarge, UpslopeAreaOfEveryRoutingMethod) {
  ProjectState s;
  MakeSyntheticTerrain(s, SyntheticTerrainSize{800, 900, 10.0, 7});
  ASSERT_EQ(Hex(Checksum(s, s.Dem)), "0x2614ad0eca3663df");
  ComputeSlopeAspect(s);
  const RoutingCase cases[] = {
      {"steepest descent", RoutingMethod::SteepestDescent, false, 50, "0xdf829364e34ec547"},
      {"steepest descent, pit", RoutingMethod::SteepestDescent, true, 50, "0xc680e9284517ce95"},
      {"flux", RoutingMethod::FluxDecomposition, false, 50, "0x7f00bc75ba8bd7ea"},
      {"flux, pit", RoutingMethod::FluxDecomposition, true, 50, "0x32a1f6b1b60b317f"},
      {"multiple flow", RoutingMethod::MultipleFlow, false, 50, "0xa3d5fd3ed4d2989a"},
      {"multiple flow, pit", RoutingMethod::MultipleFlow, true, 50, "0xa845acdb465e7445"},
  };
  test::RecordingStatus status;
  for (const RoutingCase& c : cases) {
    Rraster area;
    AllocRraster(s, area);
    if (c.pit) {
      ASSERT_TRUE(CalcUpslopeAreaPitCorrected(s, c.method, c.connectivity, area, status)) << c.name;
    } else {
      CalcUpslopeArea(s, c.method, c.connectivity, area, status);
    }
    EXPECT_EQ(Hex(Checksum(s, area)), c.area) << c.name;
  }
}

struct LsCase {
  const char* name;
  ModelOptions options;
  const char* ls;
};

ModelOptions Equation(bool ModelOptions::*flag, std::initializer_list<bool ModelOptions::*> more = {}) {
  ModelOptions o;
  o.*flag = true;
  for (auto m : more) o.*m = true;
  return o;
}

TEST_F(RegressionGuard, LsOfEveryEquation) {
  using O = ModelOptions;
  const LsCase cases[] = {
      {"Wischmeier & Smith", Equation(&O::WS78), "0x9176dc9c5cad7d6c"},
      {"McCool", Equation(&O::MC89), "0x645cbfc0b70b9c94"},
      {"McCool, low beta", Equation(&O::MC89, {&O::BETA1}), "0xb338dcc6d15496f0"},
      {"McCool, high beta", Equation(&O::MC89, {&O::BETA3}), "0x1ae7a0c380b71a37"},
      {"Govers", Equation(&O::GO91), "0xd85dceef6d5af3ab"},
      {"Nearing, W&S classes", Equation(&O::NE97, {&O::NESEWS78}), "0xd46af79d1e19d8a2"},
      {"Nearing, McCool exponent", Equation(&O::NE97, {&O::NESEMC89}), "0x69c225517690115d"},
  };
  ProjectState& s = *state_;
  test::RecordingStatus status;
  Rraster area;
  AllocRraster(s, area);
  CalcUpslopeArea(s, RoutingMethod::FluxDecomposition, 50, area, status);
  for (const LsCase& c : cases) {
    Rraster ls;
    AllocRraster(s, ls);
    CalcLS(s, ChoiceOf(c.options).ls, area, ls, status);
    EXPECT_EQ(Hex(Checksum(s, ls)), c.ls) << c.name;
  }
}

// The written files of a run, down to their bytes.
TEST_F(RegressionGuard, WrittenFiles) {
  const struct {
    const char* name;
    RasterFormat format;
    bool ls;           // the LS grid, else the upslope area
    const char* data;  // checksum of the data file
    const char* doc;   // of the header file, or "" where the format has one file
  } cases[] = {
      {"ls.rst", RasterFormat::Idrisi32, true, "0x9176dc9c5cad7d6c", "0x5d7cbe8ad5667c15"},
      {"area.grd", RasterFormat::Surfer, false, "0x5fcd8a1c812233da", ""},
  };
  const fs::path dir = fs::path(::testing::TempDir()) / "hilvan-regression-guard";
  fs::remove_all(dir);
  fs::create_directories(dir);
  ProjectState& s = *state_;
  test::RecordingStatus status;
  Rraster area;
  Rraster ls;
  AllocRraster(s, area);
  AllocRraster(s, ls);
  CalcUpslopeArea(s, RoutingMethod::FluxDecomposition, 50, area, status);
  CalcLS(s, ChoiceOf(Equation(&ModelOptions::WS78)).ls, area, ls, status);
  const auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<char> v{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Fnv1a h;
    h.Add(v.data(), v.size());
    return Hex(h.Value());
  };
  for (const auto& c : cases) {
    const fs::path out = dir / c.name;
    WriteRaster(c.format, s.Cols, s.Rows, out.string(), c.ls ? ls : area, Georeference::Of(s));
    EXPECT_EQ(bytes(out), c.data) << c.name;
    if (*c.doc) {
      EXPECT_EQ(bytes(fs::path(out).replace_extension(".rdc")), c.doc) << c.name;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hilvan
