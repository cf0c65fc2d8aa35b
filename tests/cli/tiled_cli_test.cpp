// Runs tile by tile through the real hilvan-cli: the same numbers as the whole-grid run in the
// stable order, for GIS and native rasters, grids beyond the classic order's limits, and failures
// that leave an earlier result as it was.
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "gdal_support.h"

namespace hilvan::testing {
namespace {

class TiledCli : public CliTest {
 protected:
  // Fails the test unless both rasters hold the same bits in every cell.
  void ExpectSameCells(const std::string& a, const std::string& b) const {
    const auto x = ReadWithGdal<float>(Dir() / a);
    const auto y = ReadWithGdal<float>(Dir() / b);
    ASSERT_EQ(x.error, "");
    ASSERT_EQ(y.error, "");
    ASSERT_EQ(x.rows, y.rows);
    ASSERT_EQ(x.cols, y.cols);
    EXPECT_EQ(x.wkt, y.wkt);
    EXPECT_EQ(x.nodata, y.nodata);
    int differ = 0;
    for (std::size_t i = 0; i < x.values.size(); ++i) differ += std::memcmp(&x.values[i], &y.values[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0) << a << " and " << b << " differ in " << differ << " cells";
  }
};

TEST_F(TiledCli, EveryTileSizeGivesTheWholeGridRunInTheStableOrder) {
  Generate(70, 90, "dem.tif", "parcels.tif", 5);
  struct Case {
    const char* command;
    const char* routing;
    bool pit;
    const char* connectivity;
  };
  for (const Case c : {Case{"ls", "steepest", true, "0"}, Case{"ls", "flux", false, "50"},
                       Case{"upslope", "multiple", true, "100"}, Case{"upslope", "flux", true, "0"}}) {
    SCOPED_TRACE(std::string(c.command) + " " + c.routing + (c.pit ? " pit" : "") + " " + c.connectivity);
    const std::vector<std::string> model{"--routing", c.routing, c.pit ? "--pit" : "--no-pit", "--connectivity",
                                         c.connectivity, "--quiet"};
    auto run = [&](const std::string& out, std::vector<std::string> extra) {
      std::vector<std::string> args{c.command, "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", out};
      args.insert(args.end(), model.begin(), model.end());
      args.insert(args.end(), extra.begin(), extra.end());
      const auto r = Cli(args);
      EXPECT_EQ(r.exitStatus, 0) << r.err;
    };
    run("whole.tif", {"--order", "stable"});
    run("t7.tif", {"--tile-size", "7"});
    run("t32.tif", {"--tile-size", "32", "--memory", "1G"});
    run("budget.tif", {"--memory", "2G"});
    ExpectSameCells("whole.tif", "t7.tif");
    ExpectSameCells("whole.tif", "t32.tif");
    ExpectSameCells("whole.tif", "budget.tif");
  }
  // A tiled result is a tiled, compressed GeoTIFF.
  const auto t = ReadWithGdal<float>(Dir() / "t7.tif");
  EXPECT_EQ(t.blockX, 256);
  EXPECT_FALSE(t.compression.empty());
}

TEST_F(TiledCli, NativeRastersRunTileByTileToTheSameBytes) {
  Generate(40, 50, "dem.rst", "parcels.rst", 2);
  for (const char* routing : {"steepest", "flux", "multiple"}) {
    SCOPED_TRACE(routing);
    const auto whole = Cli({"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "whole.rst", "--routing",
                            routing, "--order", "stable", "--pit", "--quiet"});
    ASSERT_EQ(whole.exitStatus, 0) << whole.err;
    const auto tiled = Cli({"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "tiled.rst", "--routing",
                            routing, "--tile-size", "9", "--pit", "--quiet"});
    ASSERT_EQ(tiled.exitStatus, 0) << tiled.err;
    EXPECT_EQ(ReadFile(Dir() / "whole.rst"), ReadFile(Dir() / "tiled.rst"));
    EXPECT_EQ(ReadFile(Dir() / "whole.rdc"), ReadFile(Dir() / "tiled.rdc"));
  }
}

// Holes in the DEM: a tiled run written whole (Idrisi, Surfer) names the nodata cells as the
// whole-grid run does, in the header as in the cells, whether the DEM is read a window at a time
// or whole.
TEST_F(TiledCli, NodataCellsOfAWholeOutputAreNamedAsByTheWholeGridRun) {
  constexpr int rows = 24, cols = 30;
  Generate(rows, cols, "dem.tif", "parcels.tif", 6);
  Generate(rows, cols, "dem.rst", "parcels.rst", 6);
  // A corner, part of the first column, a block inside and the last cell.
  std::vector<std::size_t> holes{0, 1, cols, 2 * cols, rows * cols - 1};
  for (int r = 10; r < 13; ++r)
    for (int c = 12; c < 16; ++c) holes.push_back(static_cast<std::size_t>(r * cols + c));

  const auto grid = ReadWithGdal<float>(Dir() / "dem.tif");
  ASSERT_EQ(grid.error, "");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [name, nodata] : {std::pair<std::string, std::optional<double>>{"valued.tif", -9999.0},
                                     {"nan.tif", std::nullopt}}) {
    GdalRasterLayout layout;
    layout.rows = rows;
    layout.cols = cols;
    layout.geotransform = grid.geotransform;
    layout.wkt = grid.wkt;
    layout.nodata = nodata;
    std::vector<double> z(grid.values.begin(), grid.values.end());
    for (const std::size_t i : holes) z[i] = nodata.value_or(nan);
    ASSERT_EQ(MakeWithGdal(Dir() / name, layout, z), "");
  }
  // The native DEM holds NaN there, which the stable order reads as no data.
  std::string native = ReadFile(Dir() / "dem.rst");
  ASSERT_EQ(native.size(), sizeof(float) * rows * cols);
  const float hole = std::numeric_limits<float>::quiet_NaN();
  for (const std::size_t i : holes) std::memcpy(native.data() + i * sizeof(float), &hole, sizeof(float));
  WriteFile(Dir() / "nan.rst", native);
  fs::copy_file(Dir() / "dem.rdc", Dir() / "nan.rdc");

