#pragma once
// The per-cell context shared by the three routing methods and the cell loop they all run.
// Private to the routing sources.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/float_memo.h"
#include "terrain/model_options.h"
#include "terrain/pit_correction.h"

namespace hilvan::routing {

// Everything the routing thread reads and writes of one cell, side by side: the cells come in
// elevation order, scattered over the grid, so each neighbourhood read costs a few cache lines
// instead of one per grid.
struct RoutedCell {
  float z;                  // elevation, border ring holding copies of the edge
  float area;               // the UpslopeArea being filled
  std::int16_t parcel;      // border ring 0
  std::int16_t processed;   // kept only where the method needs flags (see Context::ordered)
};
static_assert(sizeof(RoutedCell) == 12);

struct Context {
  RoutedCell* cells = nullptr;           // the grid block of the pass, border ring included
  const std::int16_t* parcel = nullptr;  // the parcel grid itself, read by the preparing thread
  const float* slope = nullptr;
  const float* aspect = nullptr;
  std::ptrdiff_t stride = 0;
  // Flat offsets of the eight neighbours: NW, N, NE, W, E, SW, S, SE. Ties go to the first.
  std::array<std::ptrdiff_t, 8> neighbour{};
  double res = 0.0;
  double cellArea = 0.0;      // res * res
  double halfCellArea = 0.0;  // res * res / 2
  double connectivity = 0.0;  // percentage of an amount that passes a parcel border
  // The order is a true ascending sort (the DEM holds no NaN). Then every neighbour strictly
  // lower than the cell being routed comes earlier in the order and is certainly unprocessed,
  // so its flag need not be read; methods that read flags only for such neighbours keep none.
  bool ordered = false;

  // Set only for the pit-corrected routing.
  const std::int32_t* pit = nullptr;
  PitRecord* pits = nullptr;

  std::ptrdiff_t Index(std::int32_t row, std::int32_t col) const {
    return static_cast<std::ptrdiff_t>(row) * stride + col;
  }
};

inline void AddTo(const Context& ctx, std::ptrdiff_t cell, double amount) {
  float& area = ctx.cells[cell].area;
  area = static_cast<float>(static_cast<double>(area) + amount);
}

// The part of `amount` that passes from `from` into `to`.
inline double PassingShare(const Context& ctx, std::ptrdiff_t from, std::ptrdiff_t to, double amount) {
  return ctx.cells[to].parcel == ctx.cells[from].parcel ? amount : ctx.connectivity * amount / 100.0;
}

inline void Transfer(const Context& ctx, std::ptrdiff_t from, std::ptrdiff_t to, double amount) {
  AddTo(ctx, to, PassingShare(ctx, from, to, amount));
}

inline std::ptrdiff_t OutletOf(const Context& ctx, std::int32_t pit) {
  const PitRecord& p = ctx.pits[pit];
  return ctx.Index(p.OutletRow, p.OutletCol);
}

// Where the progress text changes: the percentage of k (counting down from n) and the last k
// (smallest) that still shows it. The percentage never falls as k falls, so a binary search
// finds the end of each stretch and no cell pays for formatting or rounding.
class UpslopeProgress {
 public:
  explicit UpslopeProgress(std::int64_t n) : total_(static_cast<double>(n)) {}

  std::int64_t Percent(std::int64_t k) const {
    return static_cast<std::int64_t>(std::nearbyint((total_ - static_cast<double>(k)) / total_ * 100.0));
  }

  std::int64_t LastWithSamePercent(std::int64_t k) const {
    const std::int64_t p = Percent(k);
    std::int64_t lo = 1;  // Percent(lo) may differ
    std::int64_t hi = k;  // Percent(hi) == p
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (Percent(mid) == p) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return hi;
  }

  static void Show(StatusSink& status, std::int64_t percent) {
    char text[64] = "Calculating Upslope Area: ";
    constexpr std::size_t prefix = sizeof("Calculating Upslope Area: ") - 1;
    char* end = std::to_chars(text + prefix, text + sizeof(text), percent).ptr;
    constexpr std::string_view suffix = "% done";
    for (char ch : suffix) *end++ = ch;
    status.SetStatus(std::string_view(text, static_cast<std::size_t>(end - text)));
  }

