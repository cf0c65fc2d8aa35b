#pragma once
// The run of one process: its tiles, routed as far as what it knows allows, in rounds of exchanges
// with the other processes; then the pits summed and the results made.
#include "terrain/run.h"  // first: its enum names a value that pit_correction.h also names
#include "terrain/tiled/exchange.h"
#include "terrain/tiled/options.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "raster/cores.h"
#include "raster/error.h"
#include "raster/windows.h"
#include "raster/writers.h"
#include "terrain/ls_factor.h"
#include "terrain/row_blocks.h"
#include "terrain/scratch_file.h"
#include "terrain/stable_pits.h"
#include "terrain/tiled/layout.h"
#include "terrain/tiled/budget.h"
#include "terrain/byte_codec.h"
#include "terrain/tiled/first_pass.h"
#include "terrain/tiled/sweep.h"
#include "terrain/tiled/tile_source.h"

namespace hilvan::tiled {


struct TileKey {
  std::int64_t tile;
  Key key;
};

// Tiles by where their sweeps stand, earliest first.
struct Earlier {
  bool operator()(const TileKey& a, const TileKey& b) const {
    if (a.key.z != b.key.z || a.key.position != b.key.position)
      return RoutedBefore(a.key.z, a.key.position, b.key.z, b.key.position);
    return a.tile < b.tile;
  }
};

struct TileState {
  std::unique_ptr<TileRun> run;  // while the tile is under way and held in memory
  bool running = false;
  bool done = false;
  std::vector<EdgeTransfer> inbox;   // amounts sent in while it was not at hand
  std::vector<EdgeTransfer> handed;  // amounts its sweep has been given, to rebuild it once set aside
  std::vector<EdgeTransfer> late;    // amounts into cells routed before their givers
  std::vector<PitShare> pitShares;   // of the pits that reach beyond the tile
  // The pits wholly inside the tile (ascending) and their inflows, added as its sweep gives them:
  // its givers' order. A tile keeps a figure a pit instead of a share a cell of it.
  std::vector<std::int64_t> pitsWithin;
  std::vector<double> inflowWithin;
  std::int64_t blocker = -2;         // what it waits on: a tile, -1 every tile, -2 nothing
  Wait wait{};                       // the cell it waits on, when blocker is a tile
  Key first;                         // its highest cell, where its sweep starts
  std::int64_t setAsideAt = -1;      // where its sweep stood when it was set aside; -1: never
  std::uint64_t charge = 0;          // bytes counted against the budget while it is held
  std::uint64_t whole = 0;           // bytes it would hold had it never been set aside
  std::int64_t routed = 0;           // cells its sweep has routed, the most it came to
  std::uint64_t slot = 0;            // in the scratch file
  Key readyAt;                       // its place among the tiles that can go on
  bool closed = false;               // final: nothing more can reach it (queued for its result)
  bool made = false;                 // its result, not its areas, is in its scratch slot
};

// The result of a tile: its cells, and which of them hold no data.
struct TileResult {
  Window w;
  std::vector<float> values;
  std::vector<std::uint8_t> noData;
};

// How the tiles are dealt to the processes: runs of about a row of tiles, of about even weight,
// dealt in turn (run k to process k modulo the processes), for the first tile of each run then the
// count of tiles. The sweep goes down the terrain, not down the rows, so each process needs tiles
// at every height to have work while the others do.
inline std::vector<std::int64_t> FirstTiles(const Layout& L, const Blocks& blocks, int processes) {
  std::vector<std::uint64_t> weight(static_cast<std::size_t>(L.Count()));
  for (std::int64_t t = 0; t < L.Count(); ++t) weight[static_cast<std::size_t>(t)] = blocks.Span(L.Of(t)).cells;
  const std::int64_t runs = processes * std::max<std::int64_t>(1, L.tileRows / processes);
  return DealTiles(weight, static_cast<int>(runs));
}

// The tiles of process `rank`, in order, from FirstTiles.
inline std::vector<std::int64_t> TilesOf(const std::vector<std::int64_t>& first, int rank, int processes) {
  std::vector<std::int64_t> tiles;
  for (std::size_t run = static_cast<std::size_t>(rank); run + 1 < first.size(); run += static_cast<std::size_t>(processes))
    for (std::int64_t t = first[run]; t < first[run + 1]; ++t) tiles.push_back(t);
  return tiles;
}

class Run {
 public:
  Run(InputRasters& in, const Layout& layout, const RouteSetup& setup, const TiledOptions& options,
      const Blocks& blocks, std::uint64_t roomBytes, Exchange& ex, StatusSink& status)
      : in_(in), L_(layout), setup_(setup), ex_(ex), status_(status), roomBytes_(roomBytes),
        maxHeld_(options.maxHeldTiles), everyResultEarly_(options.everyResultEarly),
        shareEvery_(options.shareEvery > 0 ? options.shareEvery : kShareEvery) {
    rank_ = ex.Rank();
    size_ = ex.Size();
    firstTile_ = FirstTiles(L_, blocks, size_);
    for (const std::int64_t t : TilesOf(firstTile_, rank_, size_)) {
      TileState& st = tiles_[t];
      st.slot = owned_.size();
      st.first = blocks.Span(L_.Of(t)).top;
      owned_.push_back(t);
    }
    next_.assign(static_cast<std::size_t>(L_.Count()), Key{});
    for (std::int64_t t = 0; t < L_.Count(); ++t) sweeps_.insert({t, Key{}});
    for (const std::int64_t t : owned_) MakeReady(t);
    threads_ = options.threads > 0 ? options.threads : static_cast<std::int32_t>(Cores());
    workers_ = static_cast<std::int32_t>(std::min<std::int64_t>(threads_, std::max<std::size_t>(1, owned_.size())));
    workerBytes_ = CostOf(L_.rows, L_.cols, L_.size, workers_, size_).worker;
    scratch_.emplace(options.scratch, owned_.size() * TileCells() * sizeof(float));
    outbox_.resize(static_cast<std::size_t>(size_));
    sentKeys_.assign(owned_.size(), Key{});
    besideOf_.resize(owned_.size());
    for (std::size_t i = 0; i < owned_.size(); ++i) {
      std::vector<int>& them = besideOf_[i];
      for (const std::int64_t a : L_.Around(owned_[i])) {
        const int owner = static_cast<int>(OwnerOf(a));
        if (owner != rank_) them.push_back(owner);
      }
      std::sort(them.begin(), them.end());
      them.erase(std::unique(them.begin(), them.end()), them.end());
    }
  }

