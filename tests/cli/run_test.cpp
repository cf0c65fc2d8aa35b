// The run sequence on grids in memory: what the desktop program relies on besides the command line.
#include <string>
#include <vector>

#include "cli_runner.h"
#include "raster/error.h"
#include "terrain/run.h"
#include "terrain/synthetic_terrain.h"

namespace hilvan::testing {
namespace {

struct Recorder final : StatusSink {
  std::vector<std::string> texts;
  void SetStatus(std::string_view text) override { texts.emplace_back(text); }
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
    RunModel(s, {RunCommand::LS, out, OutputFormat::Idrisi32}, [&] { return ++loads, ModelOptions{}; }, status);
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
  EXPECT_EQ(RunModel(s, {RunCommand::UpslopeArea, out, OutputFormat::Surfer}, [&] { return ++loads, ModelOptions{}; },
                     status),
            RunOutcome::Done);
  EXPECT_EQ(loads, 1);
  ASSERT_GE(status.texts.size(), 4u);
  EXPECT_EQ(status.texts.front(), "Please wait...");
  EXPECT_EQ(std::vector<std::string>(status.texts.end() - 2, status.texts.end()),
            (std::vector<std::string>{"Writing output", "Done"}));
  EXPECT_EQ(ReadFile(out).rfind("DSAA\r\n30 20\r\n", 0), 0u);
}

}  // namespace
}  // namespace hilvan::testing
