#include "terrain/tiled/process_run.h"

namespace hilvan::tiled {

// The scheduler of one process: which tile goes on next, which tiles are held in memory and which
// are set aside, and the workers that route them between two rounds.

// An amount for a tile of this process (under the lock while tiles are routed).
void Run::Deliver(const EdgeTransfer& e) {
  TileState& st = tiles_.at(L_.TileOf(e.receiver));
  if (st.done) {
    st.late.push_back(e);  // its cells are all routed: the giver comes after the receiver
  } else if (st.run && !st.running) {
    st.run->Receive(e);
    st.handed.push_back(e);
  } else {
    st.inbox.push_back(e);
  }
}

// Records how far tile t has come, and lets go on the tiles that waited for it to get there.
void Run::SetKey(std::int64_t t, const Key& k) {
  Key& now = next_[static_cast<std::size_t>(t)];
  if (now.z == k.z && now.position == k.position) return;
  sweeps_.erase({t, now});
  if (waitAll_.erase({t, now}) > 0) waitAll_.insert({t, k});
  now = k;
  sweeps_.insert({t, k});
  if (const auto it = waitersOf_.find(t); it != waitersOf_.end()) {
    std::vector<std::int64_t> still;
    for (const std::int64_t w : it->second) {
      const TileState& st = tiles_.at(w);
      if (RoutedBy(st.wait.z, st.wait.position, k)) {
        MakeReady(w);
      } else {
        still.push_back(w);
      }
    }
    if (still.empty()) {
      waitersOf_.erase(it);
    } else {
      it->second = std::move(still);
    }
  }
  ReleaseWaitingOnAll();
  if (k.position == Key::kFinished) NoteFinal(t);
}

// The earliest sweep of the run other than that of tile t.
Key Run::EarliestBesides(std::int64_t t) const {
  for (const TileKey& k : sweeps_)
    if (k.tile != t) return k.key;
  return {-std::numeric_limits<float>::infinity(), Key::kFinished};
}

// Lets go on the tiles at a pit's outlet that every other sweep has passed. They are taken
// earliest first: once one must still wait, every later one must too.
void Run::ReleaseWaitingOnAll() {
  while (!waitAll_.empty()) {
    const TileKey w = *waitAll_.begin();
    const Key other = EarliestBesides(w.tile);
    if (RoutedBefore(other.z, other.position, w.key.z, w.key.position)) return;
    waitAll_.erase(waitAll_.begin());
    MakeReady(w.tile);
  }
}

void Run::MakeReady(std::int64_t t) {
  TileState& st = tiles_.at(t);
  st.readyAt = Front(t, st);
  ready_.insert({t, st.readyAt});
}

// Files a tile whose sweep stopped short under what it waits on, or among those that can go on.
void Run::Place(std::int64_t t, const TileState& st) {
  if (st.blocker == -1) {
    waitAll_.insert({t, next_[static_cast<std::size_t>(t)]});
    ReleaseWaitingOnAll();
  } else if (st.blocker >= 0 &&
             !RoutedBy(st.wait.z, st.wait.position, next_[static_cast<std::size_t>(st.wait.tile)])) {
    waitersOf_[st.wait.tile].push_back(t);
  } else {
    MakeReady(t);
  }
}

// What tile t's sweep needs to know of the others.
Progress Run::ProgressOf(std::int64_t t) const {
  Progress p;
  for (const std::int64_t a : L_.Around(t)) p.around.push_back({a, next_[static_cast<std::size_t>(a)]});
  p.othersEarliest = EarliestBesides(t);
  return p;
}

// The next tile to route: of those that can go on, the one whose sweep stands earliest in the
// order, as a sweep of the whole grid would come to it. So tiles start in the order of their
// highest cells, and only the band of tiles the sweep crosses is under way at once. -1: none.
std::int64_t Run::Pick(bool heldOnly) const {
  for (const TileKey& k : ready_)
    if (!heldOnly || tiles_.at(k.tile).run) return k.tile;
  return -1;
}

// Makes room for one more tile in memory by setting aside the waiting tiles whose sweeps stand
// latest in the order; false when what is held still leaves no room (the tiles being routed).
bool Run::MakeRoom() {
  const std::uint64_t need = workerBytes_;
  mostWhole_ = std::max(mostWhole_, whole_ + need);
  while ((held_ > 0 && held_ + earlyBytes_ + need > roomBytes_) || (maxHeld_ > 0 && heldCount_ >= maxHeld_)) {
    std::int64_t latest = -1;
    Key latestKey{};
    for (const std::int64_t t : resident_) {
      const Key k = next_[static_cast<std::size_t>(t)];
      if (latest < 0 || RoutedBefore(latestKey.z, latestKey.position, k.z, k.position)) {
        latest = t;
        latestKey = k;
      }
    }
    if (latest < 0) return false;
    TileState& st = tiles_.at(latest);
    st.setAsideAt = st.run->Position();
    st.run.reset();
    resident_.erase(latest);
    held_ -= st.charge;
    st.charge = 0;
    --heldCount_;
    ++setAside_;
  }
  return true;
}

// Routes the tiles of this process, and takes in the messages of the others, until every process
// waits with nothing on its way: all are done, or a failure stopped them.
Exchange::Idle Run::RouteApart() {
  std::mutex m;
  std::condition_variable cv;
  std::int32_t running = 0;
  std::exception_ptr failed;
  std::optional<Exchange::Idle> over;
  // Under the lock. A failure here stops this process's tiles and tells the others to stop theirs;
  // the workers go on only to take in and pass over what comes, until every process waits.
  const auto fail = [&](std::exception_ptr e) {
    if (!failed) failed = e;
    if (stopping_) return;
    stopping_ = true;
    for (int p = 0; p < size_; ++p) {
      if (p == rank_) continue;
      Writer w;
      w.Put(kStopMessage);
      try {
        ex_.Post(p, std::move(w.bytes));
      } catch (...) {
      }
    }
  };
  // Under the lock: the messages that have come, and what this process has for the others.
  const auto talk = [&] {
    TakeMessages();
    Flush();
  };
  detail::OnWorkers(static_cast<unsigned>(workers_), [&](unsigned) {
    const detail::ThreadsHere share(static_cast<unsigned>(threads_ / workers_));
    std::unique_lock lock(m);
    for (;;) {
      bool counted = false;  // in `running`
      try {
        if (over) return;
        std::int64_t t = stopping_ ? -1 : Pick(false);
        // A tile not in memory needs room; without it, one held goes on, or the tiles being routed
        // give some back.
        if (t >= 0 && !tiles_.at(t).run && !MakeRoom()) t = Pick(true);
        if (t < 0) {
          if (running > 0) {
            cv.wait(lock);
            continue;
          }
          // Nothing here can go on until a message comes (the lock is kept: no other worker runs).
          try {
            Flush();
            bool done = !stopping_;
            for (const std::int64_t o : owned_) done = done && tiles_[o].done;
            const Exchange::Idle idle = ex_.AwaitMessage(done);
            if (idle == Exchange::Idle::Message) {
              TakeMessages();
            } else {
              over = idle;
            }
          } catch (...) {
            fail(std::current_exception());
          }
          cv.notify_all();
          continue;
        }
        TileState& st = tiles_.at(t);
        ready_.erase({t, st.readyAt});
        resident_.erase(t);
        st.running = true;
        ++running;
        counted = true;
        std::vector<EdgeTransfer> inbox = std::exchange(st.inbox, {});
        Progress next = ProgressOf(t);
        std::unique_ptr<TileRun> run = std::move(st.run);
        // Sweeps rebuilt from the start are handed again all they were given before.
        std::vector<EdgeTransfer> again;
        if (!run) {
          again = st.handed;
          held_ += workerBytes_ - st.charge;
          st.charge = workerBytes_;
          whole_ += workerBytes_ - st.whole;
          st.whole = workerBytes_;
          ++heldCount_;
        }
        const std::int64_t replayTo = st.setAsideAt;
        for (const EdgeTransfer& e : inbox) st.handed.push_back(e);
        lock.unlock();
        std::vector<float> areas;
        try {
          status_.cancel().ThrowIfRequested();
          if (!run) {
            run = std::make_unique<TileRun>(in_, t, setup_);
            if (replayTo >= 0) {
              run->ReplayTo(replayTo);
              for (const EdgeTransfer& e : again) run->Receive(e);
              run->TakeLate();  // taken the first time they came
            }
          }
          for (const EdgeTransfer& e : inbox) run->Receive(e);
          run->Advance(next, shareEvery_, [&](Progress& fresh) {
            status_.cancel().ThrowIfRequested();
            std::lock_guard relock(m);
            if (stopping_) throw Stopped{};
            Share(t, st, *run);
            talk();
            // Amounts come with how far their givers came: what the fresh keys let it pass has come.
            for (const EdgeTransfer& e : std::exchange(st.inbox, {})) {
              run->Receive(e);
              st.handed.push_back(e);
            }
            fresh = ProgressOf(t);
            cv.notify_all();
          });
          if (run->Finished()) {
            areas = run->Areas();
            scratch_->Write(SlotOffset(t), areas);
          }
        } catch (const Stopped&) {
          lock.lock();
          st.running = false;
          --running;
          counted = false;
          cv.notify_all();
          continue;
        } catch (const std::bad_alloc&) {
          // Tiles whose sweep waits stay in memory; how many depends on the terrain.
          lock.lock();
          fail(std::make_exception_ptr(Error(
              "Not enough memory for the " + std::to_string(Resident() + 1) + " tiles of " + std::to_string(L_.size) +
              " x " + std::to_string(L_.size) + " cells under way; give a smaller --tile-size")));
          st.running = false;
          --running;
          counted = false;
          cv.notify_all();
          continue;
        } catch (...) {
          lock.lock();
          fail(std::current_exception());
          st.running = false;
          --running;
          counted = false;
          cv.notify_all();
          continue;
        }
        lock.lock();
        ++routings_;
        st.blocker = run->Blocker();
        if (st.blocker >= 0) st.wait = run->Waiting();
        st.running = false;
        --running;
        counted = false;
        try {
          Share(t, st, *run);
          talk();
        } catch (...) {
          fail(std::current_exception());
        }
        held_ -= st.charge;
        st.charge = 0;
        whole_ -= st.whole;
        st.whole = 0;
        if (run->Finished()) {
          st.done = true;
          for (const EdgeTransfer& e : st.inbox) st.late.push_back(e);
          st.inbox.clear();
          std::vector<EdgeTransfer>().swap(st.handed);
          --heldCount_;
          NoteFinal(t);
        } else {
          st.run = std::move(run);
          for (const EdgeTransfer& e : std::exchange(st.inbox, {})) {
            st.run->Receive(e);
            st.handed.push_back(e);
          }
          st.charge = st.run->Bytes();
          held_ += st.charge;
          st.whole = st.charge;
          whole_ += st.whole;
          mostWhole_ = std::max(mostWhole_, whole_);
          resident_.insert(t);
          Place(t, st);
        }
        cv.notify_all();
      } catch (...) {
        // A fault outside the sweep of a tile (bookkeeping, memory): this process stops as for any
        // other failure, and its workers still take part until every process waits.
        if (!lock.owns_lock()) lock.lock();
        if (counted) --running;
        fail(std::current_exception());
        cv.notify_all();
      }
    }
  });
  if (failed) std::rethrow_exception(failed);
  return *over;
}

// The messages that have come from the other processes (under the lock while tiles are routed):
// how far their tiles have come, with the amounts they sent this one's; or that they stop.
void Run::TakeMessages() {
  int from = 0;
  std::vector<std::byte> bytes;
  while (ex_.Take(from, bytes)) {
    Reader r(bytes);
    if (r.Get<std::uint8_t>() == kStopMessage) {
      stopping_ = true;
      continue;
    }
    const auto keys = r.GetVector<TileKey>();
    const auto transfers = r.GetVector<EdgeTransfer>();
    if (stopping_) continue;
    for (const EdgeTransfer& e : transfers) Deliver(e);
    for (const TileKey& k : keys) SetKey(k.tile, k.key);
  }
}

// Sends each process the amounts for its tiles and how far the tiles of this one that it needs have
// come, when either has news (under the lock). A tile waits on the tiles beside it, and at a pit's
// outlet on every tile: without pit correction a process needs the keys of the tiles beside its own
// only, so that with many processes a step does not send a message to each. The amounts a tile sent go before the key that covers them:
// one message, and messages of a pair arrive in order.
void Run::Flush() {
  if (size_ == 1 || stopping_) return;
  std::vector<std::size_t> changed;  // slots of the tiles whose keys the others have not heard
  for (std::size_t i = 0; i < owned_.size(); ++i) {
    const Key& k = next_[static_cast<std::size_t>(owned_[i])];
    if (k.z == sentKeys_[i].z && k.position == sentKeys_[i].position) continue;
    changed.push_back(i);
    sentKeys_[i] = k;
  }
  for (int p = 0; p < size_; ++p) {
    auto& transfers = outbox_[static_cast<std::size_t>(p)];
    if (p == rank_) continue;
    std::vector<TileKey> keys;
    for (const std::size_t i : changed) {
      if (setup_.pit || std::binary_search(besideOf_[i].begin(), besideOf_[i].end(), p))
        keys.push_back({owned_[i], sentKeys_[i]});
    }
    if (keys.empty() && transfers.empty()) continue;
    Writer w;
    w.Put(kAmountsMessage);
    w.PutVector(keys);
    w.PutVector(transfers);
    transfers.clear();
    ex_.Post(p, std::move(w.bytes));
  }
}

// Hands on what the sweep of tile t sent and how far it came (under the lock).
void Run::Share(std::int64_t t, TileState& st, TileRun& run) {
  for (const EdgeTransfer& e : run.TakeOut()) {
    const std::int64_t dest = L_.TileOf(e.receiver);
    if (OwnerOf(dest) == rank_) {
      Deliver(e);
    } else {
      outbox_[static_cast<std::size_t>(OwnerOf(dest))].push_back(e);
    }
  }
  for (const EdgeTransfer& e : run.TakeLate()) st.late.push_back(e);
  // Once, from the first sweep: one rebuilt after the tile was set aside has the same pits.
  if (st.inflowWithin.size() != run.PitsWithin().size()) {
    st.pitsWithin = run.PitsWithin();
    st.inflowWithin.assign(st.pitsWithin.size(), 0.0);
  }
  for (const PitShare& p : run.TakePitShares()) {
    const auto at = std::lower_bound(st.pitsWithin.begin(), st.pitsWithin.end(), p.pit);
    if (at != st.pitsWithin.end() && *at == p.pit) {
      st.inflowWithin[static_cast<std::size_t>(at - st.pitsWithin.begin())] += p.amount;
    } else {
      st.pitShares.push_back(p);
    }
  }
  if (run.Routed() > st.routed) {
    routedHere_ += static_cast<std::uint64_t>(run.Routed() - st.routed);
    st.routed = run.Routed();
    const std::uint64_t all = ex_.ShareProgress(routedHere_);
    status_.Report({Stage::UpslopeArea, static_cast<std::int32_t>(100 * all / (static_cast<std::uint64_t>(L_.rows) *
                                                                                 static_cast<std::uint64_t>(L_.cols)))});
  }
  // A rebuilt sweep may not yet have come back to where it stood.
  const Key reached = run.Next();
  const Key& known = next_[static_cast<std::size_t>(t)];
  if (known.position == Key::kNotStarted || RoutedBefore(known.z, known.position, reached.z, reached.position))
    SetKey(t, reached);
}

}  // namespace hilvan::tiled
