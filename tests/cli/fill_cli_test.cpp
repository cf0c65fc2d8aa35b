// `hilvan-cli fill` as a user meets it: a DEM whose hollows stop pit correction is filled, and the
// runs with pit correction then go through; tile by tile gives the same file; nodata stays nodata.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "gdal_support.h"

namespace hilvan::testing {
namespace {

// Written into the cells and declared as the nodata value of the file. It is a whole number small
// enough for a single to hold exactly, so it can be compared with == after a trip through single
// precision.
constexpr double kNoData = -9999.0;

// Adds to CliTest a difficult DEM and the means to run and compare on it. All files lie in Dir(),
// which is also the child's working folder, so bare names work both for the program and, joined to
// Dir(), for GDAL. MakeHollowedDem has to come before PitRun, which needs the parcels.tif it
// generates.
class FillCli : public CliTest {
 protected:
  // A generated DEM with a flat-bottomed hollow inside, a flat along the western edge lower than
  // everything around it, and a block without data; beside it the generated parcel map.
  void MakeHollowedDem() const {
    Generate(60, 80, "dem.tif", "parcels.tif", 3);
    const auto dem = ReadWithGdal<double>(Dir() / "dem.tif");
    ASSERT_EQ(dem.error, "");
    std::vector<double> z = dem.values;
    // Rows and columns count from 1: at(20, 30) is index 19 x 80 + 29 = 1549. The 80 must stay
    // equal to the column count given to Generate.
    const auto at = [&](int r, int c) -> double& { return z[static_cast<std::size_t>((r - 1) * 80 + (c - 1))]; };
    // Read before the loop, because cell (20, 30) lies inside the block that the loop overwrites.
    // Computing it inside the loop would lower the bottom again once that cell had been changed.
    const double bottom = at(20, 30) - 5.0;
    for (int r = 15; r <= 25; ++r)
      for (int c = 25; c <= 40; ++c) at(r, c) = bottom;
    // The minimum is taken after the hollow is cut and before the nodata block is set. With the
    // block set first, it would be -9999 and the western flat would end up at -10000 instead of
    // just below the terrain.
    double lowest = 1e9;
    for (double v : z) lowest = std::min(lowest, v);
    for (int r = 30; r <= 45; ++r)
      for (int c = 1; c <= 6; ++c) at(r, c) = lowest - 1.0;
    for (int r = 5; r <= 9; ++r)
      for (int c = 60; c <= 66; ++c) at(r, c) = kNoData;
    // Size, position and projection are those of the generated DEM, so hollow.tif covers the same
    // ground as parcels.tif.
    GdalRasterLayout layout;
    layout.rows = 60;
    layout.cols = 80;
    layout.geotransform = dem.geotransform;
    layout.wkt = dem.wkt;
    layout.nodata = kNoData;
    ASSERT_EQ(MakeWithGdal(Dir() / "hollow.tif", layout, z), "");
  }

  // The output is named after the routing alone, so a second run with the same routing and another
  // order replaces the first.
  CliResult PitRun(const std::string& dem, const std::string& routing, const std::string& order) const {
    return Cli({"ls", "--dem", dem, "--parcels", "parcels.tif", "--out", "ls-" + routing + ".tif", "--pit", "--routing",
                routing, "--order", order, "--quiet"});
  }

  void ExpectSameCells(const std::string& a, const std::string& b) const {
    const auto x = ReadWithGdal<float>(Dir() / a);
    const auto y = ReadWithGdal<float>(Dir() / b);
    ASSERT_EQ(x.error, "");
    ASSERT_EQ(y.error, "");
    ASSERT_EQ(x.values.size(), y.values.size());
    int differ = 0;
    // Compares the bits and not the values: equal NaNs count as the same, which == would deny, and
    // 0 differs from -0. Counting gives one message for the raster instead of one per cell.
    for (std::size_t i = 0; i < x.values.size(); ++i) differ += std::memcmp(&x.values[i], &y.values[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0) << a << " and " << b << " differ in " << differ << " cells";
  }
};

TEST_F(FillCli, PitCorrectionRunsOnTheFilledDemWhereItFoundNoOutlet) {
  MakeHollowedDem();
  // Shows first that the hollowed DEM really stops pit correction. Without this, the successful
  // runs after the fill would prove nothing about the fill.
  const CliResult refused = PitRun("hollow.tif", "steepest", "classic");
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.err.find("No outlet was found"), std::string::npos) << refused.err;

  const CliResult fill = Cli({"fill", "--dem", "hollow.tif", "--out", "filled.tif", "--quiet"});
  ASSERT_EQ(fill.exitStatus, 0) << fill.err;
  for (const auto& [routing, order] : {std::pair{"steepest", "classic"}, std::pair{"flux", "stable"},
                                       std::pair{"multiple", "classic"}}) {
    const CliResult run = PitRun("filled.tif", routing, order);
    EXPECT_EQ(run.exitStatus, 0) << routing << " " << order << ": " << run.err;
  }

