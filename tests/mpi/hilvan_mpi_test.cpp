// hilvan-mpi as a user runs it: under a real mpirun on 1 to 4 processes of this machine, on real
// files, compared with hilvan-cli.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "../cli/cli_runner.h"
#include "gdal_support.h"

namespace hilvan::testing {
namespace {

std::vector<std::string> Split(std::string_view list) {
  std::vector<std::string> items;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find('|', at), list.size());
    if (end > at) items.emplace_back(list.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class HilvanMpi : public CliTest {
 protected:
  // `program` (hilvan-mpi unless told) under mpirun on `processes` processes.
  CliResult Mpi(int processes, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::string& program = HILVAN_MPI_PATH) const {
    std::vector<std::string> all = Split(HILVAN_MPIRUN_FLAGS);
    all.insert(all.end(), {"-n", std::to_string(processes), program});
    all.insert(all.end(), args.begin(), args.end());
    return Spawn(HILVAN_MPIRUN, all, env);
  }

  // Every file of the folder but the hidden ones, with its bytes.
  std::map<std::string, std::string> VisibleFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(Dir())) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && !name.starts_with(".")) files[name] = ReadFile(e.path());
    }
    return files;
  }
};

TEST_F(HilvanMpi, HelpAndUsageErrorsAreSaidOnce) {
  auto r = Spawn(HILVAN_MPI_PATH, {"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: mpirun -n P hilvan-mpi ls|upslope")) << r.out;

  r = Mpi(3, {"ls", "--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(Count(r.out, "Usage: mpirun -n P hilvan-mpi ls --dem FILE"), 1u) << r.out;
  EXPECT_NE(r.out.find("--connectivity N"), std::string::npos) << "the options of hilvan-cli ls";
  EXPECT_NE(r.out.find("Under MPI"), std::string::npos);
  EXPECT_NE(r.out.find("--memory SIZE     the memory each process may take"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("classic (the default"), std::string::npos) << "hilvan-cli's order, not hilvan-mpi's";

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"upslope", "--dem", "d.rst", "--parcels", "p.rst"}, "hilvan-mpi: 'upslope' needs --out"},
      {{"convert", "--type", "idrisi-to-surfer", "--in", "a.rst", "--out", "b.grd"},
       "hilvan-mpi: 'convert' is a command of hilvan-cli; hilvan-mpi runs ls, upslope and fill"},
      {{"help", "generate"}, "hilvan-mpi: 'generate' is a command of hilvan-cli; hilvan-mpi runs ls, upslope and fill"},
      {{"ls", "--dem", "d.rst", "--parcels", "p.rst", "--out", "o.rst", "--order", "classic"},
       "hilvan-mpi: hilvan-mpi runs in the stable order only: leave out --order classic, or use hilvan-cli"},
  };
  for (const Case& c : cases) {
    r = Mpi(2, c.args);
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_EQ(Count(r.err, c.message + "\n"), 1u) << r.err;
  }
}

