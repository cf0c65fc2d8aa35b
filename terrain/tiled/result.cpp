#include "terrain/tiled/process_run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace hilvan::tiled {

// The results of the tiles: areas from the scratch file, late amounts and pit averages added, LS
// computed, checked and written.

namespace {

// How long the process that writes waits for a message before it looks at its own progress again.
constexpr auto kLookEvery = std::chrono::milliseconds(100);

// The no-data flags go along only where process 0 writes shared cells, which name them.
std::vector<std::byte> Encode(const TileResult& t, bool withNoData) {
  Writer w;
  w.Put(t.w);
  w.PutVector(t.values);
  w.PutVector(withNoData ? t.noData : std::vector<std::uint8_t>{});
  return w.Take();
}

TileResult Decode(const std::vector<std::byte>& bytes) {
  Reader r(bytes);
  TileResult t;
  t.w = r.Get<Window>();
  t.values = r.GetVector<float>();
  t.noData = r.GetVector<std::uint8_t>();
  if (t.values.size() != t.w.size() || (!t.noData.empty() && t.noData.size() != t.w.size()))
    throw Error("A tile's result is cut short");
  return t;
}

// Where the cells of an output go when the process that made it tells the others.
std::vector<std::byte> EncodeShared(const std::optional<SharedCells>& c) {
  Writer w;
  w.Put(static_cast<std::uint8_t>(c ? 1 : 0));
  if (!c) return w.Take();
  for (const std::string* text : {&c->file, &c->target, &c->host}) w.PutVector(std::vector<char>(text->begin(), text->end()));
  w.Put(c->device);
  w.Put(c->inode);
  w.Put(c->rows);
  w.Put(c->cols);
  w.Put(c->flag);
  return w.Take();
}

std::optional<SharedCells> DecodeShared(const std::vector<std::byte>& bytes) {
  Reader r(bytes);
  if (!r.GetBool()) return std::nullopt;
  SharedCells c;
  for (std::string* text : {&c.file, &c.target, &c.host}) {
    const auto chars = r.GetVector<char>();
    text->assign(chars.begin(), chars.end());
  }
  c.device = r.Get<std::uint64_t>();
  c.inode = r.Get<std::uint64_t>();
  c.rows = r.Get<std::int64_t>();
  c.cols = r.Get<std::int64_t>();
  c.flag = r.Get<float>();
  return c;
}

}  // namespace

