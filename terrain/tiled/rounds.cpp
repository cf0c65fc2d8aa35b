#include "terrain/tiled/process_run.h"

namespace hilvan::tiled {

// The routing of every process's tiles: apart, each process routing what it can and sending the
// others the amounts its tiles pass theirs and how far its tiles have come, as it goes; it takes in
// theirs whenever it looks and whenever it has nothing else to do. It ends when every process
// waits with nothing on its way. Amounts are added in their givers' order whenever they come, so
// when they come changes nothing. Before, the processes went in rounds: all routed until stuck,
// then swapped everything at once, and a process that had to wait sat idle until the round ended.
void Run::Route() {
  std::string failure;
  Exchange::Idle over = Exchange::Idle::AllDone;
  try {
    if (early_) earlyThread_.emplace([this] { MakeEarlyResults(); });
    over = RouteApart();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  StopEarlyResults();
  ex_.Agree(failure);
  // Only another process's failure stops a process with nothing to tell, and Agree has thrown it.
  if (over == Exchange::Idle::AllWaiting)
    throw Error("The tiles of the run wait on each other; the run cannot finish (an internal fault)");
  ex_.EndProgress();
}

// The steps and tiles set aside of every process together, and the messages between them.
void Run::Count(TiledReport& report) {
  std::vector<std::vector<std::byte>> out(static_cast<std::size_t>(size_));
  for (auto& o : out) {
    Writer w;
    w.Put(routings_);
    w.Put(setAside_);
    w.Put(mostWhole_);
    w.Put(ex_.Posted());
    w.Put(madeEarly_);
    std::uint64_t kept = 0;
    for (const std::int64_t t : owned_) kept += tiles_.at(t).pitShares.size();
    w.Put(kept);
    o = std::move(w.bytes);
  }
  report.routings = 0;
  report.setAside = 0;
  for (const auto& bytes : ex_.AllToAll(std::move(out))) {
    Reader r(bytes);
    report.routings += r.Get<std::int64_t>();
    report.setAside += r.Get<std::int64_t>();
    report.roomWanted = std::max(report.roomWanted, r.Get<std::uint64_t>());
    report.messages += r.Get<std::uint64_t>();
    report.resultsEarly += r.Get<std::int64_t>();
    report.pitSharesKept = std::max(report.pitSharesKept, r.Get<std::uint64_t>());
  }
}

}  // namespace hilvan::tiled