 private:
  double total_;
};

// What a step needs of a cell that depends only on the read-only inputs: worked out ahead of the
// routing, on the other core when there is one, so that the routing thread is left with the
// dependent part. Every value is computed by the same expression on either path.
struct Prepared {
  std::ptrdiff_t cell = 0;
  bool skip = false;   // parcel value 0
  double own = 0.0;    // the cell's own area
  double f1 = 0.0;     // flux: shares of the outflow for the first and second target
  double f2 = 0.0;
  std::ptrdiff_t t1 = 0;  // flux: offsets of the targets
  std::ptrdiff_t t2 = 0;
};

// The surface area of a cell depends on its stored slope alone (see FloatMemo).
using OwnAreaMemo = detail::FloatMemo<double>;

template <bool Pit, typename Extra>
inline void Prepare(const Context& ctx, std::ptrdiff_t c, Prepared& p, Extra& extra, OwnAreaMemo& memo) {
  p.cell = c;
  p.skip = ctx.parcel[c] == 0;
  if (p.skip) return;
  if constexpr (Pit) {
    p.own = ctx.cellArea;
  } else {
    const float slope = ctx.slope[c];
    p.own = memo.Get(slope, [&](double& own) { own = ctx.cellArea / std::cos(static_cast<double>(slope)); });
  }
  extra(p);
}

// The lines a step reads around `cell`, requested while earlier cells are routed.
template <bool Pit>
inline void Prefetch(const Context& ctx, std::ptrdiff_t cell) {
  // Three cells of a row span 36 bytes: at most two lines, those of the first and the last.
  for (const std::ptrdiff_t row : {cell - ctx.stride, cell, cell + ctx.stride}) {
    __builtin_prefetch(ctx.cells + row - 1, 1);
    __builtin_prefetch(ctx.cells + row + 1, 1);
    if constexpr (Pit) __builtin_prefetch(ctx.pit + row);
  }
}

inline constexpr std::int64_t kLookAhead = 12;
// The preparing thread reads three scattered values per cell (parcel, slope, aspect) and would
// otherwise wait on each in turn.
inline constexpr std::int64_t kPrepareAhead = 24;

inline void PrefetchInputs(const Context& ctx, std::ptrdiff_t cell) {
  __builtin_prefetch(ctx.parcel + cell);
  __builtin_prefetch(ctx.slope + cell);
  __builtin_prefetch(ctx.aspect + cell);
}

inline constexpr std::int64_t kBlock = 4096;           // cells handed over at a time
inline constexpr std::int64_t kBlocksInFlight = 8;     // blocks prepared ahead at most
// Fewer cells than this are prepared in line; a variable so that tests can compare both paths.
inline std::atomic<std::int64_t> pipelineFrom{1 << 16};

// Prepares the cells of the order, k = n down to 1, in blocks on a second thread.
template <bool Pit, typename Extra>
class Preparer {
 public:
  Preparer(const Context& ctx, const CellOrder& order, std::int64_t n, Extra& extra, OwnAreaMemo& memo)
      : ctx_(ctx), rows_(order.row.data()), cols_(order.col.data()), n_(n), extra_(extra), memo_(memo),
        ring_(static_cast<std::size_t>(kBlock * kBlocksInFlight)) {
    thread_ = std::thread([this] { Produce(); });
  }
  ~Preparer() {
    // Also on the way out of an exception: release the producer and wait for it.
    stop_.store(true);
    consumed_.store(std::numeric_limits<std::int64_t>::max());
    consumed_.notify_all();
    thread_.join();
  }
  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

  // The entry of k; entries are taken in the order k = n, n - 1, ..., 1.
  const Prepared& Take(std::int64_t k) {
    const std::int64_t e = n_ - k;
    if (e % kBlock == 0) {
      const std::int64_t block = e / kBlock;
      if (block > 0) {
        consumed_.store(block);
        consumed_.notify_one();
      }
      for (std::int64_t have = produced_.load(); have <= block; have = produced_.load()) produced_.wait(have);
    }
    return ring_[static_cast<std::size_t>(e % (kBlock * kBlocksInFlight))];
  }

