#include "terrain/tiled_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raster/cores.h"
#include "raster/error.h"
#include "raster/input_checks.h"
#include "raster/writers.h"
#include "terrain/fill.h"
#include "terrain/scratch_file.h"
#include "terrain/tiled/budget.h"
#include "terrain/tiled/layout.h"

namespace hilvan::tiled {

namespace {

using namespace fill_detail;

constexpr float kUnreached = std::numeric_limits<float>::infinity();
// A held tile: filled elevations, cell kinds and elevations.
constexpr std::uint64_t kHeldBytesPerCell = 4 + 1 + 4;

// The filled elevations of every tile's outer cells: the first row, the last row, the first column,
// the last column (corners twice); +infinity while unknown.
class Edges {
 public:
  explicit Edges(const Layout& L) : L_(L), values_(static_cast<std::size_t>(L.Count())) {
    for (std::int64_t t = 0; t < L.Count(); ++t) {
      const Window w = L.Of(t);
      values_[static_cast<std::size_t>(t)].assign(2 * static_cast<std::size_t>(w.rows + w.cols), kUnreached);
    }
  }
  std::vector<float>& Of(std::int64_t t) { return values_[static_cast<std::size_t>(t)]; }
  // The value of a cell on the edge of its tile.
  float At(std::int64_t r, std::int64_t c) const {
    const std::int64_t t = L_.TileOf(r * L_.cols + c);
    const Window w = L_.Of(t);
    const std::vector<float>& e = values_[static_cast<std::size_t>(t)];
    const auto lr = static_cast<std::size_t>(r - w.row), lc = static_cast<std::size_t>(c - w.col);
    const auto rows = static_cast<std::size_t>(w.rows), cols = static_cast<std::size_t>(w.cols);
    if (lr == 0) return e[lc];
    if (lr == rows - 1) return e[cols + lc];
    if (lc == 0) return e[2 * cols + lr];
    return e[2 * cols + rows + lr];
  }