  struct Case {
    const char* dem;
    const char* parcels;
    const char* flag;  // the Idrisi header's flag value
  };
  for (const Case c : {Case{"valued.tif", "parcels.tif", "-9999"}, Case{"nan.tif", "parcels.tif", "-9999"},
                       Case{"nan.rst", "parcels.rst", "-9999"}}) {
    for (const char* command : {"ls", "upslope"}) {
      SCOPED_TRACE(std::string(c.dem) + " " + command);
      auto run = [&](const std::string& out, const std::vector<std::string>& extra) {
        std::vector<std::string> args{command, "--dem", c.dem, "--parcels", c.parcels, "--out", out,
                                      "--order", "stable", "--routing", "multiple", "--pit", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = Cli(args);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
      };
      run("whole.rst", {});
      run("tiled.rst", {"--tile-size", "7"});
      run("whole.grd", {});
      run("tiled.grd", {"--tile-size", "7"});
      const std::string header = ReadFile(Dir() / "whole.rdc");
      EXPECT_NE(header.find(std::string("flag value  : ") + c.flag + "\r\nflag def`n  : background\r\n"),
                std::string::npos)
          << header;
      EXPECT_EQ(ReadFile(Dir() / "tiled.rdc"), header);
      EXPECT_TRUE(ReadFile(Dir() / "tiled.rst") == ReadFile(Dir() / "whole.rst")) << "the .rst files differ";
      const std::string surfer = ReadFile(Dir() / "whole.grd");
      EXPECT_NE(surfer.find("\n 1.70141000000000E+0038\r\n"), std::string::npos) << "no blank in the Surfer grid";
      EXPECT_TRUE(ReadFile(Dir() / "tiled.grd") == surfer) << "the .grd files differ";
    }
  }
}

// The number that follows `before` in `text`, or -1.
long long NumberAfter(const std::string& text, const std::string& before) {
  const std::size_t at = text.find(before);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + before.size()));
}

// A budget that leaves little room for the tiles a sweep crosses at once: without --tile-size the
// run takes smaller tiles. With far too little room for the tiles asked for, the run is refused
// with a budget that does avoid setting tiles aside, and which the whole process keeps; insisting
// with --allow-slow sets tiles aside and sweeps them again. The result is the same to the bit.
TEST_F(TiledCli, ASmallBudgetTakesSmallerTilesOrIsRefusedWithABudgetThatHolds) {
  if (kUnderAsan) GTEST_SKIP() << "under AddressSanitizer a process holds its own memory besides ours";
  Generate(1100, 1200, "dem.tif", "parcels.tif", 8);
  const std::vector<std::string> base{"ls", "--dem", "dem.tif", "--parcels", "parcels.tif", "--routing", "multiple"};
  // Bound to two cores, as a batch system's cpuset binds a job: the run takes as many workers as
  // it was given cores, so its plan is the same on any machine.
  auto run = [&](const std::string& out, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"-c", "0,1", "/usr/bin/time", "-f", "%M", "-o", "peak", HILVAN_CLI_PATH};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), {"--out", out});
    args.insert(args.end(), extra.begin(), extra.end());
    return Spawn("/usr/bin/taskset", args);
  };
  const auto peakMegabytes = [&] { return std::stoll(ReadFile(Dir() / "peak")) / 1024; };
  const auto whole = run("whole.tif", {"--order", "stable", "--quiet"});
  ASSERT_EQ(whole.exitStatus, 0) << whole.err;
  const auto shrunk = run("shrunk.tif", {"--memory", "300M"});
  ASSERT_EQ(shrunk.exitStatus, 0) << shrunk.err;
  EXPECT_LT(NumberAfter(shrunk.err, " tiles of "), 1024) << shrunk.err;
  ExpectSameCells("whole.tif", "shrunk.tif");

  const auto refused = run("refused.tif", {"--tile-size", "512", "--memory", "150M"});
  ASSERT_EQ(refused.exitStatus, 1) << refused.err;
  const long long advised = NumberAfter(refused.err, "give --memory ");
  const long long need = NumberAfter(refused.err, "at once need about ");
  ASSERT_GT(advised, 150) << refused.err;
  ASSERT_GT(need, 0) << refused.err;
  EXPECT_NE(refused.err.find("--allow-slow"), std::string::npos) << refused.err;

  const std::string enough = std::to_string(advised) + "M";
  const auto kept = run("kept.tif", {"--tile-size", "512", "--memory", enough});
  ASSERT_EQ(kept.exitStatus, 0) << kept.err;
  EXPECT_EQ(kept.err.find("set aside"), std::string::npos) << kept.err;
  EXPECT_LE(peakMegabytes(), advised) << kept.err;
  ExpectSameCells("whole.tif", "kept.tif");

  // Room for about a quarter of what the tiles need.
  const long long little = advised - 3 * need / 4;
  const auto slow = run("slow.tif", {"--tile-size", "512", "--memory", std::to_string(little) + "M", "--allow-slow"});
  ASSERT_EQ(slow.exitStatus, 0) << slow.err;
  EXPECT_NE(slow.err.find("times a tile was set aside"), std::string::npos) << slow.err;
  EXPECT_LE(peakMegabytes(), little) << slow.err;
  ExpectSameCells("whole.tif", "slow.tif");
}

