#include "terrain/tiled_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "raster/cores.h"
#include "raster/error.h"
#include "raster/input_checks.h"
#include "raster/writers.h"
#include "terrain/cell_order.h"
#include "terrain/ls_factor.h"
#include "terrain/row_blocks.h"
#include "terrain/scratch_file.h"
#include "terrain/slope_aspect.h"
#include "terrain/stable_pits.h"
#include "terrain/tiled/layout.h"
#include "terrain/tile_pass.h"
#include "terrain/tiled/budget.h"
#include "terrain/byte_codec.h"
#include "terrain/tiled/process_run.h"
#include "terrain/tiled/first_pass.h"
#include "terrain/tiled/sweep.h"
#include "terrain/tiled/tile_source.h"

namespace hilvan::tiled {


void LocalExchange::Agree(const std::string& failure) {
  if (!failure.empty()) throw Error(failure);
}

void LocalExchange::Post(int to, std::vector<std::byte>) {
  throw std::logic_error("A message to process " + std::to_string(to) + " of a run on one process");
}

std::vector<std::int64_t> DealTiles(const std::vector<std::uint64_t>& weight, int processes) {
  const auto P = static_cast<std::size_t>(std::max(1, processes));
  // A tile without data still costs its reading: every tile weighs one cell more than its data.
  std::uint64_t total = 0;
  for (const std::uint64_t w : weight) total += w + 1;
  std::vector<std::int64_t> first(P + 1, static_cast<std::int64_t>(weight.size()));
  first[0] = 0;
  // Process p starts at the first tile where the weight before it reaches p / P of the total.
  std::uint64_t before = 0;
  std::size_t p = 1;
  for (std::size_t t = 0; t < weight.size() && p < P; ++t) {
    while (p < P && before * P >= total * p) first[p++] = static_cast<std::int64_t>(t);
    before += weight[t] + 1;
  }
  return first;
}

std::string CountOf(std::int64_t n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string SummaryLine(const TiledReport& report, int processes) {
  std::string line = CountOf(report.tiles, "tile") + " of " + std::to_string(report.tileSize) + " x " +
                     std::to_string(report.tileSize) + " cells";
  if (processes > 1) line += " over " + std::to_string(processes) + " processes";
  line += ", swept in " + CountOf(report.routings, "step");
  if (processes > 1) line += " and " + CountOf(static_cast<std::int64_t>(report.messages), "message");
  if (report.setAside > 0)
    line += "; " + CountOf(report.setAside, "time") + " a tile was set aside to stay within the memory and swept again later";
  return line;
}

RunOutcome RunTiled(InputRasters& in, OutputRaster* out, RunCommand command, const ModelChoice& choice,
                    const TiledOptions& options, Exchange& exchange, StatusSink& status) {
  if (choice.order != CellOrderKind::Stable) throw Error("Runs tile by tile use the stable cell order");
  CheckConnectivity(choice.connectivity);
  if (exchange.Rank() == 0 && !out) throw Error("The first process of a run needs an output");
  const std::int64_t rows = in.Rows(), cols = in.Cols();
  if (rows < 1 || cols < 1) throw Error("The DEM has no cells");
  ShareFreedMemoryAmongThreads();
  const std::int32_t workers =
      options.threads > 0 ? options.threads : static_cast<std::int32_t>(Cores());
  const std::uint64_t budget = options.memoryBytes > 0 ? options.memoryBytes : AvailableBytes().value_or(std::uint64_t{4} << 30);
  const auto costOf = [&](std::int32_t side) { return CostOf(rows, cols, side, workers, exchange.Size()); };
  const auto fits = [&](std::int32_t side) { return kFixedBytes + costOf(side).Workers() <= budget; };
  // Over several processes --memory is the budget of each.
  const std::string budgetText = BudgetText(budget) + (exchange.Size() > 1 ? " a process" : "");
  std::int32_t size = options.tileSize;
  std::string refused;
  if (size > 32767) {
    refused = "A tile has at most 32767 rows and columns, not " + std::to_string(size);
  } else if (size <= 0) {
    for (size = kLargestTile; size >= kSmallestChosenTile && !fits(size);) size -= kTileStep;
    if (size < kSmallestChosenTile) {
      refused = "A memory budget of " + budgetText + " is too small for tiles of " +
                std::to_string(kSmallestChosenTile) + " cells with " + CountOf(costOf(kSmallestChosenTile).workers, "worker") +
                "; give --memory " + std::to_string(MegabytesUp(kFixedBytes + costOf(kSmallestChosenTile).Workers())) +
                "M or more";
    }
  } else if (options.memoryBytes > 0 && !fits(size)) {
    std::int32_t smaller = (size - 1) / kTileStep * kTileStep;
    while (smaller >= kTileStep && !fits(smaller)) smaller -= kTileStep;
    refused = "Tiles of " + std::to_string(size) + " cells need about " +
              std::to_string(MegabytesUp(kFixedBytes + costOf(size).Workers())) + " MB with " +
              CountOf(costOf(size).workers, "worker") + ", more than the budget of " + budgetText +
              "; give --memory " + std::to_string(MegabytesUp(kFixedBytes + costOf(size).Workers())) + "M or more" +
              (smaller >= kTileStep ? " or --tile-size " + std::to_string(smaller) + " or less" : "");
  }
  size = AgreedTileSize(exchange, size, refused);
  status.Report({Stage::PleaseWait});
  // Blocks that tile sizes of multiples of 64 are made of, or the chosen tiles themselves.
  const Blocks blocks(in, size % kTileStep == 0 ? kTileStep : size, exchange, workers);
  blocks.CheckElevations(in);
  {
    // What the process has left for the tiles once the pits are found is known only then; this is
    // what it holds now, the most of every process.
    std::uint64_t holding = Holding();
    std::vector<std::vector<std::byte>> mine(static_cast<std::size_t>(exchange.Size()));
    for (auto& m : mine) {
      Writer w;
      w.Put(holding);
      m = std::move(w.bytes);
    }
    for (const auto& bytes : exchange.AllToAll(std::move(mine))) holding = std::max(holding, Reader(bytes).Get<std::uint64_t>());
    const std::uint64_t room = budget > holding ? budget - holding : 0;
    const auto need = [&](std::int32_t side) {
      const TileCost cost = costOf(side);
      const auto across = static_cast<std::uint64_t>(TilesAcrossALevel(Layout(rows, cols, side), blocks));
      const auto processes = static_cast<std::uint64_t>(exchange.Size());
      // Besides those the level crosses, each worker may have started one more that waits.
      const auto waiting = (across + processes - 1) / processes + static_cast<std::uint64_t>(cost.workers);
      return waiting * cost.waiting + cost.Workers();
    };
    if (options.shrinkToFit && size % kTileStep == 0) {
      while (size > kSmallestChosenTile && need(size) > room) size -= kTileStep;
    }
    const std::uint64_t needed = need(size);
    refused.clear();
    if (needed > room) {
      // With a margin: what the process holds before the sweep varies by a few MB from run to run.
      const std::uint64_t enough = (MegabytesUp((holding + needed) / 16 * 17) + 15) / 16 * 16;
      // A smaller tile helps only where its tiles under way fit.
      std::int32_t smaller = options.shrinkToFit ? 0 : (size - 1) / kTileStep * kTileStep;
      while (smaller >= kSmallestChosenTile && need(smaller) > room) smaller -= kTileStep;
      const std::string avoid = "--memory " + std::to_string(enough) + "M" +
                                (smaller >= kSmallestChosenTile ? " or --tile-size " + std::to_string(smaller) : "");
      const std::string shortage = "the tiles a sweep crosses at once need about " +
                                   std::to_string(MegabytesUp(needed)) + " MB with tiles of " + std::to_string(size) +
                                   ", more than the " + BudgetText(room) + " the budget of " + budgetText +
                                   " leaves";
      // Below this share, a tile is set aside and rebuilt over and over: at 4000 x 4000, two thirds
      // of the room took 2.5 times as long as enough, half of it more than five times.
      if (room == 0) {
        refused = "A memory budget of " + budgetText + " cannot be kept: the program and its reading "
                  "caches hold about " + std::to_string(MegabytesUp(holding)) + " MB with a reserve before any tile " +
                  "is routed; give " + avoid;
      } else if (3 * room < 2 * needed && !options.allowSlow) {
        refused = "Too little memory: " + shortage + ", so tiles would be set aside and swept again over and "
                  "over, many times slower; give " + avoid + ", or --allow-slow to run anyway";
      } else if (options.notice) {
        std::string text = shortage + ": tiles will be set aside and swept again, which takes longer; " + avoid +
                           " would avoid it";
        text[0] = 'T';
        options.notice(text);
      }
    }
    size = AgreedTileSize(exchange, size, refused);
  }
  const Layout layout(rows, cols, size);
  if (options.notice && size < kSmallTile && layout.Count() > 16) {
    // Each tile waits on its neighbours and routes its edges again: below this, that is most of the work.
    options.notice("Tiles of " + std::to_string(size) + " cells are far too small for a grid of " +
                   std::to_string(rows) + " x " + std::to_string(cols) + " (" + std::to_string(layout.Count()) +
                   " tiles): the run takes many times longer than with tiles of " +
                   std::to_string(kSmallestChosenTile) + " or more");
  }

  std::optional<PitDirectory> pits;
  if (choice.pitCorrection) {
    status.Report({Stage::PitCorrections});
    pits = FindPits(in, layout, blocks, exchange, workers);
    if (!pits) return RunOutcome::NoOutlet;
  }
  const RouteSetup setup{&layout, choice.routing, choice.connectivity, choice.pitCorrection, pits ? &*pits : nullptr};
  // What the process holds by now (the pits among it) is not there for the tiles.
  // The scratch file takes its disk here: a process short of it stops every process before the sweep.
  std::optional<Run> made;
  const std::uint64_t room = RoomLeft(budget);
  refused.clear();
  try {
    made.emplace(in, layout, setup, options, blocks, room, exchange, status);
  } catch (const Error& e) {
    refused = e.what();
  }
  exchange.Agree(refused);
  Run& run = *made;
  if (!choice.pitCorrection) run.MakeResultsAsTilesClose(command, choice.ls, NoDataCells::SingleOf(in.Georef().NoData));
  status.Report({Stage::UpslopeArea, 0});
  run.Route();
  status.Report({Stage::StepEnded});
  TiledReport report{size, layout.Count()};
  run.Count(report);
  if (report.setAside > 0 && options.notice) {
    // What the sweep would have held, measured: advice that does keep every tile.
    options.notice("Tiles were set aside " + std::to_string(report.setAside) + " times to stay within the budget; "
                   "--memory " + std::to_string(MegabytesUp(budget - room + report.roomWanted)) +
                   "M would have kept them all");
  }
  if (options.report) *options.report = report;
  if (choice.pitCorrection) run.SumPits();
  status.Report({Stage::WritingOutput, 0});
  run.Output(command, choice.ls, out, NoDataCells::SingleOf(in.Georef().NoData));
  std::string failure;
  if (exchange.Rank() == 0) {
    try {
      out->Commit();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  exchange.Agree(failure);
  status.Report({Stage::Done});
  return RunOutcome::Done;
}

}  // namespace hilvan::tiled
