// Whole-grid results against the reference runs: every cell to the bit, and the status texts
// of the routing and LS steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "terrain/ls_factor.h"
#include "terrain/routing.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

namespace fs = std::filesystem;

// Replays the runs listed in runs.tsv and compares them with stored results. Each row becomes one
// parameterised test: its options are translated into a routing method and an equation, the inputs
// are loaded, and the area or LS grid is computed by two routes. Both must reproduce the expected
// raster and the expected status texts. A separate test covers a DEM without outlet, where nothing
// may be routed.
constexpr std::int32_t kRows = 30;
constexpr std::int32_t kCols = 40;

fs::path GoldenDir() { return fs::path(HILVAN_GOLDEN_DIR); }

// A file that cannot be opened yields no bytes, which the callers notice through their size
// checks.
std::vector<char> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Raw little-endian data, row 1 first (the machine is little-endian like the files).
template <typename T>
std::vector<T> ReadRaw(const fs::path& p) {
  // Copying the bytes into a vector of T avoids reading them through a misaligned pointer. A
  // trailing partial value is dropped: 7 bytes give one float.
  const std::vector<char> bytes = ReadBytes(p);
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Drops the carriage return that CRLF files leave after getline. Empty lines are kept, since
    // an empty status text is meaningful.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

struct ReferenceRun {
  std::string name;
  std::vector<std::string> args;
  std::string parcels;
};

std::vector<ReferenceRun> ReadRuns() {
  std::vector<ReferenceRun> runs;
  const auto lines = ReadLines(GoldenDir() / "runs.tsv");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    std::istringstream fields(lines[i]);
    ReferenceRun run;
    std::string options;
    std::getline(fields, run.name, '\t');
    std::getline(fields, options, '\t');
    std::getline(fields, run.parcels, '\t');
    std::istringstream words(options);
    for (std::string w; words >> w;) run.args.push_back(w);
    runs.push_back(run);
  }
  return runs;
}

// Stops one short of the end, so a flag without a value gives an empty text, just as a missing
// flag does.
std::string ValueAfter(const ReferenceRun& run, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < run.args.size(); ++i) {
    if (run.args[i] == flag) return run.args[i + 1];
  }
  return {};
}

bool Has(const ReferenceRun& run, const std::string& flag) {
  for (const auto& a : run.args) {
    if (a == flag) return true;
  }
  return false;
}

// Both rasters must hold 30 x 40 = 1200 cells: 4800 bytes of floats for the DEM and 2400 bytes of
// 16-bit integers for the parcels.
ProjectState LoadInputs(const std::string& dem, const std::string& parcels) {
  const auto z = ReadRaw<float>(GoldenDir() / "inputs" / (dem + ".rst"));
  const auto p = ReadRaw<std::int16_t>(GoldenDir() / "inputs" / (parcels + ".rst"));
  EXPECT_EQ(z.size(), static_cast<std::size_t>(kRows * kCols));
  EXPECT_EQ(p.size(), static_cast<std::size_t>(kRows * kCols));
  return test::MakeState(kRows, kCols, 10.0, z, p);
}

// Flux decomposition is the fallback, also when the run has no routing flag.
RoutingMethod MethodOf(const ReferenceRun& run) {
  const std::string r = ValueAfter(run, "--routing");
  if (r == "steepest") return RoutingMethod::SteepestDescent;
  if (r == "multiple") return RoutingMethod::MultipleFlow;
  return RoutingMethod::FluxDecomposition;
}

// A missing or different word sets no flag at all, so a run that only routes gets the defaults
// apart from these cleared fields.
ModelOptions EquationOf(const ReferenceRun& run) {
  ModelOptions o;
  const std::string eq = ValueAfter(run, "--equation");
  o.WS78 = eq == "wischmeier-smith";
  o.MC89 = eq == "mccool";
  o.GO91 = eq == "govers";
  o.NE97 = eq == "nearing";
  const std::string ratio = ValueAfter(run, "--ratio");
  o.BETA1 = ratio == "low";
  o.BETA3 = ratio == "high";
  o.NESEWS78 = ValueAfter(run, "--nearing-exponent") == "wischmeier-smith";
  return o;
}

// The texts of the routing and LS steps: from the first of them to the empty text that ends
// the last step.
std::vector<std::string> EngineTexts(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& t : all) {
    if (!inside && (t == "Pit Corrections..." || t.rfind("Calculating Upslope Area: ", 0) == 0)) inside = true;
    // Looked for only once inside, so a closing text ahead of the routing steps does not cut the
    // list short.
    if (inside && (t == "Writing output" || t == "Done")) break;
    if (inside) out.push_back(t);
  }
  return out;
}