 private:
  void Produce() {
    const std::int64_t blocks = (n_ + kBlock - 1) / kBlock;
    for (std::int64_t b = 0; b < blocks && !stop_.load(); ++b) {
      for (std::int64_t done = consumed_.load(); b - done >= kBlocksInFlight; done = consumed_.load()) {
        consumed_.wait(done);
      }
      if (stop_.load()) return;
      const std::int64_t first = b * kBlock;
      const std::int64_t last = std::min(n_, first + kBlock);
      for (std::int64_t e = first; e < last; ++e) {
        const std::int64_t k = n_ - e;
        if (k > kPrepareAhead) {
          PrefetchInputs(ctx_, ctx_.Index(rows_[k - kPrepareAhead], cols_[k - kPrepareAhead]));
        }
        Prepare<Pit>(ctx_, ctx_.Index(rows_[k], cols_[k]), ring_[static_cast<std::size_t>(e % (kBlock * kBlocksInFlight))],
                     extra_, memo_);
      }
      produced_.store(b + 1);
      produced_.notify_one();
    }
  }

  const Context& ctx_;
  const std::int16_t* rows_;
  const std::int16_t* cols_;
  std::int64_t n_;
  Extra& extra_;
  OwnAreaMemo& memo_;
  std::vector<Prepared> ring_;
  std::atomic<std::int64_t> produced_{0};
  std::atomic<std::int64_t> consumed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Visits the cells from the highest to the lowest and routes each cell of a parcel with `step`,
// which returns false when the cell must not receive its half cell area. `extra` adds what a
// method prepares beyond the cell's own area. With Pit the own area is the plain cell size
// squared instead of the surface along the slope. Without Flags no processed flags are kept (see
// Context::ordered).
template <bool Pit, bool Flags, typename Extra, typename Step>
void RouteCells(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status, Extra&& extra,
                Step&& step) {
  const UpslopeProgress progress(n);
  const std::int16_t* rows = order.row.data();
  const std::int16_t* cols = order.col.data();
  const auto route = [&](const Prepared& p) {
    if (p.skip) return;
    const bool addHalf = step(p);
    if constexpr (Flags) ctx.cells[p.cell].processed = 1;
    if (addHalf) AddTo(ctx, p.cell, ctx.halfCellArea);
  };
  const bool pipeline = n >= pipelineFrom.load() && std::thread::hardware_concurrency() > 1;
  // Used by one thread only: the preparing one, or this one when there is none.
  OwnAreaMemo memo(n);
  std::optional<Preparer<Pit, std::remove_reference_t<Extra>>> preparer;
  if (pipeline) preparer.emplace(ctx, order, n, extra, memo);
  Prepared local;
  std::int64_t k = n;
  while (k >= 1) {
    UpslopeProgress::Show(status, progress.Percent(k));
    const std::int64_t stop = progress.LastWithSamePercent(k);
    for (; k >= stop; --k) {
      if (k > kLookAhead) Prefetch<Pit>(ctx, ctx.Index(rows[k - kLookAhead], cols[k - kLookAhead]));
      if (pipeline) {
        route(preparer->Take(k));
      } else {
        Prepare<Pit>(ctx, ctx.Index(rows[k], cols[k]), local, extra, memo);
        route(local);
      }
    }
  }
}

// Checks the limits of the cell order before any work starts.
void CheckOrderLimits(const ProjectState& s);
// Throws unless every grid of the pass has the shape of the current Rows and Cols.
void CheckShapes(const ProjectState& s, const Rraster& area);
// Everything of `s` the methods read; the caller adds the packed cells of the pass.
Context MakeContext(const ProjectState& s, std::int32_t connectivity);
// Whether `method` needs processed flags on a DEM ordered as `ctx.ordered` says.
bool NeedsFlags(RoutingMethod method, bool pit, bool ordered);
// The routing pass shared by both commands: order rebuilt, cells packed with cleared areas and
// flags, routed by `method`, areas moved into the data cells of `area`, status cleared. `pit`/`pits` are set for the pit-corrected variant.
void RouteAll(ProjectState& s, RoutingMethod method, std::int32_t connectivity, Rraster& area, StatusSink& status,
              const std::int32_t* pit, PitRecord* pits);

void RouteSteepestDescent(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status);
void RouteFluxDecomposition(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status);
void RouteMultipleFlow(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status);

}  // namespace hilvan::routing