// What a run says of its tiles and budget never contradicts itself: a tile is no larger than the
// grid, a budget is shown as given, and the advice asks for more than was given.
TEST_F(TiledCli, TileAndBudgetMessagesFitTheGrid) {
  Generate(120, 160, "dem.tif", "parcels.tif", 2);
  struct Case {
    std::vector<std::string> extra;
    int exitStatus;
    std::string says;     // in standard error
    std::string never;    // nowhere in it
  };
  const Case cases[] = {
      {{"--tile-size", "5000", "--memory", "2G"}, 0, "1 tile of 5000", "need"},
      {{"--memory", "1"}, 1, "budget of 1 byte is too small", " 0 MB"},
      {{"--tile-size", "1024", "--memory", "64M"}, 1, "more than the budget of 64 MB; give --memory ", "--tile-size"},
      {{"--tile-size", "8"}, 0, "Tiles of 8 cells are far too small for a grid of 120 x 160 (300 tiles)", "set aside"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"ls", "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", "ls.tif"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = Cli(args);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.never), std::string::npos) << r.err;
    const long long given = NumberAfter(r.err, "budget of "), advised = NumberAfter(r.err, "give --memory ");
    if (advised >= 0) {
      EXPECT_GT(advised, given) << r.err;
    }
  }
}

