#pragma once
// The cell loop of every routing pass: cells from the highest to the lowest, with what a step
// needs of a cell that depends only on read-only inputs worked out ahead on the other core, in
// blocks handed over through a ring, and the lines the step will touch requested a few cells
// ahead. None of this changes a result: records are filled by the same expressions on either
// path and routed in the same order.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "raster/cores.h"
#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/routing_context.h"
#include "terrain/row_blocks.h"

namespace hilvan::routing {

inline constexpr std::int64_t kLookAhead = 12;
// The preparing thread reads three scattered values per cell (parcel, slope, aspect) and would
// otherwise wait on each in turn.
inline constexpr std::int64_t kPrepareAhead = 24;
// Tables indexed by those values are requested once the values have arrived.
inline constexpr std::int64_t kLookupAhead = 8;

inline constexpr std::int64_t kBlock = 4096;           // cells handed over at a time
inline constexpr std::int64_t kBlocksInFlight = 8;     // blocks prepared ahead at most
// Fewer cells than this are prepared in line; a variable so that tests can compare both paths.
inline std::atomic<std::int64_t> pipelineFrom{1 << 16};

// Fills the records of the order, k = n down to 1, in blocks on a second thread. `Fill` provides
// operator()(cell, Record&), which must only read inputs that the routing does not change,
// Prefetch(cell), which requests what it will read of a cell coming later, and
// PrefetchLookups(cell), which requests the table entries those values select, a few cells later.
// When the routing thread is given a fill of its own, it fills the block it needs itself rather
// than wait while the second thread has not started it, so the filling work is shared by both.
template <typename Record, typename Fill>
class Pipeline {
 public:
  Pipeline(const Context& ctx, const CellOrder& order, std::int64_t n, Fill& fill, Fill* routingFill)
      : ctx_(ctx), rows_(order.row.data()), cols_(order.col.data()), n_(n), blocks_((n + kBlock - 1) / kBlock),
        fill_(fill), routingFill_(routingFill), ring_(static_cast<std::size_t>(kBlock * kBlocksInFlight)) {
    // The fills do not throw; should one, the program ends rather than leave the routing thread
    // waiting for a block that never comes.
    producer_.emplace([this]() noexcept { Produce(); });
  }
  ~Pipeline() {
    // Also on the way out of an exception: release the producer and wait for it.
    stop_.store(true);
    consumed_.store(std::numeric_limits<std::int64_t>::max());
    consumed_.notify_all();
    producer_.reset();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The entry of k; entries are taken in the order k = n, n - 1, ..., 1.
  const Record& Take(std::int64_t k) {
    const std::int64_t e = n_ - k;
    if (e % kBlock == 0) {
      const std::int64_t block = e / kBlock;
      if (block > 0) {
        consumed_.store(block);
        consumed_.notify_one();
      }
      // While the block is not ready, fill the next unclaimed one (the block itself when the
      // other thread has not reached it), so that the cores share the filling.
      std::atomic<std::int64_t>& done = done_[Slot(block)];
      for (std::int64_t have = done.load(); have != block + 1; have = done.load()) {
        std::int64_t free = next_.load();
        if (routingFill_ && free < blocks_ && free - block < kBlocksInFlight &&
            next_.compare_exchange_strong(free, free + 1)) {
          FillBlock(free, *routingFill_);
        } else {
          done.wait(have);
        }
      }
    }
    return ring_[Entry(e)];
  }

  // The entry of k when it is ready already, else nullptr; k must not be taken yet, nor more than
  // a block beyond the one taken last.
  const Record* Peek(std::int64_t k) const {
    const std::int64_t e = n_ - k;
    const std::int64_t block = e / kBlock;
    return done_[Slot(block)].load(std::memory_order_acquire) == block + 1 ? &ring_[Entry(e)] : nullptr;
  }

 private:
  static std::size_t Slot(std::int64_t block) { return static_cast<std::size_t>(block % kBlocksInFlight); }
  static std::size_t Entry(std::int64_t e) { return static_cast<std::size_t>(e % (kBlock * kBlocksInFlight)); }

  void FillBlock(std::int64_t b, Fill& fill) {
    const std::int64_t first = b * kBlock;
    const std::int64_t last = std::min(n_, first + kBlock);
    for (std::int64_t e = first; e < last; ++e) {
      const std::int64_t k = n_ - e;
      if (k > kPrepareAhead) fill.Prefetch(ctx_.Index(rows_[k - kPrepareAhead], cols_[k - kPrepareAhead]));
      if (k > kLookupAhead) fill.PrefetchLookups(ctx_.Index(rows_[k - kLookupAhead], cols_[k - kLookupAhead]));
      fill(ctx_.Index(rows_[k], cols_[k]), ring_[Entry(e)]);
    }
    done_[Slot(b)].store(b + 1, std::memory_order_release);
    done_[Slot(b)].notify_one();
  }

  void Produce() {
    for (std::int64_t b = next_.load(); b < blocks_ && !stop_.load(); b = next_.load()) {
      // Blocks before the one being taken are free again; the ring holds kBlocksInFlight of them.
      for (std::int64_t taken = consumed_.load(); b - taken >= kBlocksInFlight; taken = consumed_.load()) {
        consumed_.wait(taken);
      }
      if (stop_.load()) return;
      if (next_.compare_exchange_strong(b, b + 1)) FillBlock(b, fill_);
    }
  }

  const Context& ctx_;
  const std::int16_t* rows_;
  const std::int16_t* cols_;
  std::int64_t n_;
  std::int64_t blocks_;
  Fill& fill_;
  Fill* routingFill_;
  std::vector<Record> ring_;
  std::array<std::atomic<std::int64_t>, kBlocksInFlight> done_{};  // per slot: 1 + the block it holds
  std::atomic<std::int64_t> next_{0};                               // first block nobody has claimed
  std::atomic<std::int64_t> consumed_{0};
  std::atomic<bool> stop_{false};
  std::optional<detail::Worker> producer_;
};

// Visits the cells from the highest to the lowest: `makeFill()` gives the fills that work out a
// record per cell (on both cores when there are two and the grid is large), `route(record)` does
// the dependent part, and `ahead(record)` may request what route will touch of a record a few
// cells ahead. Without Shared only the second thread fills (its fill shares state with others).
template <typename Record, bool Shared = true, typename MakeFill, typename Route, typename Ahead>
void RunInOrder(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status, MakeFill&& makeFill,
                Route&& route, Ahead&& ahead) {
  using Fill = decltype(makeFill());
  const UpslopeProgress progress(n);
  const std::int16_t* rows = order.row.data();
  const std::int16_t* cols = order.col.data();
  const bool pipeline = n >= pipelineFrom.load() && Cores() > 1;
  Fill fill = makeFill();
  std::optional<Fill> helperFill;
  std::optional<Pipeline<Record, Fill>> pipe;
  if (pipeline) {
    helperFill.emplace(makeFill());
    pipe.emplace(ctx, order, n, *helperFill, Shared ? &fill : nullptr);
  }
  Record local;
  std::int64_t k = n;
  while (k >= 1) {
    UpslopeProgress::Show(status, progress.Percent(k));
    const std::int64_t stop = progress.LastWithSamePercent(k);
    for (; k >= stop; --k) {
      if (pipeline) {
        if (k > kLookAhead) {
          if (const Record* next = pipe->Peek(k - kLookAhead)) ahead(*next);
        }
        route(pipe->Take(k));
      } else {
        fill(ctx.Index(rows[k], cols[k]), local);
        route(local);
      }
    }
  }
}


}  // namespace hilvan::routing