// Compares bits, so 0 and -0 differ while identical NaNs agree. The caller must have checked that
// both lists have the same length.
std::string DescribeFirstDifference(const std::vector<float>& got, const std::vector<float>& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      std::ostringstream os;
      // Nine significant digits are enough to tell any two different floats apart.
      os.precision(9);
      // Turns the list index back into a cell counted from 1: index 45 is row 2, column 6.
      os << "first differing cell: row " << i / kCols + 1 << ", column " << i % kCols + 1 << ": got " << got[i]
         << ", expected " << want[i];
      std::size_t count = 0;
      for (std::size_t j = i; j < want.size(); ++j) count += std::memcmp(&got[j], &want[j], sizeof(float)) != 0;
      os << " (" << count << " cells differ)";
      return os.str();
    }
  }
  return {};
}

// The parameter is a run's name; the test looks the run itself up again in runs.tsv.
class GoldenRun : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenRun, MatchesReferenceToTheBit) {
  ASSERT_TRUE(fs::exists(GoldenDir() / "runs.tsv")) << "no reference results at " << GoldenDir();
  const auto runs = ReadRuns();
  const ReferenceRun* run = nullptr;
  for (const auto& r : runs) {
    if (r.name == GetParam()) run = &r;
  }
  ASSERT_NE(run, nullptr);

  // Also through the pull in rank order, on tiles of 4 cells with 3 workers, where the method has it.
  test::RankedPullChoice choice;
  for (const bool pull : {false, true}) {
    SCOPED_TRACE(pull ? "pull in rank order" : "pass in elevation order");
    choice.Take(pull ? 4 : 0, 3);
    // Loaded afresh for each route, because routing stores its cell order in the state.
    ProjectState s = LoadInputs("dem", run->parcels);
    const std::int32_t p = std::stoi(ValueAfter(*run, "--connectivity"));
    test::RecordingStatus status;
    Rraster area;
    AllocRraster(s, area);
    bool routed = true;
    if (Has(*run, "--pit")) {
      routed = CalcUpslopeAreaPitCorrected(s, MethodOf(*run), p, area, status);
    } else {
      CalcUpslopeArea(s, MethodOf(*run), p, area, status);
    }
    ASSERT_TRUE(routed);
    Rraster result;
    // Points at the raster to compare: the upslope area, unless the run asks for LS.
    const Rraster* shown = &area;
    if (run->args.front() == "ls") {
      AllocRraster(s, result);
      CalcLS(s, ChoiceOf(EquationOf(*run)).ls, area, result, status);
      shown = &result;
    }

    // Leaves out the border ring, which the expected files do not contain.
    std::vector<float> got;
    for (std::int32_t r = 1; r <= kRows; ++r) {
      for (std::int32_t c = 1; c <= kCols; ++c) got.push_back((*shown)[r][c]);
    }
    const auto want = ReadRaw<float>(GoldenDir() / "expected" / (run->name + ".rst"));
    ASSERT_EQ(want.size(), got.size());
    EXPECT_EQ(DescribeFirstDifference(got, want), "");

    const auto expectedTexts = EngineTexts(ReadLines(GoldenDir() / "expected" / (run->name + ".status")));
    EXPECT_EQ(status.texts, expectedTexts);
  }
}

// Called while gtest registers the tests, before any of them runs, so missing references are
// turned into a case that fails later.
std::vector<std::string> RunNames() {
  std::vector<std::string> names;
  if (!fs::exists(GoldenDir() / "runs.tsv")) return {"missing"};  // one case, which then fails
  for (const auto& r : ReadRuns()) names.push_back(r.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Reference, GoldenRun, ::testing::ValuesIn(RunNames()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string n = param.param;
                           // gtest allows only letters, digits and underscores in these names. Two
                           // runs differing only in - and _ would collide.
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

TEST(GoldenClosedPit, FluxWithPitCorrectionFindsNoOutletAndRoutesNothing) {
  ASSERT_TRUE(fs::exists(GoldenDir() / "inputs" / "closed.rst")) << "no reference inputs at " << GoldenDir();
  ProjectState s = LoadInputs("closed", "parcels");
  test::RecordingStatus status;
  Rraster area;
  AllocRraster(s, area);
  area[3][3] = 7.0f;  // must survive: nothing is routed
  EXPECT_FALSE(CalcUpslopeAreaPitCorrected(s, RoutingMethod::FluxDecomposition, 50, area, status));
  EXPECT_EQ(area[3][3], 7.0f);
  // An empty order shows that the routing stopped before sorting any cells.
  EXPECT_TRUE(s.Order.row.empty());
  const auto expected = ReadLines(GoldenDir() / "expected" / "closed-pit.status");
  ASSERT_FALSE(expected.empty());
  // Only the last line of the reference status is expected, and it must be the sole text reported.
  EXPECT_EQ(status.texts, std::vector<std::string>{expected.back()});
}

}  // namespace
}  // namespace hilvan