// Every process makes its own tiles' results on its workers while its main thread hands them on,
// so that making and writing overlap and no process waits for the others in step: into the output
// file itself where the format lets it and the process reaches the file, else to process 0, one
// tile at a time as process 0 takes them. Process 0 writes what it makes and what it receives; it
// holds one received tile at a time, a sender no more than one tile beyond those its workers make.
void Run::Output(RunCommand command, const LsChoice& ls, OutputRaster* out, float noDataValue) {
  std::string failure = earlyFailure_;
  // Process 0 tells the others where the output's cells go; each opens them if it can.
  std::unique_ptr<CellsWriter> cells;
  bool anyShared = false;
  {
    std::vector<std::vector<std::byte>> msgs(static_cast<std::size_t>(size_));
    if (rank_ == 0) {
      const auto shared = EncodeShared(out->Shared());
      for (auto& m : msgs) m = shared;
    }
    const std::optional<SharedCells> shared = DecodeShared(ex_.AllToAll(std::move(msgs))[0]);
    anyShared = shared.has_value();
    if (shared) cells = CellsWriter::Open(*shared);
    if (rank_ == 0 && shared && !cells) failure = "Cannot open the file being written: " + shared->target;
  }

  std::mutex mutex;  // over what follows, with `changed`
  std::condition_variable changed;
  std::optional<std::vector<std::byte>> handOn;  // a made tile for the main thread to send
  // Process 0 also writes every tile the others send it: with only its share of the workers it
  // finished last, the others idle (8000 x 8000 on two cores, two processes: 1 s after process 1).
  // One more worker there takes the core the others leave once they are done.
  const std::int32_t makers =
      static_cast<std::int32_t>(std::min<std::size_t>(
          static_cast<std::size_t>(workers_) + (rank_ == 0 && size_ > 1 && !anyShared ? 1 : 0),
          std::max<std::size_t>(1, owned_.size())));
  std::size_t next = 0, running = static_cast<std::size_t>(makers), doneHere = 0;
  bool stop = !failure.empty();
  std::int32_t shown = 0;  // percent of the tiles written, on process 0
  const auto fail = [&](const std::string& what) {
    const std::lock_guard<std::mutex> guard(mutex);
    if (failure.empty()) failure = what;
    stop = true;
    changed.notify_all();
  };
  // Process 0's own writes to an output that is not shared go one at a time.
  std::mutex outMutex;
  const auto place = [&](const TileResult& t) {
    if (cells) {
      cells->Write(t.w, t.values.data(), t.noData.data());
    } else {
      const std::lock_guard<std::mutex> guard(outMutex);
      out->Write(t.w, t.values.data());
    }
  };
  const auto work = [&] {
    const detail::ThreadsHere share(static_cast<unsigned>(std::max(1, threads_ / makers)));
    for (;;) {
      std::size_t k;
      {
        const std::lock_guard<std::mutex> guard(mutex);
        if (stop || next == owned_.size()) break;
        k = next++;
      }
      try {
        const std::int64_t tile = owned_[k];
        TileResult t = tiles_.at(tile).made ? MadeResult(tile, noDataValue) : MakeResult(tile, command, ls, noDataValue);
        if (cells || rank_ == 0) {
          place(t);
          const std::lock_guard<std::mutex> guard(mutex);
          ++doneHere;
          changed.notify_all();
          continue;
        }
        std::vector<std::byte> bytes = Encode(t, anyShared);
        t = {};
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || !handOn; });
        if (stop) break;
        handOn = std::move(bytes);
        changed.notify_all();
      } catch (const std::bad_alloc&) {
        fail("Out of memory");
      } catch (const std::exception& e) {
        fail(e.what());
      }
    }
    const std::lock_guard<std::mutex> guard(mutex);
    --running;
    changed.notify_all();
  };
  {
    std::vector<std::optional<detail::Worker>> workers(static_cast<std::size_t>(makers));
    for (auto& w : workers) w.emplace(work);
    const auto total = static_cast<std::uint64_t>(L_.Count());
    const auto show = [&](std::uint64_t here) {
      const std::uint64_t all = ex_.ShareProgress(here);
      const auto percent = static_cast<std::int32_t>(100 * std::min(all, total) / total);
      if (rank_ == 0 && percent != shown) status_.Report({Stage::WritingOutput, shown = percent});
    };
    // Process 0 hears from every other process that does not write itself, until it says it is done.
    std::vector<std::uint8_t> flags(static_cast<std::size_t>(size_));
    {
      // Who writes itself, so that process 0 knows whom to wait for.
      std::vector<std::vector<std::byte>> msgs(static_cast<std::size_t>(size_));
      msgs[0] = {static_cast<std::byte>(cells ? 1 : 0)};
      const auto in = ex_.AllToAll(std::move(msgs));
      if (rank_ == 0)
        for (std::size_t p = 1; p < in.size(); ++p) flags[p] = !in[p].empty() && in[p][0] == std::byte{1};
    }
    int waitingOn = 0;
    if (rank_ == 0)
      for (std::size_t p = 1; p < flags.size(); ++p) waitingOn += flags[p] ? 0 : 1;
    try {
      for (;;) {
        std::uint64_t here;
        bool finished;
        std::optional<std::vector<std::byte>> sending;
        {
          std::unique_lock<std::mutex> lock(mutex);
          if (rank_ != 0 && !handOn && running > 0) changed.wait_for(lock, kLookEvery, [&] { return handOn || running == 0; });
          if (rank_ == 0 && waitingOn == 0 && running > 0) changed.wait_for(lock, kLookEvery, [&] { return running == 0; });
          if (status_.cancel().Requested()) stop = true;
          sending = std::exchange(handOn, std::nullopt);
          if (sending) changed.notify_all();
          here = doneHere;
          finished = running == 0 && !sending;
        }
        if (sending) {
          ex_.Send(0, *sending);
          const std::lock_guard<std::mutex> guard(mutex);
          here = ++doneHere;
        }
        if (rank_ == 0 && waitingOn > 0) {
          if (auto m = ex_.Receive(kLookEvery)) {
            if (m->bytes.empty()) {
              --waitingOn;
            } else {
              // After a failure what comes is only taken, so that the senders can end.
              bool failed;
              {
                const std::lock_guard<std::mutex> guard(mutex);
                failed = stop;
              }
              try {
                if (!failed) place(Decode(m->bytes));
              } catch (const std::exception& e) {
                fail(e.what());
              }
            }
          }
        }
        show(here);
        if (finished && waitingOn == 0) break;
      }
    } catch (...) {
      // The workers end before what they use goes.
      {
        const std::lock_guard<std::mutex> guard(mutex);
        stop = true;
        changed.notify_all();
      }
      for (auto& w : workers) w.reset();
      throw;
    }
    for (auto& w : workers) w->Join();
    if (rank_ != 0 && !cells) ex_.Send(0, {});
  }
  if (cells) {
    try {
      written_ = cells->Finish();
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  ex_.EndProgress();
  ex_.Agree(failure);
  status_.cancel().ThrowIfRequested();
  // The last counts of the others may have come after process 0 last looked: every tile is in now.
  if (rank_ == 0 && shown < 100) status_.Report({Stage::WritingOutput, 100});
  if (!anyShared) return;
  // What every process put into the output's cells, for its header.
  std::vector<std::vector<std::byte>> msgs(static_cast<std::size_t>(size_));
  Writer w;
  w.Put(written_.min);
  w.Put(written_.max);
  w.Put(static_cast<std::uint8_t>(written_.noData ? 1 : 0));
  msgs[0] = w.Take();
  const auto in = ex_.AllToAll(std::move(msgs));
  if (rank_ != 0) return;
  for (const auto& bytes : in) {
    if (bytes.empty()) continue;
    Reader r(bytes);
    CellsWritten part;
    part.min = r.Get<double>();
    part.max = r.Get<double>();
    part.noData = r.GetBool();
    out->Written(part);
  }
}

void Run::MakeResultsAsTilesClose(RunCommand command, const LsChoice& ls, float noDataValue) {
  early_ = ResultChoice{command, ls, noDataValue};
}

bool Run::Final(std::int64_t t) const {
  if (!tiles_.at(t).done) return false;
  for (const std::int64_t a : L_.Around(t))
    if (next_[static_cast<std::size_t>(a)].position != Key::kFinished) return false;
  return true;
}

// Amounts a tile sends go before the key that says it is routed, within a process and between
// processes alike: once the tiles around one are known routed, every amount for it has come.
void Run::NoteFinal(std::int64_t t) {
  if (!early_) return;
  std::vector<std::int64_t> near = L_.Around(t);
  near.push_back(t);
  bool queued = false;
  for (const std::int64_t u : near) {
    if (OwnerOf(u) != rank_) continue;
    TileState& st = tiles_.at(u);
    if (st.closed || !Final(u)) continue;
    st.closed = true;
    const std::lock_guard<std::mutex> guard(finalMutex_);
    final_.push_back(u);
    queued = true;
  }
  if (queued) finalChanged_.notify_all();
}

void Run::MakeEarlyResults() {
  // Below the routing's threads, so that it takes the time they leave of the cores and little of
  // theirs; not below every thread of the machine, so that on a busy one it still ends soon.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  const detail::ThreadsHere one(1);
  std::unique_lock<std::mutex> lock(finalMutex_);
  while (!stopEarly_) {
    // In the room the budget leaves beside the tiles under way and one more, so that a worker
    // that starts a tile meanwhile stays within it too.
    if (final_.empty() || held_ + 2 * workerBytes_ > roomBytes_) {
      finalChanged_.wait_for(lock, std::chrono::milliseconds(20));
      continue;
    }
    const std::int64_t t = final_.front();
    final_.pop_front();
    earlyBytes_ = workerBytes_;
    lock.unlock();
    std::optional<TileResult> r;
    std::string lost;
    try {
      if (!status_.cancel().Requested()) r = MakeResult(t, early_->command, early_->ls, early_->noDataValue);
    } catch (...) {
      // Its areas are untouched: the output makes it again and tells what went wrong.
    }
    if (r) {
      for (std::size_t i = 0; i < r->values.size(); ++i)
        if (r->noData[i]) r->values[i] = std::numeric_limits<float>::quiet_NaN();
      try {
        scratch_->Write(SlotOffset(t), r->values);
      } catch (const std::exception& e) {
        lost = e.what();  // its areas may be gone: the run fails
      }
    }
    lock.lock();
    earlyBytes_ = 0;
    finalChanged_.notify_all();
    if (!r || !lost.empty()) {
      earlyFailure_ = lost;
      stopEarly_ = true;
      break;
    }
    tiles_.at(t).made = true;
    ++madeEarly_;
  }
}

void Run::StopEarlyResults() {
  if (!earlyThread_) return;
  {
    std::unique_lock<std::mutex> lock(finalMutex_);
    if (everyResultEarly_) finalChanged_.wait(lock, [&] { return stopEarly_ || (final_.empty() && earlyBytes_ == 0); });
    stopEarly_ = true;
  }
  finalChanged_.notify_all();
  try {
    earlyThread_->Join();
  } catch (...) {
  }
  earlyThread_.reset();
}

TileResult Run::MadeResult(std::int64_t t, float noDataValue) {
  const Window w = L_.Of(t);
  TileResult r{w, std::vector<float>(w.size()), std::vector<std::uint8_t>(w.size())};
  scratch_->Read(SlotOffset(t), r.values);
  for (std::size_t i = 0; i < r.values.size(); ++i) {
    if (!std::isnan(r.values[i])) continue;
    r.values[i] = noDataValue;
    r.noData[i] = 1;
  }
  return r;
}

TileResult Run::MakeResult(std::int64_t t, RunCommand command, const LsChoice& ls,
                                                 float noDataValue) {
  TileData data = ReadTile(in_, L_.Of(t));
  ProjectState& s = data.s;
  const std::ptrdiff_t stride = s.Dem.stride();
  std::vector<float> area(static_cast<std::size_t>(s.Rows) * static_cast<std::size_t>(s.Cols));
  scratch_->Read(SlotOffset(t), area);
  Rraster areaGrid;
  areaGrid.Resize(s.Rows, s.Cols);
  std::size_t i = 0;
  for (std::int32_t r = 1; r <= s.Rows; ++r)
    for (std::int32_t c = 1; c <= s.Cols; ++c) areaGrid[r][c] = area[i++];
  // Amounts that reached cells after they were routed, added in the order of their givers.
  std::vector<EdgeTransfer> late = tiles_.at(t).late;
  std::sort(late.begin(), late.end(), [](const EdgeTransfer& a, const EdgeTransfer& b) {
    if (a.receiver != b.receiver) return a.receiver < b.receiver;
    return GiverBefore(a, b);
  });
  for (const EdgeTransfer& e : late) {
    routing::Accumulate(areaGrid[e.receiver / L_.cols - data.w.row + 1][e.receiver % L_.cols - data.w.col + 1],
                        e.amount);
  }
  if (setup_.pit) {
    std::vector<std::int64_t> ids(s.Dem.size(), -1);
    setup_.pits->Label(ViewOf(data, L_.rows, L_.cols, t), ids.data());
    for (std::int32_t r = 1; r <= s.Rows; ++r) {
      for (std::int32_t c = 1; c <= s.Cols; ++c) {
        const std::int64_t id = ids[static_cast<std::size_t>(r * stride + c)];
        if (id < 0) continue;
        areaGrid[r][c] = AverageOf(id);
      }
    }
  }
  Rraster lsGrid;
  const Rraster* result = &areaGrid;
  if (command == RunCommand::LS) {
    lsGrid.Resize(s.Rows, s.Cols);
    NullStatusSink quiet;
    CalcLS(s, ls, areaGrid, lsGrid, quiet);
    result = &lsGrid;
  }
  std::vector<float> values(area.size());
  std::vector<std::uint8_t> noDataCells(area.size());
  i = 0;
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    for (std::int32_t c = 1; c <= s.Cols; ++c, ++i) {
      const bool noData = data.state[static_cast<std::size_t>(r * stride + c)] == kCellNoData;
      const float v = (*result)[r][c];
      if (!noData) CheckFiniteResult(v, data.w.row + r, data.w.col + c, "the output");
      values[i] = noData ? noDataValue : v;
      noDataCells[i] = noData ? 1 : 0;
    }
  }
  return {data.w, std::move(values), std::move(noDataCells)};
}

}  // namespace hilvan::tiled