 private:
  const Layout& L_;
  std::vector<std::vector<float>> values_;
};

// One worker's arrays: the tile with a ring of one cell, as fill_detail::FloodWindow takes it.
struct Flood {
  std::vector<float> z;
  std::vector<std::uint8_t> noData;
  std::vector<float> f;
  std::vector<std::uint8_t> kind;
  std::vector<float> held;  // the elevations in the layout of f, while the tile is held between floods
};

// Reads tile t and its ring; ring cells of neighbouring tiles are left to SetRing.
void ReadTile(InputRasters& in, const Layout& L, std::int64_t t, Flood& w) {
  const Window tile = L.Of(t);
  const std::int64_t r0 = std::max<std::int64_t>(0, tile.row - 1), c0 = std::max<std::int64_t>(0, tile.col - 1);
  const std::int64_t r1 = std::min<std::int64_t>(L.rows, tile.row + tile.rows + 1);
  const std::int64_t c1 = std::min<std::int64_t>(L.cols, tile.col + tile.cols + 1);
  const Window read{r0, c0, static_cast<std::int32_t>(r1 - r0), static_cast<std::int32_t>(c1 - c0)};
  w.z.resize(read.size());
  w.noData.resize(read.size());
  in.ReadDem(read, w.z.data(), w.noData.data());

  const std::size_t stride = static_cast<std::size_t>(tile.cols) + 2;
  const std::size_t height = static_cast<std::size_t>(tile.rows) + 2;
  w.f.assign(stride * height, 0.0f);
  w.kind.assign(stride * height, kOutside);
  for (std::size_t pr = 0; pr < height; ++pr) {
    const std::int64_t gr = tile.row + static_cast<std::int64_t>(pr) - 1;
    if (gr < r0 || gr >= r1) continue;
    for (std::size_t pc = 0; pc < stride; ++pc) {
      const std::int64_t gc = tile.col + static_cast<std::int64_t>(pc) - 1;
      if (gc < c0 || gc >= c1) continue;
      const std::size_t i = static_cast<std::size_t>((gr - r0) * read.cols + (gc - c0));
      const std::size_t p = pr * stride + pc;
      const bool ring = pr == 0 || pr == height - 1 || pc == 0 || pc == stride - 1;
      if (w.noData[i] != 0 || std::isnan(w.z[i])) {
        w.kind[p] = kNoData;
      } else if (!ring) {
        w.kind[p] = kOpen;
        w.f[p] = w.z[i];
      } else {
        w.kind[p] = kUnknown;  // SetRing tells what is known of it
      }
    }
  }
}

// Calls visit(global row, global column, index) for every ring cell of the tile that lies in a
// neighbouring tile and holds data.
template <typename Visit>
void ForEachDataRingCell(const Window& tile, const Flood& w, Visit visit) {
  const std::size_t stride = static_cast<std::size_t>(tile.cols) + 2;
  const std::size_t height = static_cast<std::size_t>(tile.rows) + 2;
  for (std::size_t pr = 0; pr < height; ++pr) {
    const bool ringRow = pr == 0 || pr == height - 1;
    for (std::size_t pc = 0; pc < stride; pc += (ringRow || pc == stride - 1) ? 1 : stride - 1) {
      const std::size_t p = pr * stride + pc;
      if (w.kind[p] == kNoData || w.kind[p] == kOutside) continue;
      visit(tile.row + static_cast<std::int64_t>(pr) - 1, tile.col + static_cast<std::int64_t>(pc) - 1, p);
    }
  }
}

// The filled elevations known so far of the ring cells that lie in neighbouring tiles.
void SetRing(const Layout& L, std::int64_t t, const Edges& edges, Flood& w) {
  ForEachDataRingCell(L.Of(t), w, [&](std::int64_t r, std::int64_t c, std::size_t p) {
    const float v = edges.At(r, c);
    w.kind[p] = v == kUnreached ? kUnknown : kSource;
    w.f[p] = v;
  });
}

// The ring cells of a held tile whose filled elevations came down since its last flood.
void LoweredRing(const Layout& L, std::int64_t t, const Edges& edges, const Flood& w, std::vector<RingValue>& lowered) {
  lowered.clear();
  ForEachDataRingCell(L.Of(t), w, [&](std::int64_t r, std::int64_t c, std::size_t p) {
    const float v = edges.At(r, c);
    const float was = w.kind[p] == kUnknown ? kUnreached : w.f[p];
    if (v < was) lowered.push_back({static_cast<std::uint32_t>(p), v});
  });
}

// Floods tile t: from scratch, or, when it is held, from the ring cells that came down since.
// The edges are read under `lock`, which is held on entry and on return.
void FloodTile(InputRasters& in, const Layout& L, std::int64_t t, const Edges& edges, Flood& w, bool hold,
               std::unique_lock<std::mutex>& lock, const CancelFlag& cancel) {
  const Window tile = L.Of(t);
  if (hold && !w.held.empty()) {
    std::vector<RingValue> lowered;
    LoweredRing(L, t, edges, w, lowered);
    lock.unlock();
    UpdateWindow(tile.rows, tile.cols, w.f.data(), w.kind.data(), w.held.data(), lowered, cancel);
    lock.lock();
    return;
  }
  lock.unlock();
  ReadTile(in, L, t, w);
  if (hold) {
    w.held = w.f;
    std::vector<float>().swap(w.z);
    std::vector<std::uint8_t>().swap(w.noData);
  }
  lock.lock();
  SetRing(L, t, edges, w);
  lock.unlock();
  FloodWindow(tile.rows, tile.cols, w.f.data(), w.kind.data(), cancel);
  lock.lock();
}

// The tile's outer cells after a flood, in the order Edges keeps them.
void EdgeOf(const Window& tile, const Flood& w, std::vector<float>& edge) {
  const std::size_t stride = static_cast<std::size_t>(tile.cols) + 2;
  const auto value = [&](std::size_t pr, std::size_t pc) {
    const std::size_t p = pr * stride + pc;
    return w.kind[p] == kReached ? w.f[p] : kUnreached;
  };
  edge.clear();
  for (std::int32_t c = 1; c <= tile.cols; ++c) edge.push_back(value(1, static_cast<std::size_t>(c)));
  for (std::int32_t c = 1; c <= tile.cols; ++c) edge.push_back(value(static_cast<std::size_t>(tile.rows), static_cast<std::size_t>(c)));
  for (std::int32_t r = 1; r <= tile.rows; ++r) edge.push_back(value(static_cast<std::size_t>(r), 1));
  for (std::int32_t r = 1; r <= tile.rows; ++r) edge.push_back(value(static_cast<std::size_t>(r), static_cast<std::size_t>(tile.cols)));
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

void PutBytes(std::vector<std::byte>& out, const void* p, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}

// Messages between processes: a sequence of (tile, count, count floats).
void PutTile(std::vector<std::byte>& out, std::int64_t t, const std::vector<float>& values) {
  const auto n = static_cast<std::uint64_t>(values.size());
  PutBytes(out, &t, sizeof t);
  PutBytes(out, &n, sizeof n);
  PutBytes(out, values.data(), values.size() * sizeof(float));
}

template <typename Take>
void ForEachTile(const std::vector<std::byte>& in, Take take) {
  std::size_t at = 0;
  std::vector<float> values;
  while (at < in.size()) {
    std::int64_t t = 0;
    std::uint64_t n = 0;
    if (in.size() - at < sizeof t + sizeof n) throw Error("A message between processes is cut short");
    std::memcpy(&t, in.data() + at, sizeof t);
    std::memcpy(&n, in.data() + at + sizeof t, sizeof n);
    at += sizeof t + sizeof n;
    if (n > (in.size() - at) / sizeof(float)) throw Error("A message between processes is cut short");
    values.resize(static_cast<std::size_t>(n));
    std::memcpy(values.data(), in.data() + at, values.size() * sizeof(float));
    at += values.size() * sizeof(float);
    take(t, values);
  }
}

// Runs work(worker, item) for the items on `workers` threads; the first failure is rethrown.
template <typename Work>
void OnThreads(std::int32_t workers, std::size_t items, Work work) {
  std::mutex m;
  std::size_t next = 0;
  std::exception_ptr failure;
  const auto loop = [&](std::int32_t worker) {
    for (;;) {
      std::size_t item = 0;
      {
        std::lock_guard<std::mutex> lock(m);
        if (failure || next >= items) return;
        item = next++;
      }
      try {
        work(worker, item);
      } catch (...) {
        std::lock_guard<std::mutex> lock(m);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::int32_t k = 1; k < workers; ++k) threads.emplace_back(loop, k);
  loop(0);
  for (std::thread& th : threads) th.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::uint64_t FillTileBytes(std::int32_t tileSize) {
  const std::uint64_t side = static_cast<std::uint64_t>(tileSize) + 2;
  // Elevations and flags as read, filled elevations, cell kinds, a flood's queue at its fullest, the result.
  return side * side * (4 + 1 + 4 + 1 + 8 + 4);
}

std::int32_t FillTileSizeFor(std::uint64_t memoryBytes, std::int32_t workers) {
  for (std::int32_t size = 4096; size >= 256; size -= 256) {
    if (FillTileBytes(size) * static_cast<std::uint64_t>(std::max(1, workers)) <= memoryBytes) return size;
  }
  return 0;
}

void FillTiled(InputRasters& in, OutputRaster* out, const FillOptions& options, Exchange& exchange,
               StatusSink& status) {
  const std::int64_t rows = in.Rows(), cols = in.Cols();
  if (rows < 1 || cols < 1) throw Error("The DEM has no cells");
  tiled::ShareFreedMemoryAmongThreads();
  const std::int32_t workers =
      options.threads > 0 ? options.threads : static_cast<std::int32_t>(Cores());
  std::int32_t size = options.tileSize;
  const std::uint64_t budget =
      options.memoryBytes > 0 ? options.memoryBytes : AvailableBytes().value_or(std::uint64_t{4} << 30);
  std::string refused;
  if (size <= 0) {
    size = FillTileSizeFor(budget, workers);
    if (size == 0) {
      refused = "Filling tile by tile needs at least " +
                ByteSizeText(FillTileBytes(256) * static_cast<std::uint64_t>(workers)) + " of memory" +
                (exchange.Size() > 1 ? " a process" : "");
    }
  }
  size = AgreedTileSize(exchange, size, refused);
  const Layout L(rows, cols, size);
  Edges edges(L);
  const int rank = exchange.Rank(), processes = exchange.Size();
  std::vector<std::int64_t> owned;
  for (std::int64_t t = rank; t < L.Count(); t += processes) owned.push_back(t);
  std::vector<Flood> scratch(static_cast<std::size_t>(workers));
  // Tiles stay in memory between their floods when all of this process's fit the budget beside the
  // floods under way: a flood then starts from what came down, and the last floods are not needed.
  std::uint64_t heldBytes = 0;
  for (const std::int64_t t : owned) {
    const Window w = L.Of(t);
    heldBytes += (static_cast<std::uint64_t>(w.rows) + 2) * (static_cast<std::uint64_t>(w.cols) + 2) * kHeldBytesPerCell;
  }
  const bool hold = heldBytes + FillTileBytes(size) * static_cast<std::uint64_t>(workers) <= budget;
  std::vector<Flood> held(hold ? static_cast<std::size_t>(L.Count()) : 0);
  std::int64_t floods = 0;
  std::int32_t rounds = 0;
  status.Report({Stage::PleaseWait});

  // Rounds: each process floods its tiles until none of them changes, taking the edges of other
  // processes' tiles as they were at the start of the round; then all exchange the edges that changed.
  std::vector<std::uint8_t> dirty(static_cast<std::size_t>(L.Count()), 1);
  for (;;) {
    ++rounds;
    std::string failure;
    std::vector<std::byte> changed;
    try {
      std::mutex m;
      std::deque<std::int64_t> queue;
      std::vector<std::uint8_t> queued(static_cast<std::size_t>(L.Count()), 0);
      std::vector<std::uint8_t> sent(static_cast<std::size_t>(L.Count()), 0);
      for (const std::int64_t t : owned) {
        if (!dirty[static_cast<std::size_t>(t)]) continue;
        queue.push_back(t);
        queued[static_cast<std::size_t>(t)] = 1;
      }
      std::int32_t busy = 0;
      std::condition_variable wake;
      // A tile is flooded by one worker at a time: one that must flood again while it runs is queued
      // again when it is done.
      std::vector<std::uint8_t> running(static_cast<std::size_t>(L.Count()), 0);
      std::vector<std::uint8_t> again(static_cast<std::size_t>(L.Count()), 0);
      const auto enqueue = [&](std::int64_t n) {
        const auto i = static_cast<std::size_t>(n);
        if (running[i]) {
          again[i] = 1;
        } else if (!queued[i]) {
          queued[i] = 1;
          queue.push_back(n);
        }
      };
      const auto worker = [&](std::int32_t k) {
        std::vector<float> edge;
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
          wake.wait(lock, [&] { return !queue.empty() || busy == 0; });
          if (queue.empty()) return;
          const std::int64_t t = queue.front();
          const auto ti = static_cast<std::size_t>(t);
          queue.pop_front();
          queued[ti] = 0;
          running[ti] = 1;
          ++busy;
          Flood& w = hold ? held[ti] : scratch[static_cast<std::size_t>(k)];
          FloodTile(in, L, t, edges, w, hold, lock, status.cancel());
          lock.unlock();
          EdgeOf(L.Of(t), w, edge);
          lock.lock();
          --busy;
          ++floods;
          running[ti] = 0;
          if (again[ti]) {
            again[ti] = 0;
            enqueue(t);
          }
          if (!SameBits(edge, edges.Of(t))) {
            edges.Of(t).swap(edge);
            sent[ti] = 1;
            // The tiles around it flood again with what came down; other processes' tiles next round.
            for (const std::int64_t n : L.Around(t))
              if (n % processes == rank) enqueue(n);
          }
          wake.notify_all();
        }
      };
      std::exception_ptr thrown;
      std::vector<std::thread> threads;
      const auto guarded = [&](std::int32_t k) {
        try {
          worker(k);
        } catch (...) {
          std::lock_guard<std::mutex> lock(m);
          if (!thrown) thrown = std::current_exception();
          queue.clear();
          --busy;
          wake.notify_all();
        }
      };
      for (std::int32_t k = 1; k < workers; ++k) threads.emplace_back(guarded, k);
      guarded(0);
      for (std::thread& th : threads) th.join();
      if (thrown) std::rethrow_exception(thrown);
      for (const std::int64_t t : owned)
        if (sent[static_cast<std::size_t>(t)]) PutTile(changed, t, edges.Of(t));
    } catch (const Error& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    exchange.Agree(failure);
    std::fill(dirty.begin(), dirty.end(), 0);
    bool any = false;
    std::vector<std::vector<std::byte>> outgoing(static_cast<std::size_t>(processes), changed);
    const auto incoming = exchange.AllToAll(std::move(outgoing));
    for (int p = 0; p < processes; ++p) {
      if (!incoming[static_cast<std::size_t>(p)].empty()) any = true;
      if (p == rank) continue;
      ForEachTile(incoming[static_cast<std::size_t>(p)], [&](std::int64_t t, const std::vector<float>& values) {
        if (t < 0 || t >= L.Count() || values.size() != edges.Of(t).size())
          throw Error("A message between processes names no tile of this grid");
        edges.Of(t) = values;
        for (const std::int64_t n : L.Around(t)) dirty[static_cast<std::size_t>(n)] = 1;
      });
    }
    if (!any || processes == 1) break;
  }

  // The last floods, with every edge final; process 0 writes what all of them give.
  const float noDataValue = NoDataCells::SingleOf(in.Georef().NoData);
  const std::int64_t steps = (L.Count() / processes + 1 + workers - 1) / workers;
  std::mutex writeLock;
  std::int64_t written = 0;
  for (std::int64_t step = 0; step < steps; ++step) {
    std::string failure;
    std::vector<std::vector<float>> results(static_cast<std::size_t>(workers));
    const std::size_t first = static_cast<std::size_t>(step * workers);
    const std::size_t count = first < owned.size() ? std::min<std::size_t>(workers, owned.size() - first) : 0;
    try {
      status.cancel().ThrowIfRequested();
      OnThreads(workers, count, [&](std::int32_t, std::size_t item) {
        const std::int64_t t = owned[first + item];
        const Window tile = L.Of(t);
        Flood& w = hold ? held[static_cast<std::size_t>(t)] : scratch[static_cast<std::size_t>(item)];
        if (!hold) {
          std::mutex unshared;
          std::unique_lock<std::mutex> lock(unshared);
          FloodTile(in, L, t, edges, w, false, lock, status.cancel());
        }
        std::vector<float>& values = results[item];
        values.resize(tile.size());
        const std::size_t stride = static_cast<std::size_t>(tile.cols) + 2;
        for (std::size_t r = 0; r < static_cast<std::size_t>(tile.rows); ++r) {
          for (std::size_t c = 0; c < static_cast<std::size_t>(tile.cols); ++c) {
            const std::size_t p = (r + 1) * stride + c + 1;
            values[r * static_cast<std::size_t>(tile.cols) + c] = w.kind[p] == kNoData ? noDataValue : w.f[p];
          }
        }
        if (hold) w = Flood();  // written: its memory is not needed any more
      });
    } catch (const Error& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    exchange.Agree(failure);
    std::vector<std::vector<std::byte>> outgoing(static_cast<std::size_t>(processes));
    for (std::size_t item = 0; item < count; ++item) PutTile(outgoing[0], owned[first + item], results[item]);
    results.clear();
    if (options.toEveryProcess)
      for (int p = 1; p < processes; ++p) outgoing[static_cast<std::size_t>(p)] = outgoing[0];
    const auto incoming = exchange.AllToAll(std::move(outgoing));
    if (!hold) floods += static_cast<std::int64_t>(count);
    failure.clear();
    if (rank == 0 || options.toEveryProcess) {
      try {
        for (const auto& bytes : incoming) {
          ForEachTile(bytes, [&](std::int64_t t, const std::vector<float>& values) {
            const Window tile = L.Of(t);
            if (values.size() != tile.size()) throw Error("A message between processes names no tile of this grid");
            std::lock_guard<std::mutex> lock(writeLock);
            out->Write(tile, values.data());
            ++written;
          });
        }
        // Filling the inputs of a run is not the writing of its output.
        if (rank == 0 && !options.toEveryProcess)
          status.Report({Stage::WritingOutput, static_cast<std::int32_t>(100 * written / L.Count())});
      } catch (const Error& e) {
        failure = e.what();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    exchange.Agree(failure);
  }

  // Collective, so every process takes part whether or not it wants the figures.
  std::vector<std::byte> mine;
  PutBytes(mine, &floods, sizeof floods);
  std::int64_t total = 0;
  for (const auto& bytes : exchange.AllToAll(std::vector<std::vector<std::byte>>(static_cast<std::size_t>(processes), mine))) {
    std::int64_t n = 0;
    if (bytes.size() == sizeof n) std::memcpy(&n, bytes.data(), sizeof n);
    total += n;
  }
  if (options.report != nullptr) *options.report = FillReport{size, L.Count(), total, rounds};
}

namespace {

// The filled DEM into the scratch file, row by row at its place.
class ScratchOutput final : public OutputRaster {
 public:
  ScratchOutput(Scratch& file, std::int64_t cols) : file_(file), cols_(cols) {}
  void Write(const Window& w, const float* values) override {
    for (std::int32_t r = 0; r < w.rows; ++r) {
      const auto at = static_cast<std::uint64_t>((w.row + r) * cols_ + w.col) * sizeof(float);
      file_.Write(at, values + static_cast<std::size_t>(r) * static_cast<std::size_t>(w.cols), static_cast<std::size_t>(w.cols));
    }
  }
  void Commit() override {}

 private:
  Scratch& file_;
  std::int64_t cols_;
};

}  // namespace

FilledInputs::FilledInputs(InputRasters& in, const std::filesystem::path& scratchFolder, FillOptions options,
                           Exchange& exchange, StatusSink& status)
    : in_(in) {
  std::string failure;
  try {
    filled_ = std::make_unique<Scratch>(scratchFolder, static_cast<std::uint64_t>(in.Rows()) *
                                                          static_cast<std::uint64_t>(in.Cols()) * sizeof(float));
  } catch (const Error& e) {
    failure = e.what();
  }
  exchange.Agree(failure);
  ScratchOutput out(*filled_, in.Cols());
  options.toEveryProcess = true;
  FillTiled(in, &out, options, exchange, status);
}

FilledInputs::~FilledInputs() = default;

void FilledInputs::ReadDem(const Window& w, float* z, std::uint8_t* noData) {
  in_.ReadDem(w, z, noData);
  std::vector<float> row(static_cast<std::size_t>(w.cols));
  for (std::int32_t r = 0; r < w.rows; ++r) {
    filled_->Read(static_cast<std::uint64_t>((w.row + r) * in_.Cols() + w.col) * sizeof(float), row);
    const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(w.cols);
    // Cells without data keep what the inputs read there.
    for (std::size_t c = 0; c < row.size(); ++c)
      if (noData[at + c] == 0) z[at + c] = row[c];
  }
}

}  // namespace hilvan::tiled
