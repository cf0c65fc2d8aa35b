// The run sequence on grids in memory: what the desktop program relies on besides the command line.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "raster/error.h"
#include "terrain/cell_order.h"
#include "terrain/run.h"
#include "terrain/synthetic_terrain.h"

namespace hilvan::testing {
namespace {

struct Recorder final : StatusSink {
  std::vector<std::string> texts;
  void Report(const Progress& progress) override { texts.push_back(StatusText(progress)); }
};

using RunSequence = CliTest;

TEST_F(RunSequence, MismatchedGridsStopBeforeAnything) {
  ProjectState s;
  MakeSyntheticTerrain(s, {30, 40, 10.0, 1});
  s.Rows = 31;  // as after reading a parcel map of 31 rows
  AllocGraster(s, s.Parcels);
  Recorder status;
  int loads = 0;
  const std::string out = (Dir() / "o.rst").string();
  try {
    RunModel(s, {RunCommand::LS, out, RasterFormat::Idrisi32}, [&] { return ++loads, ModelChoice{}; }, status);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The DEM has 30 rows and 40 columns but the parcel map has 31 rows and 40 columns; both must have the "
              "same size");
  }
  EXPECT_TRUE(status.texts.empty());
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(RunSequence, OptionsAreReadAgainWhenTheRunStarts) {
  ProjectState s;
  MakeSyntheticTerrain(s, {20, 30, 10.0, 2});
  Recorder status;
  int loads = 0;
  const std::string out = (Dir() / "u.grd").string();
  EXPECT_EQ(RunModel(s, {RunCommand::UpslopeArea, out, RasterFormat::Surfer}, [&] { return ++loads, ModelChoice{}; },
                     status),
            RunOutcome::Done);
  EXPECT_EQ(loads, 1);
  ASSERT_GE(status.texts.size(), 4u);
  EXPECT_EQ(status.texts.front(), "Please wait...");
  EXPECT_EQ(std::vector<std::string>(status.texts.end() - 2, status.texts.end()),
            (std::vector<std::string>{"Writing output", "Done"}));
  EXPECT_EQ(ReadFile(out).rfind("DSAA\r\n30 20\r\n", 0), 0u);
}

// Asks for a cancel when the run reports `trigger` (for a counted stage: that percentage or more).
struct CancelAt final : StatusSink {
  Progress trigger;
  std::vector<std::string> texts;
  explicit CancelAt(Progress t) : trigger(t) {}
  void Report(const Progress& p) override {
    texts.push_back(StatusText(p));
    if (p.stage == trigger.stage && p.percent >= trigger.percent) cancel().Request();
  }
};

std::map<std::string, std::string> FolderContents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = ReadFile(e.path());
  return files;
}

// A cancel is heard in every long stage; the run then stops with Cancelled, before anything is
// written, and an earlier output stays as it was.
TEST_F(RunSequence, ACancelledRunWritesNothing) {
  struct Case {
    const char* where;
    bool pit;
    RoutingMethod method;
    Progress trigger;  // the report after which the cancel arrives
  };
  const Case cases[] = {
      {"slope and aspect", false, RoutingMethod::FluxDecomposition, {Stage::PleaseWait}},
      {"pit detection", true, RoutingMethod::FluxDecomposition, {Stage::PitCorrections}},
      {"planned routing", false, RoutingMethod::MultipleFlow, {Stage::UpslopeArea, 40}},
      {"pit-corrected routing", true, RoutingMethod::SteepestDescent, {Stage::UpslopeArea, 40}},
      {"LS", false, RoutingMethod::FluxDecomposition, {Stage::LS, 40}},
      {"before writing", false, RoutingMethod::FluxDecomposition, {Stage::WritingOutput}},
  };
  const fs::path dir = Dir() / "cancel";
  fs::create_directory(dir);
  const std::string out = (dir / "ls.rst").string();
  WriteFile(out, "earlier data");
  WriteFile(dir / "ls.rdc", "earlier header");
  const auto before = FolderContents(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ProjectState s;
    MakeSyntheticTerrain(s, {120, 150, 10.0, 3});
    ModelOptions o;
    o.SD = c.method == RoutingMethod::SteepestDescent;
    o.MF = c.method == RoutingMethod::MultipleFlow;
    o.FD = c.method == RoutingMethod::FluxDecomposition;
    o.PIT = c.pit;
    CancelAt status(c.trigger);
    EXPECT_THROW(RunModel(s, {RunCommand::LS, out, RasterFormat::Idrisi32}, [&] { return ChoiceOf(o); }, status), Cancelled);
    // Stopped at the first check after the trigger: nothing of a later stage was reported.
    ASSERT_FALSE(status.texts.empty());
    const std::string trigger = StatusText(c.trigger);
    EXPECT_NE(std::find(status.texts.begin(), status.texts.end(), trigger), status.texts.end()) << trigger;
    EXPECT_EQ(status.texts.back(), trigger);
    EXPECT_EQ(FolderContents(dir), before);
  }
}

TEST(CancelledSort, StopsBetweenLargeRanges) {
  ProjectState s;
  MakeSyntheticTerrain(s, {300, 300, 10.0, 4});  // more cells than one range holds
  CancelFlag cancel;
  cancel.Request();
  EXPECT_THROW(SortCells(s, s.Dem, cancel), Cancelled);
  SortCells(s, s.Dem, CancelFlag::Never());
  EXPECT_EQ(s.Order.row.size(), 300u * 300u + 1u);
}

}  // namespace
}  // namespace hilvan::testing
