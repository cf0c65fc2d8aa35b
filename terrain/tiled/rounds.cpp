#include "terrain/tiled/process_run.h"

namespace hilvan::tiled {

// Rounds: between them each process routes its tiles alone; in them the processes swap the amounts
// their tiles sent each other and how far every tile has come.

// Rounds until every tile is done: each process routes its tiles as far as what it knows allows,
// then the processes swap the amounts their tiles sent each other's and how far each tile has come.
void Run::Route() {
  for (;;) {
    std::string failure;
    std::vector<Outbox> outbox(static_cast<std::size_t>(size_));
    bool progress = false;
    try {
      progress = RouteLocally(outbox);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ex_.Agree(failure);
    bool allDoneHere = true;
    for (const std::int64_t t : owned_) allDoneHere = allDoneHere && tiles_[t].done;
    std::vector<std::vector<std::byte>> out(static_cast<std::size_t>(size_));
    for (int p = 0; p < size_; ++p) {
      Writer w;
      w.Put(static_cast<std::uint8_t>(allDoneHere));
      w.Put(static_cast<std::uint8_t>(progress));
      std::vector<TileKey> mine;
      for (const std::int64_t t : owned_) mine.push_back({t, next_[static_cast<std::size_t>(t)]});
      w.PutVector(mine);
      w.PutVector(outbox[static_cast<std::size_t>(p)].transfers);
      out[static_cast<std::size_t>(p)] = std::move(w.bytes);
    }
    const auto in = ex_.AllToAll(std::move(out));
    bool allDone = true, anyProgress = false;
    for (const auto& bytes : in) {
      Reader r(bytes);
      const bool doneThere = r.Get<std::uint8_t>() != 0;
      const bool progressThere = r.Get<std::uint8_t>() != 0;
      allDone = allDone && doneThere;
      anyProgress = anyProgress || progressThere;
      for (const TileKey& k : r.GetVector<TileKey>()) SetKey(k.tile, k.key);
      for (const EdgeTransfer& e : r.GetVector<EdgeTransfer>()) Deliver(e);
    }
    ++rounds_;
    if (allDone) {
      ex_.EndProgress();
      return;
    }
    // A round in which no process routed anything had no news to act on, and the next would have none.
    if (!anyProgress) throw Error("The tiles of the run wait on each other; the run cannot finish (an internal fault)");
  }
}

// The steps and tiles set aside of every process together, and the rounds of exchanges.
void Run::Count(TiledReport& report) {
  std::vector<std::vector<std::byte>> out(static_cast<std::size_t>(size_));
  for (auto& o : out) {
    Writer w;
    w.Put(routings_);
    w.Put(setAside_);
    w.Put(mostWhole_);
    o = std::move(w.bytes);
  }
  report.routings = 0;
  report.setAside = 0;
  for (const auto& bytes : ex_.AllToAll(std::move(out))) {
    Reader r(bytes);
    report.routings += r.Get<std::int64_t>();
    report.setAside += r.Get<std::int64_t>();
    report.roomWanted = std::max(report.roomWanted, r.Get<std::uint64_t>());
  }
  report.rounds = rounds_;
}

}  // namespace hilvan::tiled