  ~Run() { StopEarlyResults(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  std::int64_t OwnerOf(std::int64_t t) const {
    return (std::upper_bound(firstTile_.begin() + 1, firstTile_.end(), t) - firstTile_.begin() - 1) % size_;
  }

  // Without pit correction a tile is final once it and the tiles around it are all routed: nothing
  // more can reach its cells. Its result is then made while the sweep goes on, on a thread that
  // takes only the time the routing leaves of the cores, and kept in its scratch slot for the
  // output. With pit correction every result waits for the pits' sums.
  void MakeResultsAsTilesClose(RunCommand command, const LsChoice& ls, float noDataValue);

  // Routes every tile of the run, each process its own, with messages between the processes as
  // they go; ends on every process together.
  void Route();

  // The steps and tiles set aside of every process together, and the messages between them.
  void Count(TiledReport& report);

  // Sums the pit inflows in the order of their givers, at the process that owns the tile of each
  // pit's first cell, and gives every process the averages of the pits its directory holds.
  void SumPits();

  // The result of every tile, each made by the process that owns it and written by it, where the
  // output's format lets it and the process reaches the file, else by process 0.
  void Output(RunCommand command, const LsChoice& ls, OutputRaster* out, float noDataValue);

 private:
  // The kinds of message between processes while they route: how far tiles have come and the
  // amounts they sent, or that a process failed and every one stops routing.
  static constexpr std::uint8_t kAmountsMessage = 0, kStopMessage = 1;
  // Thrown in a sweep that stops because the run does.
  struct Stopped {};

  // An amount for a tile of this process (under the lock while tiles are routed).
  void Deliver(const EdgeTransfer& e);

  bool Started(std::int64_t t) const { return next_[static_cast<std::size_t>(t)].position != Key::kNotStarted; }

  // Where a tile's sweep goes on: its next cell, or its highest one before it starts.
  Key Front(std::int64_t t, const TileState& st) const {
    return Started(t) ? next_[static_cast<std::size_t>(t)] : st.first;
  }

  // The tiles are kept sorted by where they stand, and each waiting tile is filed under what it
  // waits on, so that finding the next tile costs the logarithm of their number, not a look at
  // every tile: with a look at every tile, time grew with the square of the number of tiles.

  // Records how far tile t has come, and lets go on the tiles that waited for it to get there.
  void SetKey(std::int64_t t, const Key& k);

  // The earliest sweep of the run other than that of tile t.
  Key EarliestBesides(std::int64_t t) const;

  // Lets go on the tiles at a pit's outlet that every other sweep has passed. They are taken
  // earliest first: once one must still wait, every later one must too.
  void ReleaseWaitingOnAll();

  void MakeReady(std::int64_t t);

  // Files a tile whose sweep stopped short under what it waits on, or among those that can go on.
  void Place(std::int64_t t, const TileState& st);

  // What tile t's sweep needs to know of the others.
  Progress ProgressOf(std::int64_t t) const;

  // The next tile to route: of those that can go on, the one whose sweep stands earliest in the
  // order, as a sweep of the whole grid would come to it. So tiles start in the order of their
  // highest cells, and only the band of tiles the sweep crosses is under way at once. -1: none.
  std::int64_t Pick(bool heldOnly) const;

  // Makes room for one more tile in memory by setting aside the waiting tiles whose sweeps stand
  // latest in the order; false when what is held still leaves no room (the tiles being routed).
  bool MakeRoom();

  // Routes the tiles of this process, and takes in the messages of the others, until every process
  // waits with nothing on its way; returns whether all were done. Throws this process's failure.
  Exchange::Idle RouteApart();

  // The messages that have come from the other processes (under the lock while tiles are routed).
  void TakeMessages();

  // Sends each process the amounts for its tiles and how far this one's have come (under the lock).
  void Flush();

  // Hands on what the sweep of tile t sent and how far it came (under the lock).
  void Share(std::int64_t t, TileState& st, TileRun& run);

  // Tiles under way and held in memory.
  std::int64_t Resident() const { return static_cast<std::int64_t>(resident_.size()); }

  // Cells of a tile's slot in the scratch file: no more than the grid has.
  std::uint64_t TileCells() const {
    return static_cast<std::uint64_t>(std::min<std::int64_t>(L_.size, L_.rows)) *
           static_cast<std::uint64_t>(std::min<std::int64_t>(L_.size, L_.cols));
  }

  // Where tile t's slot lies in the scratch file.
  std::uint64_t SlotOffset(std::int64_t t) const { return tiles_.at(t).slot * TileCells() * sizeof(float); }

  TileResult MakeResult(std::int64_t t, RunCommand command, const LsChoice& ls, float noDataValue);

  // Under the lock: queues for its result each tile of this process that the routed tile t leaves
  // final.
  void NoteFinal(std::int64_t t);
  bool Final(std::int64_t t) const;
  // The thread that makes the results of final tiles while the routing goes on, until told to stop.
  void MakeEarlyResults();
  void StopEarlyResults();
  // The result of a tile made while the routing went on, from its scratch slot: there a no-data
  // cell holds NaN, which no data cell of a result does.
  TileResult MadeResult(std::int64_t t, float noDataValue);

  InputRasters& in_;
  const Layout& L_;
  RouteSetup setup_;
  Exchange& ex_;
  StatusSink& status_;
  int rank_ = 0, size_ = 1;
  std::int32_t threads_ = 1;   // of the process
  std::int32_t workers_ = 1;   // tiles worked on at once; each gets threads_ / workers_ threads
  std::vector<std::int64_t> firstTile_;  // of each run of tiles, then the count of tiles
  std::vector<std::int64_t> owned_;
  std::uint64_t routedHere_ = 0;  // cells the sweeps of this process have routed
  std::map<std::int64_t, TileState> tiles_;
  std::optional<Scratch> scratch_;
  std::int64_t routings_ = 0;
  // For the other processes: the amounts for their tiles, and how far this one's tiles had come
  // when they were last told; whether a failure stops the routing.
  std::vector<std::vector<EdgeTransfer>> outbox_;
  std::vector<Key> sentKeys_;
  std::vector<std::vector<int>> besideOf_;  // of each tile of this one, the other processes beside it
  bool stopping_ = false;
  std::uint64_t roomBytes_;   // for the tiles under way
  std::int32_t maxHeld_;      // tiles under way at most; 0: as many as fit
  bool everyResultEarly_;
  std::int64_t shareEvery_;
  std::uint64_t workerBytes_ = 0;  // charged for a tile being routed
  std::atomic<std::uint64_t> held_ = 0;  // their charges (read by the thread of early results)
  // What the tiles under way would hold had none been set aside, now and at most: the room that
  // would have kept them all.
  std::uint64_t whole_ = 0, mostWhole_ = 0;
  std::int32_t heldCount_ = 0;
  std::int64_t setAside_ = 0;
  std::vector<Key> next_;                              // of every tile of the run
  std::set<TileKey, Earlier> sweeps_;                  // every tile, by next_
  std::set<TileKey, Earlier> ready_;                   // tiles of this process that can go on, by Front
  std::set<TileKey, Earlier> waitAll_;                 // tiles at a pit's outlet, by next_
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> waitersOf_;  // tiles waiting on a tile
  std::set<std::int64_t> resident_;                    // held in memory and not being routed
  CellsWritten written_;  // into the output's shared cells, by this process
  struct KnownAverage {
    std::int64_t id;
    float value;
  };
  // The pit's average inflow per cell; 0 for a pit into which nothing was routed.
  float AverageOf(std::int64_t id) const {
    const auto it = std::lower_bound(pitAverage_.begin(), pitAverage_.end(), id,
                                     [](const KnownAverage& a, std::int64_t i) { return a.id < i; });
    return it != pitAverage_.end() && it->id == id ? it->value : 0.0f;
  }
  std::vector<KnownAverage> pitAverage_;  // of the pits this process holds, by id
  struct ResultChoice {
    RunCommand command;
    LsChoice ls;
    float noDataValue;
  };
  std::optional<ResultChoice> early_;  // results made as tiles close
  // Between the routing and the thread of early results, which never takes the routing's lock: a
  // worker that waits for a message holds that one.
  std::mutex finalMutex_;
  std::condition_variable finalChanged_;
  std::deque<std::int64_t> final_;     // tiles whose result can be made now
  bool stopEarly_ = false;
  std::atomic<std::uint64_t> earlyBytes_ = 0;  // charged while the thread makes a result
  std::int64_t madeEarly_ = 0;
  std::string earlyFailure_;  // a result made early that could not be kept
  std::optional<detail::Worker> earlyThread_;
};

// Finds the pits the tiles of this process touch: each process summarizes its own tiles and keeps
// their pits wholly inside a tile; process 0 joins the tiles' rings and hands each process the
// joined pits its tiles and their halos touch. Empty when any pit of the grid has no outlet.
std::optional<PitDirectory> FindPits(InputRasters& in, const Layout& L, const Blocks& blocks, Exchange& ex,
                                     std::int32_t workers);

}  // namespace hilvan::tiled
