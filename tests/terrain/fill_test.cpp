// Depression filling: hand-worked grids, the properties a fill must have on generated terrain with
// hollows and nodata, and the tile-by-tile fill against the whole grid, bit for bit.
#include "terrain/fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "raster/windows.h"
#include "terrain/run.h"
#include "terrain/synthetic_terrain.h"
#include "terrain/tiled_fill.h"
#include "tiled_test_support.h"

namespace hilvan {
namespace {

using test::Differences;
using test::Hollowed;
using test::InMemory;

// Checks three ways of filling against each other. Hand-worked grids pin exact values for the
// whole-grid fill, and generated terrain tests it against properties worked out independently from
// the original DEM. That fill then serves as the reference for the tile-by-tile fill, run with
// several tile sizes, budgets and thread-simulated processes. The last test feeds the tiled fill
// into a tiled routing run and compares it with a run on a DEM filled beforehand. Grid cells count
// from 1 inside a border ring, while the nodata flags are a plain row-by-row array counted from 0,
// hence the two kinds of index.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float X = -9999.0f;  // flagged as nodata in the hand-worked grids

// v raised by k float steps.
float Up(float v, int k) {
  // Counts in representable floats, not in a fixed amount: one step above 8 is 2^-20, one above 5
  // is 2^-21. The expected grids therefore hold the smallest possible slope at each height.
  for (int i = 0; i < k; ++i) v = std::nextafter(v, std::numeric_limits<float>::infinity());
  return v;
}

// Takes rows*cols values row by row; cell (2,1) of a 5-column grid is z[5]. The flag array stays
// empty unless some cell equals X. NaN compares unequal to X, so a grid with only NaN reaches the
// fill without flags and tests that NaN is recognised by itself.
ProjectState StateOf(std::int32_t rows, std::int32_t cols, const std::vector<float>& z) {
  ProjectState s;
  s.Rows = rows;
  s.Cols = cols;
  s.Resolution = 10.0;
  s.Dem.Resize(rows, cols);
  bool flagged = false;
  for (std::int32_t r = 1; r <= rows; ++r)
    for (std::int32_t c = 1; c <= cols; ++c) {
      s.Dem[r][c] = z[static_cast<std::size_t>((r - 1) * cols + (c - 1))];
      flagged = flagged || s.Dem[r][c] == X;
    }
  if (flagged) {
    s.DemNoData.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0);
    for (std::size_t i = 0; i < z.size(); ++i) s.DemNoData[i] = z[i] == X ? 1 : 0;
    s.NoDataValue = X;
  }
  // Comes after the cells are set, because the ring is derived from them.
  FillBorder(s, s.Dem);
  return s;
}

// One grid before and after filling. Both lists need rows*cols values, since StateOf indexes them
// without checking their length.
struct HandCase {
  const char* name;
  std::int32_t rows, cols;
  std::vector<float> dem;
  std::vector<float> filled;
};

// In the nested case the only way out is the 8 in the bottom right corner, so each inner cell ends
// as many float steps above 8 as it is moves away, diagonals included. Cell (4,6) is one move away
// and gets Up(8,1); cell (2,2) is five columns away and gets Up(8,5). Even the ridge of 7s is
// raised, as it lies below the spill height.
TEST(FillDepressions, HandWorkedGrids) {
  const float n8 = Up(8.0f, 1);
  const std::vector<HandCase> cases = {
      {"closed hollow: the pit rises just above its lowest neighbour, the rim stays",
       5, 5,
       {10, 10, 10, 10, 10,
        10, 9, 8, 9, 10,
        10, 8, 4, 8, 10,
        10, 9, 7, 9, 10,
        10, 10, 6, 10, 10},
       {10, 10, 10, 10, 10,
        10, 9, 8, 9, 10,
        10, 8, Up(7, 1), 8, 10,
        10, 9, 7, 9, 10,
        10, 10, 6, 10, 10}},
      {"nested hollows under one spill point: all of it slopes to the spill cell on the edge",
       5, 7,
       {9, 9, 9, 9, 9, 9, 9,
        9, 4, 4, 7, 5, 5, 9,
        9, 4, 2, 7, 3, 5, 9,
        9, 4, 4, 7, 5, 5, 9,
        9, 9, 9, 9, 9, 9, 8},
       {9, 9, 9, 9, 9, 9, 9,
        9, Up(8, 5), Up(8, 4), Up(8, 3), Up(8, 3), Up(8, 3), 9,
        9, Up(8, 5), Up(8, 4), Up(8, 3), Up(8, 2), Up(8, 2), 9,
        9, Up(8, 5), Up(8, 4), Up(8, 3), Up(8, 2), n8, 9,
        9, 9, 9, 9, 9, 9, 8}},
      {"a flat hollow touching the edge: the cells away from the edge slope towards it",
       4, 4,
       {9, 9, 9, 9,
        9, 5, 5, 9,
        9, 5, 5, 9,
        9, 3, 9, 9},
       {9, 9, 9, 9,
        9, Up(5, 1), Up(5, 1), 9,
        9, 5, 5, 9,
        9, 3, 9, 9}},
      {"beside nodata: cells next to it keep their elevation, the others slope to them",
       5, 6,
       {9, 9, 9, 9, 9, 9,
        9, 4, 4, 4, 4, 9,
        9, 4, X, 4, 4, 9,
        9, 4, 4, 4, 4, 9,
        9, 9, 9, 9, 9, 9},
       {9, 9, 9, 9, 9, 9,
        9, 4, 4, 4, Up(4, 1), 9,
        9, 4, X, 4, Up(4, 1), 9,
        9, 4, 4, 4, Up(4, 1), 9,
        9, 9, 9, 9, 9, 9}},
      {"NaN counts as nodata and stays NaN",
       3, 3,
       {5, 5, 5,
        5, kNaN, 5,
        5, 5, 5},
       {5, 5, 5,
        5, kNaN, 5,
        5, 5, 5}},
      {"flat plateau: one float step per cell away from the edge",
       5, 5,
       {5, 5, 5, 5, 5,
        5, 5, 5, 5, 5,
        5, 5, 5, 5, 5,
        5, 5, 5, 5, 5,
        5, 5, 5, 5, 5},
       {5, 5, 5, 5, 5,
        5, Up(5, 1), Up(5, 1), Up(5, 1), 5,
        5, Up(5, 1), Up(5, 2), Up(5, 1), 5,
        5, Up(5, 1), Up(5, 1), Up(5, 1), 5,
        5, 5, 5, 5, 5}},
      {"no hollow: unchanged",
       4, 5,
       {9.5f, 9.25f, 9, 8.75f, 8.5f,
        9.25f, 9, 8.75f, 8.5f, 8.25f,
        9, 8.75f, 8.5f, 8.25f, 8,
        8.75f, 8.5f, 8.25f, 8, 7.75f},
       {9.5f, 9.25f, 9, 8.75f, 8.5f,
        9.25f, 9, 8.75f, 8.5f, 8.25f,
        9, 8.75f, 8.5f, 8.25f, 8,
        8.75f, 8.5f, 8.25f, 8, 7.75f}},
      {"one row: every cell on the edge, unchanged", 1, 5, {3, 1, 2, 0, 4}, {3, 1, 2, 0, 4}},
  };
  for (const HandCase& k : cases) {
    SCOPED_TRACE(k.name);
    ProjectState s = StateOf(k.rows, k.cols, k.dem);
    // Built by the same helper, so its border ring is derived from the filled values and can be
    // compared with the ring the fill leaves behind.
    ProjectState expected = StateOf(k.rows, k.cols, k.filled);
    FillDepressions(s);
    EXPECT_EQ(Differences(expected.Dem, s.Dem), "");
    // The border ring follows the new edge, as the readers leave it.
    EXPECT_EQ(std::memcmp(s.Dem[0], expected.Dem[0], s.Dem.stride() * sizeof(float)), 0);
  }
}

// Three flags for a grid of four cells: the mismatch must be reported as an Error.
TEST(FillDepressions, RefusesNodataFlagsOfAnotherSize) {
  ProjectState s = StateOf(2, 2, {1, 2, 3, 4});
  const std::vector<std::uint8_t> flags(3, 0);
  EXPECT_THROW(FillDepressions(s.Dem, flags), Error);
}

// Copies the raw buffer, ring included, so NaN cells keep their exact bits for the later memcmp
// checks.
Rraster Copy(const Rraster& g) {
  Rraster out;
  out.Resize(g.rows(), g.cols());
  std::memcpy(out.data(), g.data(), g.size() * sizeof(float));
  return out;
}

// Works out from the original DEM which cells already drain, then checks the filled grid: nodata
// is untouched, no cell is lowered, draining cells are unchanged, and every other cell has
// somewhere lower to go.
TEST(FillDepressions, PropertiesOnGeneratedTerrain) {
  constexpr int kDr[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  constexpr int kDc[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  for (const std::uint32_t seed : {1u, 7u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ProjectState s = Hollowed(67, 59, seed);
    const Rraster z = Copy(s.Dem);
    FillDepressions(s);
    const Rraster& f = s.Dem;
    // NaN is looked up in z, the copy taken before filling, so the answer does not depend on what
    // the fill wrote.
    const auto noData = [&](std::int32_t r, std::int32_t c) {
      return s.DemNoData[static_cast<std::size_t>(r - 1) * s.Cols + (c - 1)] != 0 || std::isnan(z[r][c]);
    };
    // Water may leave at the grid's edge or into nodata. The edge test comes first, which keeps
    // the neighbour lookups below it inside the grid, where the flag index is valid.
    const auto outlet = [&](std::int32_t r, std::int32_t c) {
      if (r == 1 || c == 1 || r == s.Rows || c == s.Cols) return true;
      for (int k = 0; k < 8; ++k)
        if (noData(r + kDr[k], c + kDc[k])) return true;
      return false;
    };
    // Cells from which a strictly falling path of the DEM leads to an outlet: nothing to fill there.
    std::vector<std::pair<float, std::int32_t>> order;
    for (std::int32_t r = 1; r <= s.Rows; ++r)
      for (std::int32_t c = 1; c <= s.Cols; ++c)
        if (!noData(r, c)) order.push_back({z[r][c], r * (s.Cols + 2) + c});
    // Ascending height means every strictly lower neighbour has its drains entry decided before it
    // is read. The order among equal heights does not matter, because equal cells never pass
    // drainage to each other.
    std::sort(order.begin(), order.end());
    std::vector<std::uint8_t> drains(s.Dem.size(), 0);
    int raised = 0;
    for (const auto& [height, i] : order) {
      // Undoes the packed index r * (Cols + 2) + c. With 59 columns the width is 61, so cell (2,3)
      // is stored as 125, and 125 / 61 gives 2 with remainder 3.
      const std::int32_t r = i / (s.Cols + 2), c = i % (s.Cols + 2);
      bool d = outlet(r, c);
      for (int k = 0; k < 8 && !d; ++k) {
        const std::int32_t nr = r + kDr[k], nc = c + kDc[k];
        // The strict comparison leaves flats out: a cell that can only move sideways may
        // legitimately be raised, so it must not be marked as draining.
        d = !noData(nr, nc) && z[nr][nc] < height && drains[static_cast<std::size_t>(nr * (s.Cols + 2) + nc)];
      }
      drains[static_cast<std::size_t>(i)] = d ? 1 : 0;
    }
    for (std::int32_t r = 1; r <= s.Rows; ++r) {
      for (std::int32_t c = 1; c <= s.Cols; ++c) {
        if (noData(r, c)) {
          // Compares bytes because NaN is unequal to itself, and EXPECT_EQ on the values would
          // fail for an untouched NaN cell.
          EXPECT_EQ(std::memcmp(&f[r][c], &z[r][c], sizeof(float)), 0) << r << "," << c;
          continue;
        }
        ASSERT_GE(f[r][c], z[r][c]) << r << "," << c;
        raised += f[r][c] > z[r][c];
        if (drains[static_cast<std::size_t>(r * (s.Cols + 2) + c)]) {
          EXPECT_EQ(f[r][c], z[r][c]) << r << "," << c;
        }
        // A strictly lower neighbour with data, so a path that never rises leads to an outlet.
        if (outlet(r, c)) continue;
        bool lower = false;
        // Needs no nodata check: outlets were skipped above, so all eight neighbours hold data and
        // lie inside the grid.
        for (int k = 0; k < 8; ++k) lower = lower || f[r + kDr[k]][c + kDc[k]] < f[r][c];
        EXPECT_TRUE(lower) << r << "," << c;
      }
    }
    EXPECT_GT(raised, 200);  // the carved hollows were filled

    // A filled DEM has nothing left to raise, so a second fill must change no bit.
    const Rraster once = Copy(s.Dem);
    FillDepressions(s);
    EXPECT_EQ(Differences(once, s.Dem), "") << "filling twice";
  }
}

// `memory`: the budget of each process; a small one keeps no tile between its floods. `later`:
// the budget of every process but the first instead, when not 0.
Rraster FillTiledCopy(const ProjectState& s, std::int32_t tileSize, std::int32_t threads, int processes,
                      std::uint64_t memory, tiled::FillReport* report = nullptr, std::uint64_t later = 0) {
  // One output grid is shared by the whole group, but only process 0 is handed it.
  MemoryOutput output(s.Rows, s.Cols);
  tiled::FillOptions options;
  options.tileSize = tileSize;
  options.memoryBytes = memory;
  options.threads = threads;
  options.report = report;
  std::vector<std::string> errors;
  std::mutex m;
  if (processes == 1) {
    MemoryInputs inputs(s);
    tiled::LocalExchange local;
    NullStatusSink quiet;
    tiled::FillTiled(inputs, &output, options, local, quiet);
  } else {
    // Processes are simulated by threads, each with its own inputs, options and exchange member,
    // as separate processes would have.
    test::ThreadGroup group(processes);
    std::vector<std::thread> members;
    for (int p = 0; p < processes; ++p) {
      members.emplace_back([&, p] {
        test::ThreadGroup::Member exchange(group, p);
        MemoryInputs mine(s);
        NullStatusSink quiet;
        tiled::FillOptions own = options;
        // Only process 0 reports; otherwise several threads would write the same struct at once.
        if (p != 0) own.report = nullptr;
        if (p != 0 && later > 0) own.memoryBytes = later;
        try {
          tiled::FillTiled(mine, p == 0 ? &output : nullptr, own, exchange, quiet);
        } catch (const std::exception& e) {
          // An exception leaving a thread would end the whole test program, so its text is kept
          // under the lock and checked after the joins.
          std::lock_guard lock(m);
          errors.push_back(e.what());
        }
      });
    }
    for (auto& t : members) t.join();
  }
  // gtest evaluates the streamed text only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  return std::move(output.grid());
}

// The whole-grid fill as the tiled fill writes it: the nodata value where the DEM has none.
Rraster WholeFill(const ProjectState& s) {
  // Works on a copy, so s.Dem still shows which cells were NaN when the nodata value is written
  // below.
  Rraster whole = Copy(s.Dem);
  FillDepressions(whole, s.DemNoData);
  for (std::int32_t r = 1; r <= s.Rows; ++r)
    for (std::int32_t c = 1; c <= s.Cols; ++c)
      if (s.DemNoData[static_cast<std::size_t>(r - 1) * s.Cols + (c - 1)] != 0 || std::isnan(s.Dem[r][c]))
        whole[r][c] = -9999.0f;
  return whole;
}

TEST(FillTiled, EqualsTheWholeGridFillForEveryTileSizeAndProcessCount) {
  ProjectState s = Hollowed(67, 59, 7);
  const Rraster whole = WholeFill(s);
  struct Split {
    std::int32_t tile, threads;
    int processes;
    bool held;  // tiles kept between their floods, else flooded from scratch each time
  };
  for (const Split split : {Split{1, 1, 1, true}, Split{5, 2, 1, true}, Split{7, 1, 1, false}, Split{16, 2, 1, false},
                            Split{64, 1, 1, true}, Split{7, 1, 2, true}, Split{16, 2, 3, false}, Split{5, 1, 3, true},
                            Split{5, 2, 2, false}}) {
    SCOPED_TRACE("tile " + std::to_string(split.tile) + ", threads " + std::to_string(split.threads) +
                 ", processes " + std::to_string(split.processes) + (split.held ? ", held" : ""));
    tiled::FillReport report;
    // 1 GiB keeps the tiles between floods; a budget of one byte forces each to be flooded again.
    const std::uint64_t memory = split.held ? std::uint64_t{1} << 30 : 1;
    EXPECT_EQ(Differences(whole, FillTiledCopy(s, split.tile, split.threads, split.processes, memory, &report)), "");
    EXPECT_EQ(report.tileSize, split.tile);
    // Without held tiles every tile is flooded once more at the end.
    EXPECT_GE(report.floods, (split.held ? 1 : 2) * report.tiles);
  }
}

// Processes on nodes of different sizes choose different tiles for their budgets: they take the
// smallest, so that their layouts agree.
TEST(FillTiled, ProcessesWithDifferentBudgetsTakeOneTileSize) {
  ProjectState s = Hollowed(300, 280, 5);
  const Rraster whole = WholeFill(s);
  // Confirms that the two budgets really lead to different sizes, 4096 and 256; without that,
  // agreeing on one size would prove nothing.
  ASSERT_EQ(tiled::FillTileSizeFor(std::uint64_t{1} << 30, 1), 4096);
  const std::uint64_t small = tiled::FillTileBytes(256);
  ASSERT_EQ(tiled::FillTileSizeFor(small, 1), 256);
  tiled::FillReport report;
  // Tile size 0 leaves the choice to the budget. Process 0 has 1 GiB and the two others the small
  // one, so all three must settle on 256.
  EXPECT_EQ(Differences(whole, FillTiledCopy(s, 0, 1, 3, std::uint64_t{1} << 30, &report, small)), "");
  EXPECT_EQ(report.tileSize, 256);
}

// A run tile by tile on FilledInputs, with pit correction, where the DEM as it is has pits without
// outlet: the run on the whole grid filled beforehand, to the bit, for every routing method.
TEST(FilledInputs, RunTileByTileWithPitCorrectionOnTheFilledDem) {
  ProjectState s = Hollowed(67, 59, 7);
  ProjectState whole = Hollowed(67, 59, 7);
  FillDepressions(whole);
  for (const RoutingMethod method :
       {RoutingMethod::SteepestDescent, RoutingMethod::FluxDecomposition, RoutingMethod::MultipleFlow}) {
    SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)));
    ModelChoice choice;
    choice.routing = method;
    choice.pitCorrection = true;
    choice.order = CellOrderKind::Stable;
    tiled::TiledOptions options;
    options.tileSize = 16;
    NullStatusSink quiet;
    tiled::LocalExchange local;
    MemoryInputs original(s);
    MemoryOutput unfilled(s.Rows, s.Cols);
    // Establishes that the unfilled DEM fails here, so that the success below is due to the
    // filling.
    EXPECT_EQ(tiled::RunTiled(original, &unfilled, RunCommand::LS, choice, options, local, quiet),
              RunOutcome::NoOutlet);

    tiled::FillOptions fill;
    // Differs from the run's tile size of 16, so the result cannot rest on the two layouts
    // matching.
    fill.tileSize = 7;
    tiled::FilledInputs filled(original, {}, fill, local, quiet);
    MemoryOutput tiledResult(s.Rows, s.Cols);
    ASSERT_EQ(tiled::RunTiled(filled, &tiledResult, RunCommand::LS, choice, options, local, quiet), RunOutcome::Done);
    EXPECT_EQ(Differences(InMemory(whole, RunCommand::LS, choice), tiledResult.grid()), "");
  }
}

}  // namespace
}  // namespace hilvan