// A process that fails, in its own way or killed, ends the job: exit status 1 and the message
// once (a killed one: mpirun says so), and the output of an earlier run stays as it was.
TEST_F(HilvanMpi, AFailingProcessEndsTheJobAndLeavesTheEarlierOutput) {
  Generate(40, 50, "dem.rst", "parcels.rst", 5);
  fs::create_directory(Dir() / "elsewhere");
  const auto run = [](const std::string& out) {
    return std::vector<std::string>{"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", out};
  };
  for (const std::string out : {"ls.rst", "ls.tif"}) {
    const auto r = Mpi(2, run(out));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  const auto before = VisibleFiles();

  struct Case {
    const char* what;
    int processes;
    std::string out;
    std::string fault;    // HILVAN_TEST_MPI_FAULT of hilvan-mpi-faults; empty: hilvan-mpi
    bool blind;           // process 2 starts in another folder, where it finds no input
    std::string after;    // the progress line the failure comes after
    std::string message;  // empty: killed, mpirun's message (else its start)
    std::vector<std::string> extra = {};
  };
  const Case cases[] = {
      {"an input process 2 cannot see", 3, "ls.rst", "", true, "Data...\n", "File not found: dem.rdc\nFile: dem.rst\n"},
      {"a failure on process 0 before the run", 3, "ls.rst", "fail:0:1", false, "", "Test failure on process 0\n"},
      {"a failure on process 1 while routing", 2, "ls.rst", "fail:1:8", false, "Calculating Upslope Area: 0% done\n",
       "Test failure on process 1\n"},
      // Alone, in the middle of the sweep, as it sends the others what its tiles passed theirs.
      {"a failure on process 1 of 3 while the processes route apart", 3, "ls.rst", "post:1:3", false,
       "Calculating Upslope Area: 0% done\n", "Test failure on process 1\n", {"--tile-size", "16"}},
      {"a failure on process 3 while writing", 4, "ls.tif", "fail:3:9", false, "Writing output: 0% done\n",
       "Test failure on process 3\n"},
      // Each process has written its own rows into the Idrisi file: none of them may appear.
      {"a failure on process 1 once it wrote its rows", 2, "ls.rst", "fail:1:9", false, "Writing output: 0% done\n",
       "Test failure on process 1\n"},
      {"process 1 killed in the run", 3, "ls.rst", "kill:1:2", false, "Please wait...\n", ""},
      {"process 2 killed in the run", 3, "ls.tif", "kill:2:3", false, "Please wait...\n", ""},
      // Budgets every process finds too small, whatever its number of threads.
      {"a budget too small for any tile", 3, "ls.rst", "", false, "Data...\n",
       "A memory budget of 1 byte a process is too small for tiles of 256 cells with ", {"--memory", "1"}},
      // Found once the reading caches are open: told once, as by hilvan-cli, not by every process.
      {"a budget the run cannot keep", 2, "ls.rst", "", false, "Please wait...\n",
       "A memory budget of 65 MB a process cannot be kept", {"--memory", "65M", "--tile-size", "16"}},
      {"a budget too small for the tiles asked for", 2, "ls.tif", "", false, "Data...\n",
       "Tiles of 64 cells need about ", {"--memory", "1M", "--tile-size", "64"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = run(c.out);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string program = c.fault.empty() ? HILVAN_MPI_PATH : HILVAN_MPI_FAULTS_PATH;
    if (c.blind) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), {"-c", R"(if [ "$OMPI_COMM_WORLD_RANK" = 2 ]; then cd elsewhere; fi; exec "$0" "$@")"});
      program = "/bin/sh";
    }
    const auto r = Mpi(c.processes, args, {{"HILVAN_TEST_MPI_FAULT", c.fault}}, program);
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_NE(r.err.find(c.after), std::string::npos) << r.err;
    if (!c.message.empty()) {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(Count(r.err, c.message), 1u) << r.err;
      EXPECT_GE(r.err.find(c.message), r.err.find(c.after) + c.after.size()) << r.err;
      EXPECT_EQ(r.err.find("Done\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(VisibleFiles(), before);
  }
}

// Without --memory each process plans its tiles against its share of what the node has available,
// as if that share were given with --memory: a share smaller than what a process holds before any
// tile is refused alike, naming the share, not the node. The node is made small (hilvan-mpi-faults),
// so that the plan shows.
TEST_F(HilvanMpi, WithoutMemoryEachProcessPlansWithItsShareOfTheNode) {
  Generate(60, 70, "dem.rst", "parcels.rst", 3);
  const auto plan = [&](std::vector<std::string> extra, const std::map<std::string, std::string>& env) {
    std::vector<std::string> args = {"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "ls.rst",
                                     "--tile-size", "16"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = Mpi(2, args, env, HILVAN_MPI_FAULTS_PATH);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    // The line of the plan up to the figures of what the process holds, which vary from run to run.
    const std::size_t at = r.err.find("A memory budget of ");
    return at == std::string::npos ? r.err : r.err.substr(at, r.err.find(" the program", at) - at);
  };
  const std::string withShare = plan({"--memory", "65M"}, {});
  EXPECT_EQ(withShare, "A memory budget of 65 MB a process cannot be kept:");
  EXPECT_EQ(plan({}, {{"HILVAN_TEST_NODE_MEMORY", std::to_string(130 << 20)}}), withShare);
}

// The generated terrain of `hilvan-cli generate` made harder, as GeoTIFF: nodata along the west edge
// and in a streak, a flat of one elevation across the tile edges of 7 and 8 cells, parcel borders
// along a row and a column that are tile edges.
void MakeTerrain(const fs::path& dir, int rows, int cols) {
  const std::string dem = ReadFile(dir / "gen-dem.rst"), parcels = ReadFile(dir / "gen-parcels.rst");
  ASSERT_EQ(dem.size(), static_cast<std::size_t>(rows * cols) * 4);
  ASSERT_EQ(parcels.size(), static_cast<std::size_t>(rows * cols) * 2);
  std::vector<double> z(static_cast<std::size_t>(rows * cols)), p(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) {
    float f;
    std::int16_t n;
    std::memcpy(&f, dem.data() + 4 * i, 4);
    std::memcpy(&n, parcels.data() + 2 * i, 2);
    z[i] = f;
    p[i] = n;
  }
  const auto at = [&](int r, int c) { return static_cast<std::size_t>(r * cols + c); };
  double flat = 1e9;
  for (int r = 5; r <= 10; ++r)
    for (int c = 5; c <= 10; ++c) flat = std::min(flat, z[at(r, c)]);
  for (int r = 5; r <= 10; ++r)
    for (int c = 5; c <= 10; ++c) z[at(r, c)] = flat;
  for (int r = 0; r < rows; ++r) {
    if (r < rows / 3) z[at(r, 0)] = -9999;
    if (r > 12 && r < 30) z[at(r, r + 4)] = -9999;
    for (int c = 0; c < cols; ++c) {
      if (r >= 14 && c < 20 && p[at(r, c)] != 0) p[at(r, c)] += 100;
      if (c >= 16 && r >= 20 && r < 32 && p[at(r, c)] != 0) p[at(r, c)] += 200;
    }
  }
  GdalRasterLayout layout;
  layout.rows = rows;
  layout.cols = cols;
  layout.geotransform = {1000, 10, 0, 5000 + 10.0 * rows, 0, -10};
  layout.nodata = -9999;
  ASSERT_EQ(MakeWithGdal(dir / "dem.tif", layout, z), "");
  layout.type = GDT_Int16;
  layout.nodata.reset();
  ASSERT_EQ(MakeWithGdal(dir / "parcels.tif", layout, p), "");
}

// hilvan-mpi on 1 to 4 processes equals hilvan-cli in the stable order, whole and tile by tile, to
// the bit: every routing method, pit correction on and off, connectivity 0, 50 and 100, LS and
// upslope area, tiles of 7, 8 and 64 cells, GeoTIFF and Idrisi files in and out.
TEST_F(HilvanMpi, ResultsEqualHilvanCliInTheStableOrderToTheBit) {
  constexpr int kRows = 41, kCols = 47;
  Generate(kRows, kCols, "gen-dem.rst", "gen-parcels.rst", 7);
  MakeTerrain(Dir(), kRows, kCols);

  const char* const methods[] = {"steepest", "flux", "multiple"};
  const int tiles[] = {7, 8, 64};
  int i = 0;
  for (const char* method : methods) {
    for (const bool pit : {false, true}) {
      for (const int connectivity : {0, 50, 100}) {
        const std::string command = i % 2 == 0 ? "ls" : "upslope";
        const int processes = 1 + i % 4;
        const int tile = tiles[i % 3];
        // Every sixth run reads the plain generated Idrisi pair; every fourth writes GeoTIFF.
        const bool idrisiIn = i % 6 == 5;
        const std::string ext = i % 4 == 3 ? ".tif" : ".rst";
        ++i;
        const std::string what = command + " " + method + (pit ? " pit" : "") + " connectivity " +
                                 std::to_string(connectivity) + ", " + std::to_string(processes) +
                                 " processes, tile " + std::to_string(tile) + (idrisiIn ? ", Idrisi in" : "") +
                                 ", " + ext + " out";
        SCOPED_TRACE(what);
        const std::vector<std::string> common = {command,
                                                 "--dem",
                                                 idrisiIn ? "gen-dem.rst" : "dem.tif",
                                                 "--parcels",
                                                 idrisiIn ? "gen-parcels.rst" : "parcels.tif",
                                                 "--routing",
                                                 method,
                                                 "--connectivity",
                                                 std::to_string(connectivity),
                                                 pit ? "--pit" : "--no-pit",
                                                 "--quiet"};
        const auto with = [&](std::vector<std::string> extra) {
          std::vector<std::string> all = common;
          all.insert(all.end(), extra.begin(), extra.end());
          return all;
        };
        auto r = Cli(with({"--order", "stable", "--out", "whole" + ext}));
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        r = Cli(with({"--tile-size", std::to_string(tile), "--out", "tiled" + ext}));
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        r = Mpi(processes, with({"--tile-size", std::to_string(tile), "--out", "mpi" + ext}));
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "");

        const auto whole = ReadWithGdal<float>(Dir() / ("whole" + ext));
        const auto tiled = ReadWithGdal<float>(Dir() / ("tiled" + ext));
        const auto mpi = ReadWithGdal<float>(Dir() / ("mpi" + ext));
        ASSERT_EQ(mpi.error, "");
        ASSERT_EQ(mpi.values.size(), static_cast<std::size_t>(kRows * kCols));
        const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
          return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
        };
        EXPECT_TRUE(same(mpi.values, whole.values)) << "differs from the whole-grid run";
        EXPECT_TRUE(same(mpi.values, tiled.values)) << "differs from hilvan-cli tile by tile";
        EXPECT_EQ(mpi.nodata, whole.nodata);
        if (ext == ".rst") {
          EXPECT_EQ(ReadFile(Dir() / "mpi.rdc"), ReadFile(Dir() / "whole.rdc"));
        }
      }
    }
  }
}

// The progress of the writing reaches its end whether the processes write their tiles themselves
// (Idrisi) or send them to process 0 (GeoTIFF): the others' last counts may come after process 0's
// last look.
TEST_F(HilvanMpi, WritingProgressReachesItsEnd) {
  Generate(60, 70, "dem.rst", "parcels.rst", 3);
  for (const std::string ext : {".rst", ".tif"}) {
    SCOPED_TRACE(ext);
    const auto r = Mpi(3, {"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--tile-size", "16", "--out", "ls" + ext});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find("Writing output: 0% done\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Writing output: 100% done\nDone\n"), std::string::npos) << r.err;
  }
}

// hilvan-mpi fill on 1 to 3 processes writes what hilvan-cli fill writes on the whole grid, whatever the
// tile size: a GeoTIFF with nodata in, Idrisi and GeoTIFF out.
TEST_F(HilvanMpi, FillEqualsHilvanCliToTheBit) {
  constexpr int kRows = 41, kCols = 47;
  Generate(kRows, kCols, "gen-dem.rst", "gen-parcels.rst", 7);
  MakeTerrain(Dir(), kRows, kCols);
  for (const std::string ext : {".rst", ".tif"}) {
    ASSERT_EQ(Cli({"fill", "--dem", "dem.tif", "--out", "whole" + ext, "--quiet"}).exitStatus, 0);
    const auto whole = ReadWithGdal<float>(Dir() / ("whole" + ext));
    ASSERT_EQ(whole.error, "");
    for (const auto& [processes, tile] : {std::pair{1, "7"}, std::pair{2, "8"}, std::pair{3, "16"}}) {
      SCOPED_TRACE(std::to_string(processes) + " processes, tile " + tile + ", " + ext);
      const auto r = Mpi(processes, {"fill", "--dem", "dem.tif", "--out", "mpi" + ext, "--tile-size", tile, "--quiet"});
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      const auto mpi = ReadWithGdal<float>(Dir() / ("mpi" + ext));
      ASSERT_EQ(mpi.values.size(), whole.values.size());
      EXPECT_EQ(std::memcmp(mpi.values.data(), whole.values.data(), whole.values.size() * sizeof(float)), 0);
      EXPECT_EQ(mpi.nodata, whole.nodata);
    }
  }
}

// NaN elevations of a native DEM are no data in the stable order: hilvan-mpi names them in the Idrisi
// headers and as Surfer blanks, as hilvan-cli does on the whole grid.
TEST_F(HilvanMpi, NanHolesOfANativeDemAreNamedAsByHilvanCli) {
  constexpr int kRows = 20, kCols = 25;
  Generate(kRows, kCols, "dem.rst", "parcels.rst", 4);
  std::string z = ReadFile(Dir() / "dem.rst");
  ASSERT_EQ(z.size(), static_cast<std::size_t>(kRows * kCols) * 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::size_t i : {0, 1, kCols, 212, 213, 237, kRows * kCols - 1}) std::memcpy(z.data() + 4 * i, &nan, 4);
  WriteFile(Dir() / "dem.rst", z);
  for (const std::string ext : {".rst", ".img", ".grd"}) {
    SCOPED_TRACE(ext);
    const std::vector<std::string> common{"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--pit", "--quiet"};
    auto with = [&](std::vector<std::string> extra) {
      extra.insert(extra.begin(), common.begin(), common.end());
      return extra;
    };
    auto r = Cli(with({"--order", "stable", "--out", "whole" + ext}));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    r = Mpi(2, with({"--tile-size", "7", "--out", "mpi" + ext}));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(ReadFile(Dir() / ("mpi" + ext)) == ReadFile(Dir() / ("whole" + ext))) << "the data files differ";
  }
  for (const char* header : {".rdc", ".DOC"}) {
    const std::string whole = ReadFile(Dir() / ("whole" + std::string(header)));
    EXPECT_NE(whole.find("flag def`n  : background"), std::string::npos) << whole;
    EXPECT_EQ(ReadFile(Dir() / ("mpi" + std::string(header))), whole);
  }
}

}  // namespace
}  // namespace hilvan::testing