  // Raised where water stood, never lowered, and the cells without data still without it.
  const auto before = ReadWithGdal<double>(Dir() / "hollow.tif");
  const auto after = ReadWithGdal<double>(Dir() / "filled.tif");
  ASSERT_EQ(after.error, "");
  EXPECT_EQ(after.nodata, kNoData);
  EXPECT_EQ(after.wkt, before.wkt);
  // The cells stand for the three changes made in MakeHollowedDem: (20, 30) is in the inner
  // hollow, (38, 3) in the western flat and (7, 63) in the block without data.
  EXPECT_GT(after.at(20, 30), before.at(20, 30));
  EXPECT_GT(after.at(38, 3), before.at(38, 3));
  EXPECT_EQ(after.at(7, 63), kNoData);
  // The old value is rounded to a single before comparing, so that rounding on output does not
  // look like lowering: 0.7 as a single is about 0.69999999, just below the double 0.7.
  for (std::size_t i = 0; i < before.values.size(); ++i) ASSERT_GE(after.values[i], static_cast<float>(before.values[i]));
}

// --fill on a run: the fill and the run in one, whole or tile by tile, giving the run on the filled DEM.
TEST_F(FillCli, RunsWithFillRouteThroughTheHollowsWherePitCorrectionStopped) {
  MakeHollowedDem();
  ASSERT_EQ(Cli({"fill", "--dem", "hollow.tif", "--out", "filled.tif", "--quiet"}).exitStatus, 0);
  struct Case {
    std::string order;
    std::vector<std::string> extra;
  };
  // The tile size goes into both runs of a case, so the two differ only in whether the fill is
  // part of the run or was done beforehand.
  const Case cases[] = {{"classic", {}}, {"stable", {}}, {"stable", {"--tile-size", "16"}}};
  for (const Case& c : cases) {
    std::vector<std::string> args{"ls", "--parcels", "parcels.tif", "--pit", "--routing", "multiple", "--order",
                                  c.order, "--quiet"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto with = args;
    with.insert(with.end(), {"--dem", "hollow.tif", "--fill", "--out", "one.tif"});
    const CliResult fill = Cli(with);
    ASSERT_EQ(fill.exitStatus, 0) << c.order << ": " << fill.err;
    auto filled = args;
    filled.insert(filled.end(), {"--dem", "filled.tif", "--out", "two.tif"});
    ASSERT_EQ(Cli(filled).exitStatus, 0);
    ExpectSameCells("one.tif", "two.tif");
  }
  // The same DEM with the fill turned off must still be refused, so the success above is owed to
  // --fill.
  const CliResult without = Cli({"ls", "--dem", "hollow.tif", "--parcels", "parcels.tif", "--pit", "--no-fill",
                                 "--out", "three.tif", "--quiet"});
  EXPECT_EQ(without.exitStatus, 1);
  EXPECT_NE(without.err.find("No outlet was found"), std::string::npos) << without.err;
}

TEST_F(FillCli, TileByTileWritesTheSameFile) {
  MakeHollowedDem();
  ASSERT_EQ(Cli({"fill", "--dem", "hollow.tif", "--out", "whole.tif", "--quiet"}).exitStatus, 0);
  // 7 divides neither 60 rows nor 80 columns, so the tiles cannot all be full squares, and the
  // hollow, 11 rows by 16 columns, is larger than one tile. The last entry gives a memory limit
  // instead of a tile size.
  for (const std::vector<std::string>& tiling : {std::vector<std::string>{"--tile-size", "7"},
                                                std::vector<std::string>{"--tile-size", "32"},
                                                std::vector<std::string>{"--memory", "64M"}}) {
    std::vector<std::string> args{"fill", "--dem", "hollow.tif", "--out", "tiled.tif", "--quiet"};
    args.insert(args.end(), tiling.begin(), tiling.end());
    const CliResult r = Cli(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    SCOPED_TRACE(tiling.front() + " " + tiling.back());
    ExpectSameCells("whole.tif", "tiled.tif");
  }
  // Idrisi output, tile by tile, reads back the same as well.
  ASSERT_EQ(Cli({"fill", "--dem", "hollow.tif", "--out", "tiled.rst", "--tile-size", "16", "--quiet"}).exitStatus, 0);
  ExpectSameCells("whole.tif", "tiled.rst");
}

TEST_F(FillCli, TheExampleDataFilledRunsWithPitCorrection) {
  const std::string examples = HILVAN_EXAMPLES_DIR;
  // The examples are read where they are, while the outputs have bare names and so land in the
  // test's own folder. Only success is checked, with the default routing and order.
  ASSERT_EQ(Cli({"fill", "--dem", examples + "/dem.rst", "--out", "filled.rst", "--quiet"}).exitStatus, 0);
  const CliResult run = Cli({"ls", "--dem", "filled.rst", "--parcels", examples + "/parcels.rst", "--out", "ls.rst",
                             "--pit", "--quiet"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
}

TEST_F(FillCli, CommandLine) {
  const CliResult help = Cli({"fill", "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("Usage: hilvan-cli fill --dem FILE --out FILE"), std::string::npos);
  EXPECT_NE(Cli({"--help"}).out.find("  fill "), std::string::npos);
  // The input files do not exist here, but a missing --out and the foreign option --pit are usage
  // errors and give 2. Only the complete command below gets as far as the missing file and gives
  // 1.
  EXPECT_EQ(Cli({"fill", "--dem", "dem.rst"}).exitStatus, 2);
  EXPECT_EQ(Cli({"fill", "--dem", "dem.rst", "--out", "x.rst", "--pit"}).exitStatus, 2);
  const CliResult missing = Cli({"fill", "--dem", "nowhere.rst", "--out", "x.rst"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_FALSE(std::filesystem::exists(Dir() / "x.rst"));
}

}  // namespace
}  // namespace hilvan::testing