// 40000 rows: beyond the classic order, so the run goes tile by tile on its own.
TEST_F(TiledCli, AGridTallerThan32767RowsRunsInTheStableOrder) {
  Generate(40000, 8, "strip.tif", "strip-parcels.tif", 3);
  const auto r = Cli({"ls", "--dem", "strip.tif", "--parcels", "strip-parcels.tif", "--out", "auto.tif",
                      "--routing", "multiple", "--pit"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("Done"), std::string::npos) << r.err;
  const auto small = Cli({"ls", "--dem", "strip.tif", "--parcels", "strip-parcels.tif", "--out", "small.tif",
                          "--routing", "multiple", "--pit", "--tile-size", "3000", "--quiet"});
  ASSERT_EQ(small.exitStatus, 0) << small.err;
  ExpectSameCells("auto.tif", "small.tif");
  const auto classic = Cli({"ls", "--dem", "strip.tif", "--parcels", "strip-parcels.tif", "--out", "classic.tif",
                            "--order", "classic", "--quiet"});
  EXPECT_EQ(classic.exitStatus, 1);
  EXPECT_NE(classic.err.find("leave out --order classic"), std::string::npos) << classic.err;
  // Native formats hold at most 32767 rows.
  const auto idrisi = Cli({"ls", "--dem", "strip.tif", "--parcels", "strip-parcels.tif", "--out", "strip.rst",
                           "--quiet"});
  EXPECT_EQ(idrisi.exitStatus, 1);
  EXPECT_NE(idrisi.err.find("only GeoTIFF takes more than 32767"), std::string::npos) << idrisi.err;
}

TEST_F(TiledCli, AFailedRunLeavesTheEarlierResult) {
  Generate(30, 30, "dem.tif", "parcels.tif", 4);
  ASSERT_EQ(Cli({"ls", "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", "ls.tif", "--tile-size", "8",
                 "--quiet"}).exitStatus, 0);
  const std::string before = ReadFile(Dir() / "ls.tif");
  // A DEM whose flat hollow has no lower neighbour: pit correction stops before anything is written.
  const auto grid = ReadWithGdal<float>(Dir() / "dem.tif");
  GdalRasterLayout layout;
  layout.rows = 30;
  layout.cols = 30;
  layout.geotransform = grid.geotransform;
  layout.wkt = grid.wkt;
  std::vector<double> hollow(900, 100.0);
  for (int r = 10; r < 20; ++r)
    for (int c = 10; c < 20; ++c) hollow[static_cast<std::size_t>(r * 30 + c)] = 50.0;
  ASSERT_EQ(MakeWithGdal(Dir() / "hollow.tif", layout, hollow), "");
  const auto r = Cli({"ls", "--dem", "hollow.tif", "--parcels", "parcels.tif", "--out", "ls.tif", "--tile-size",
                      "8", "--pit", "--quiet"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("No outlet was found"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(Dir() / "ls.tif"), before);
  // A budget too small for any tile: refused before anything is read.
  const auto small = Cli({"ls", "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", "ls.tif", "--memory", "1M",
                          "--quiet"});
  EXPECT_EQ(small.exitStatus, 1);
  EXPECT_NE(small.err.find("too small"), std::string::npos) << small.err;
  EXPECT_EQ(ReadFile(Dir() / "ls.tif"), before);
  // Leftovers: no temporary or scratch file stays in the folder.
  for (const auto& entry : fs::directory_iterator(Dir())) {
    EXPECT_NE(entry.path().filename().string().rfind(".hilvan", 0), 0u) << entry.path();
  }
}

TEST_F(TiledCli, BadTileOptionsAreUsageErrors) {
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const Case cases[] = {
      {{"--tile-size", "0"}, "--tile-size must be a whole number from 1 to 32767"},
      {{"--memory", "4X"}, "--memory must be a size in bytes such as 4G"},
      {{"--memory", "0"}, "--memory must be a size in bytes such as 4G"},
      {{"--order", "random"}, "--order must be one of classic, stable"},
      {{"--order", "classic", "--tile-size", "64"}, "uses --order stable, not classic"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"ls", "--dem", "d.tif", "--parcels", "p.tif", "--out", "o.tif"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = Cli(args);
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace hilvan::testing
