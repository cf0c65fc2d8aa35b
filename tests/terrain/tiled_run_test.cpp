// Runs tile by tile against the run on the whole grid in the stable order: the same bits for every
// tile size, number of threads and number of processes.
#include "terrain/tiled_run.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <barrier>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raster/error.h"
#include "raster/input_checks.h"
#include "raster/windows.h"
#include "temp_dir.h"
#include "terrain/fill.h"
#include "terrain/run.h"
#include "terrain/scratch_file.h"
#include "terrain/synthetic_terrain.h"
#include "terrain/tiled/process_run.h"
#include "tiled_test_support.h"

namespace hilvan {
namespace {

using test::Differences;
using test::Hollowed;
using test::InMemory;
using test::ThreadGroup;

// A generated landscape with what troubles tiles most: a plateau and a flat-bottomed hollow across
// tile edges, a parcel border along a tile edge, nodata along an edge and inside, a NaN cell.
void MakeTerrain(ProjectState& s, std::int32_t rows, std::int32_t cols, std::uint32_t seed, bool withNoData) {
  MakeSyntheticTerrain(s, {rows, cols, 10.0, seed});
  // Plateau across the edges of 7- and 16-cell tiles.
  for (std::int32_t r = 12; r <= 19; ++r)
    for (std::int32_t c = 5; c <= 18; ++c) s.Dem[r][c] = s.Dem[12][5] + 1.0f;
  // A flat hollow across tile edges, with one lower cell beside it as its outlet.
  const float bottom = s.Dem[30][30] - 3.0f;
  for (std::int32_t r = 27; r <= 34; ++r)
    for (std::int32_t c = 27; c <= 34; ++c) s.Dem[r][c] = bottom;
  s.Dem[35][35] = bottom - 0.5f;
  // A parcel border along row 16 and column 32.
  for (std::int32_t c = 1; c <= cols; ++c) s.Parcels[16][c] = 7;
  for (std::int32_t r = 1; r <= rows; ++r) s.Parcels[r][32] = 9;
  if (withNoData) {
    s.DemNoData.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0);
    for (std::int32_t r = 1; r <= rows; ++r)
      for (std::int32_t c = cols - 4 + (r % 3); c <= cols; ++c) s.DemNoData[static_cast<std::size_t>(r - 1) * cols + (c - 1)] = 1;
    for (std::int32_t r = 40; r <= 44; ++r)
      for (std::int32_t c = 8; c <= 15; ++c) s.DemNoData[static_cast<std::size_t>(r - 1) * cols + (c - 1)] = 1;
    s.Dem[50][20] = std::numeric_limits<float>::quiet_NaN();
    s.NoDataValue = -9999.0;
  }
  FillBorder(s, s.Dem);
}

// `held`: tiles a process holds in memory at most (0: no limit); `report` the figures of process 0;
// `early`: every result made while the routing goes on.
Rraster Tiled(const ProjectState& s, RunCommand command, const ModelChoice& choice, std::int32_t tileSize,
              std::int32_t threads, int processes, std::int32_t held = 0, std::int64_t share = 0,
              tiled::TiledReport* report = nullptr, bool early = false) {
  MemoryInputs inputs(s);
  MemoryOutput output(s.Rows, s.Cols);
  tiled::TiledOptions options;
  options.tileSize = tileSize;
  options.threads = threads;
  options.maxHeldTiles = held;
  options.shareEvery = share;
  options.report = report;
  options.everyResultEarly = early;
  if (processes == 1) {
    tiled::LocalExchange local;
    NullStatusSink quiet;
    EXPECT_EQ(tiled::RunTiled(inputs, &output, command, choice, options, local, quiet), RunOutcome::Done);
  } else {
    ThreadGroup group(processes);
    std::vector<std::thread> members;
    std::mutex m;
    std::vector<std::string> errors;
    for (int p = 0; p < processes; ++p) {
      members.emplace_back([&, p] {
        ThreadGroup::Member exchange(group, p);
        MemoryInputs mine(s);
        NullStatusSink quiet;
        tiled::TiledOptions own = options;
        if (p != 0) own.report = nullptr;
        try {
          tiled::RunTiled(mine, p == 0 ? &output : nullptr, command, choice, own, exchange, quiet);
        } catch (const std::exception& e) {
          std::lock_guard lock(m);
          errors.push_back(e.what());
        }
      });
    }
    for (auto& t : members) t.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  EXPECT_TRUE(output.committed());
  return std::move(output.grid());
}

struct Case {
  RoutingMethod method;
  bool pit;
  std::int32_t connectivity;
};

class TiledEqualsWholeGrid : public ::testing::TestWithParam<Case> {};

TEST_P(TiledEqualsWholeGrid, ForEveryTileSizeThreadCountAndProcessCount) {
  const Case k = GetParam();
  // Terrains: plain, with nodata, below sea level (every elevation negative), and hollows filled:
  // wide flats graded by one float step per cell, whose rings of equal height are pits.
  for (const int terrain : {0, 1, 2, 3}) {
    const bool noData = terrain == 1;
    ProjectState s;
    if (terrain == 3) {
      s = Hollowed(67, 59, 7);
      FillDepressions(s);
    } else {
      MakeTerrain(s, 61, 53, 11, noData);
    }
    if (terrain == 2) {
      for (std::size_t i = 0; i < s.Dem.size(); ++i) s.Dem.data()[i] -= 1000.0f;
    }
    for (const RunCommand command : {RunCommand::UpslopeArea, RunCommand::LS}) {
      ModelChoice choice;
      choice.routing = k.method;
      choice.pitCorrection = k.pit;
      choice.connectivity = k.connectivity;
      choice.order = CellOrderKind::Stable;
      const Rraster whole = InMemory(s, command, choice);
      struct Split {
        std::int32_t tile, threads;
        int processes;
        std::int32_t held;   // tiles in memory at most: the others are set aside and swept again
        std::int64_t share;  // cells between a tile's reports of how far it came, while it routes on
        bool early = false;  // every result made while the routing goes on, kept in the scratch file
      };
      for (const Split split : {Split{7, 1, 1, 0, 0}, Split{7, 2, 1, 0, 0}, Split{16, 2, 1, 0, 5}, Split{64, 1, 1, 0, 0},
                                Split{7, 1, 2, 0, 0}, Split{16, 2, 3, 0, 0}, Split{5, 1, 4, 0, 0}, Split{7, 1, 1, 1, 0},
                                Split{7, 2, 1, 3, 0}, Split{5, 2, 2, 2, 0}, Split{16, 2, 2, 4, 3}, Split{64, 2, 1, 0, 1},
                                Split{7, 2, 1, 0, 0, true}, Split{5, 1, 3, 0, 0, true}, Split{7, 2, 2, 3, 2, true}}) {
        SCOPED_TRACE("tile " + std::to_string(split.tile) + ", threads " + std::to_string(split.threads) +
                     ", processes " + std::to_string(split.processes) + ", held " + std::to_string(split.held) +
                     ", share " + std::to_string(split.share) + ", early " + std::to_string(split.early) +
                     ", terrain " + std::to_string(terrain) + ", command " + std::to_string(static_cast<int>(command)));
        tiled::TiledReport report;
        EXPECT_EQ(Differences(whole, Tiled(s, command, choice, split.tile, split.threads, split.processes, split.held,
                                           split.share, &report, split.early)),
                  "");
        // A limit on the tiles held must have made the run set some aside, or it tested nothing.
        if (split.held > 0) {
          EXPECT_GT(report.setAside, 0);
        }
        // Without pit correction a tile's result is final once it and the tiles around it are
        // routed; pit correction waits for the pits' sums.
        if (split.early) {
          EXPECT_EQ(report.resultsEarly, k.pit ? 0 : report.tiles);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, TiledEqualsWholeGrid,
                         ::testing::Values(Case{RoutingMethod::SteepestDescent, false, 0},
                                           Case{RoutingMethod::SteepestDescent, true, 50},
                                           Case{RoutingMethod::FluxDecomposition, false, 100},
                                           Case{RoutingMethod::FluxDecomposition, true, 0},
                                           Case{RoutingMethod::MultipleFlow, false, 50},
                                           Case{RoutingMethod::MultipleFlow, true, 100}));

// Beyond 32767 rows, where only the stable order runs: a strip falling southwards, whose lowest
// cell gathers the whole strip under steepest descent.
TEST(TiledRun, AStripTallerThanTheClassicOrderAllowsRunsTheSameForAnyTileSize) {
  ProjectState s;
  s.Rows = 40000;
  s.Cols = 8;
  s.Resolution = 1.0;
  s.Dem.Resize(s.Rows, s.Cols);
  s.Parcels.Resize(s.Rows, s.Cols);
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    for (std::int32_t c = 1; c <= s.Cols; ++c) {
      s.Dem[r][c] = static_cast<float>(s.Rows - r) * 0.25f + static_cast<float>(std::abs(c - 4)) * 0.5f;
      s.Parcels[r][c] = 1;
    }
  }
  ModelChoice choice;
  choice.routing = RoutingMethod::SteepestDescent;
  choice.connectivity = 100;
  choice.order = CellOrderKind::Stable;
  const Rraster a = Tiled(s, RunCommand::UpslopeArea, choice, 4096, 2, 1);
  EXPECT_EQ(Differences(a, Tiled(s, RunCommand::UpslopeArea, choice, 1000, 1, 1)), "");
  EXPECT_EQ(Differences(a, Tiled(s, RunCommand::UpslopeArea, choice, 4096, 1, 3)), "");
  // The valley's lowest cell gathers every cell's surface area, a little more than its plan area.
  const double all = static_cast<double>(s.Rows) * s.Cols;
  EXPECT_GT(a[s.Rows][4], all);
  EXPECT_LT(a[s.Rows][4], 1.2 * all);
}

TEST(TiledRun, RefusesTheClassicOrderAndABudgetTooSmall) {
  ProjectState s;
  MakeTerrain(s, 61, 53, 3, false);
  MemoryInputs inputs(s);
  MemoryOutput output(s.Rows, s.Cols);
  tiled::LocalExchange local;
  NullStatusSink quiet;
  ModelChoice choice;
  tiled::TiledOptions options;
  EXPECT_THROW(tiled::RunTiled(inputs, &output, RunCommand::LS, choice, options, local, quiet), Error);
  choice.order = CellOrderKind::Stable;
  options.memoryBytes = 1 << 20;
  try {
    tiled::RunTiled(inputs, &output, RunCommand::LS, choice, options, local, quiet);
    ADD_FAILURE() << "a 1 MB budget was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("too small"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(output.committed());
}

// On a flat the sweep passes the tiles by position, one row of tiles after the other: a budget that
// holds one row of them is enough, with no warning and nothing set aside.
TEST(TiledRun, AFlatGridIsSweptARowOfTilesAtATime) {
  ProjectState s;
  MakeSyntheticTerrain(s, {1500, 1500, 10.0, 1});
  for (std::int32_t r = 0; r <= s.Rows + 1; ++r)
    for (std::int32_t c = 0; c <= s.Cols + 1; ++c) s.Dem[r][c] = 50.0f;
  MemoryInputs inputs(s);
  MemoryOutput output(s.Rows, s.Cols);
  tiled::LocalExchange local;
  NullStatusSink quiet;
  ModelChoice choice;
  choice.order = CellOrderKind::Stable;
  tiled::TiledOptions options;
  options.tileSize = 64;
  // One worker: how many tiles two workers start at once depends on the machine's load.
  options.threads = 1;
  // The program, the reserve, and 48 MB: a row of 24 waiting tiles takes about 4 MB, all 576 about 100 MB.
  options.memoryBytes = ResidentBytes().value_or(0) + (std::uint64_t{112} << 20);
  std::vector<std::string> notices;
  options.notice = [&](const std::string& text) { notices.push_back(text); };
  tiled::TiledReport report;
  options.report = &report;
  EXPECT_EQ(tiled::RunTiled(inputs, &output, RunCommand::UpslopeArea, choice, options, local, quiet), RunOutcome::Done);
  EXPECT_TRUE(notices.empty()) << notices.front();
  EXPECT_EQ(report.setAside, 0);
}

// The scratch file takes its whole size on disk when made, so that a short disk is told before the
// sweep: with the size it needs, and nothing left in the folder.
TEST(TiledScratch, TakesItsDiskAtOnceOrRefusesWithTheSizeItNeeds) {
  testing::TempDir dir;
  {
    tiled::Scratch scratch(dir.path(), std::uint64_t{24} << 20);
    EXPECT_GE(scratch.DiskBytes(), std::uint64_t{24} << 20);
    const std::vector<float> v(1000, 2.5f);
    scratch.Write((std::uint64_t{24} << 20) - 4000, v);
    std::vector<float> back(1000);
    scratch.Read((std::uint64_t{24} << 20) - 4000, back);
    EXPECT_EQ(back, v);
  }
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  const std::uint64_t tooMuch = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize + (std::uint64_t{1} << 40);
  try {
    tiled::Scratch scratch(dir.path(), tooMuch);
    ADD_FAILURE() << "a scratch file larger than the free space was made";
  } catch (const Error& e) {
    const std::string prefix = "Cannot make a scratch file of " + std::to_string((tooMuch + (1u << 20) - 1) >> 20) + " MB in " +
                               dir.path().string() + ": only ";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with(" MB free")) << e.what();
  }
  EXPECT_TRUE(dir.Names().empty());
}

// A process that cannot make its scratch file stops every process of the run with its reason,
// before any of them sweeps.
TEST(TiledScratch, AProcessWithoutItsScratchFileStopsTheWholeRun) {
  ProjectState s;
  MakeTerrain(s, 40, 37, 5, false);
  testing::TempDir dir;
  ModelChoice choice;
  choice.order = CellOrderKind::Stable;
  ThreadGroup group(3);
  std::vector<std::string> errors(3);
  std::vector<std::thread> members;
  for (int p = 0; p < 3; ++p) {
    members.emplace_back([&, p] {
      ThreadGroup::Member exchange(group, p);
      MemoryInputs inputs(s);
      MemoryOutput output(s.Rows, s.Cols);
      NullStatusSink quiet;
      tiled::TiledOptions options;
      options.tileSize = 8;
      options.scratch = p == 1 ? dir.path() / "missing" : dir.path();
      try {
        tiled::RunTiled(inputs, p == 0 ? &output : nullptr, RunCommand::LS, choice, options, exchange, quiet);
      } catch (const Error& e) {
        errors[static_cast<std::size_t>(p)] = e.what();
      }
    });
  }
  for (auto& t : members) t.join();
  const std::string expected = "Cannot create a scratch file in " + (dir.path() / "missing").string();
  for (const std::string& e : errors) EXPECT_EQ(e.rfind(expected, 0), 0u) << e;
}

}  // namespace
}  // namespace hilvan

namespace hilvan {
namespace {

// Each process gets one run of neighbouring tiles, the runs in the order of the processes and
// together every tile once, each about an even share of the cells with data.
TEST(TiledOwnership, EachProcessHoldsOneContiguousRunOfAboutEvenWeight) {
  struct Deal {
    const char* what;
    std::vector<std::uint64_t> weight;
    int processes;
    std::vector<std::int64_t> first;  // of each process, then the count
  };
  const Deal cases[] = {
      {"one process", {5, 5, 5}, 1, {0, 3}},
      {"even tiles", {9, 9, 9, 9, 9, 9}, 3, {0, 2, 4, 6}},
      // The data lie in the second half: the first process takes the empty tiles and one more.
      {"data on one side", {0, 0, 0, 0, 99, 99, 99, 99}, 2, {0, 6, 8}},
      {"one heavy tile", {1, 1, 1000, 1, 1}, 2, {0, 3, 5}},
      {"more processes than tiles", {4, 4}, 4, {0, 1, 1, 2, 2}},
      {"no tiles", {}, 2, {0, 0, 0}},
  };
  for (const Deal& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tiled::DealTiles(c.weight, c.processes), c.first);
  }
  // A larger grid: runs within a tile's weight of an even share.
  std::vector<std::uint64_t> weight(997);
  for (std::size_t t = 0; t < weight.size(); ++t) weight[t] = (t * 7919) % 4096;
  std::uint64_t total = 0;
  for (const std::uint64_t w : weight) total += w + 1;
  for (const int processes : {2, 3, 4, 16}) {
    const auto first = tiled::DealTiles(weight, processes);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(processes) + 1);
    EXPECT_EQ(first.front(), 0);
    EXPECT_EQ(first.back(), 997);
    for (int p = 0; p < processes; ++p) {
      std::uint64_t mine = 0;
      for (std::int64_t t = first[p]; t < first[p + 1]; ++t) mine += weight[static_cast<std::size_t>(t)] + 1;
      EXPECT_NEAR(static_cast<double>(mine), static_cast<double>(total) / processes, 4097.0) << "process " << p;
    }
  }
}

// 40 x 40 cells falling to the north-west, for 16 tiles of 10, the rows of tiles dealt to the
// processes in turn; flats of two cells: A inside tile 0 (when `withA`), B across the edge of the
// first two rows of tiles, C across that of the second and third.
ProjectState FallingWithFlats(bool withA) {
  ProjectState s;
  s.Rows = s.Cols = 40;
  s.Resolution = 10.0;
  s.Dem.Resize(40, 40);
  s.Parcels.Resize(40, 40);
  for (std::int32_t r = 1; r <= 40; ++r) {
    for (std::int32_t c = 1; c <= 40; ++c) {
      s.Dem[r][c] = static_cast<float>(100 * r + c);
      s.Parcels[r][c] = 1;
    }
  }
  FillBorder(s, s.Dem);
  if (withA) s.Dem[4][5] = s.Dem[4][4];  // A, first cell (3, 3) of the grid, 0-based
  s.Dem[11][6] = s.Dem[10][6];   // B, (9, 5)
  s.Dem[21][26] = s.Dem[20][26];  // C, (19, 25)
  return s;
}

TEST(TiledPits, EachProcessHoldsOnlyThePitsItsTilesTouch) {
  ProjectState s = FallingWithFlats(true);
  const std::int64_t a = 3 * 40 + 3, b = 9 * 40 + 5, c = 19 * 40 + 25;
  // FindPits on each process of a run, as threads; what `keep` takes of each one's directory.
  const auto onProcesses = [&](int processes, auto keep) {
    test::ThreadGroup group(processes);
    std::vector<std::thread> members;
    for (int p = 0; p < processes; ++p) {
      members.emplace_back([&, p] {
        test::ThreadGroup::Member exchange(group, p);
        MemoryInputs in(s);
        const tiled::Layout layout(40, 40, 10);
        const tiled::Blocks blocks(in, 10, exchange, 1);
        keep(p, tiled::FindPits(in, layout, blocks, exchange, 1));
      });
    }
    for (auto& m : members) m.join();
  };
  struct Share {
    int processes;
    std::vector<std::vector<std::int64_t>> held;  // pit ids, by process
  };
  const Share cases[] = {
      {1, {{a, b, c}}},
      {2, {{a, b, c}, {b, c}}},
      {4, {{a, b}, {b, c}, {c}, {}}},
  };
  for (const Share& k : cases) {
    std::vector<std::vector<std::int64_t>> held(static_cast<std::size_t>(k.processes));
    onProcesses(k.processes, [&](int p, const std::optional<tiled::PitDirectory>& pits) {
      for (const tiled::StablePit& pit : pits.value().Pits()) held[static_cast<std::size_t>(p)].push_back(pit.id);
    });
    EXPECT_EQ(held, k.held) << k.processes << " processes";
  }
  // A flat without outlet inside a tile of the last process: every process hears of it.
  s.Dem[35][34] = s.Dem[35][35] = 0.0f;
  for (const int processes : {1, 2, 4}) {
    std::vector<int> found(static_cast<std::size_t>(processes), -1);
    onProcesses(processes, [&](int p, const std::optional<tiled::PitDirectory>& pits) {
      found[static_cast<std::size_t>(p)] = pits.has_value();
    });
    EXPECT_EQ(found, std::vector<int>(static_cast<std::size_t>(processes), 0)) << processes << " processes";
  }
}

// A pit inside a tile is summed as the tile is swept, a figure a pit: only the shares of pits that
// reach beyond a tile wait for the pits to be summed, so that pit A adds none of its own.
TEST(TiledPits, APitInsideATileIsSummedAsItsTileIsSwept) {
  ModelChoice choice;
  choice.routing = RoutingMethod::MultipleFlow;
  choice.pitCorrection = true;
  choice.connectivity = 100;
  choice.order = CellOrderKind::Stable;
  for (const int processes : {1, 2}) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    std::uint64_t kept[2] = {};
    for (const bool withA : {false, true}) {
      const ProjectState s = FallingWithFlats(withA);
      tiled::TiledReport report;
      EXPECT_EQ(Differences(InMemory(s, RunCommand::UpslopeArea, choice),
                            Tiled(s, RunCommand::UpslopeArea, choice, 10, 1, processes, 0, 0, &report)),
                "");
      kept[withA ? 1 : 0] = report.pitSharesKept;
    }
    EXPECT_GT(kept[0], 0u);  // B and C reach beyond their tiles
    EXPECT_EQ(kept[1], kept[0]);
  }
}

}  // namespace
}  // namespace hilvan
