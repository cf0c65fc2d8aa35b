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
#include <cstdlib>
#include <memory>
#include <string>
#include <limits>
#include <numbers>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "raster/error.h"
#include "raster/huge_pages.h"
#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/float_memo.h"
#include "terrain/model_options.h"
#include "terrain/pit_correction.h"
#include "terrain/row_blocks.h"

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

// A grid of per-cell records for a pass, in a block of whole 2 MiB pages so that it can be backed
// by huge pages and handed back to the system piece by piece. Each record has an `area`.
template <typename Cell>
class PackedGrid {
 public:
  static constexpr std::size_t kPage = std::size_t{1} << 21;

  // make(i, border) gives the record of flat index i; border is true on the border ring.
  template <typename Make>
  PackedGrid(const ProjectState& s, Make&& make) : rows_(s.Rows), stride_(s.Dem.stride()) {
    const std::size_t count = s.Dem.size();
    bytes_ = (count * sizeof(Cell) + kPage - 1) / kPage * kPage;
    cells_.reset(static_cast<Cell*>(std::aligned_alloc(kPage, bytes_)));
    if (!cells_) {
      throw Error("Not enough memory for a raster of " + std::to_string(s.Rows) + " rows and " +
                  std::to_string(s.Cols) + " columns");
    }
    detail::AdviseHugePages(cells_.get(), bytes_);
    Cell* cells = cells_.get();
    const std::ptrdiff_t stride = stride_;
    const std::int32_t lastRow = s.Rows + 1;
    detail::ForRowRanges(0, lastRow, stride, [&](std::int32_t first, std::int32_t last) {
      for (std::int32_t r = first; r <= last; ++r) {
        const std::ptrdiff_t begin = r * stride;
        const bool borderRow = r == 0 || r == lastRow;
        for (std::ptrdiff_t i = begin; i < begin + stride; ++i) {
          cells[i] = make(i, borderRow || i == begin || i == begin + stride - 1);
        }
      }
    });
  }

  Cell* data() { return cells_.get(); }

  // Copies the areas into `area`, border ring included, releasing the pages already copied as it
  // goes, so that the packed block and the area grid are never both held in full.
  void MoveAreasTo(Rraster& area) {
    const Cell* cells = cells_.get();
    const auto base = reinterpret_cast<std::uintptr_t>(cells);
    std::uintptr_t released = base;
    for (std::int32_t r = 0; r <= rows_ + 1; ++r) {
      float* out = area[r];
      const Cell* in = cells + r * stride_;
      for (std::ptrdiff_t c = 0; c < stride_; ++c) out[c] = in[c].area;
      // Everything before row r is done with.
      const std::uintptr_t done = (reinterpret_cast<std::uintptr_t>(in) - base) / kPage * kPage + base;
      if (done > released) {
#if defined(__linux__)
        madvise(reinterpret_cast<void*>(released), done - released, MADV_DONTNEED);
#endif
        released = done;
      }
    }
    cells_.reset();
  }

 private:
  std::int32_t rows_;
  std::ptrdiff_t stride_;
  std::size_t bytes_ = 0;
  std::unique_ptr<Cell[], detail::FreeDeleter> cells_;
};

struct Context {
  RoutedCell* cells = nullptr;           // the grid block of the pass, border ring included
  const float* z = nullptr;              // the DEM, border ring included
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

// Flux decomposition sends a cell's outflow to the two cardinal neighbours that bracket its aspect,
// in proportion to |cos| and |sin| of the aspect. Which two follows from comparisons alone.
inline int FluxQuadrant(double a) {
  constexpr double kHalfPi = std::numbers::pi / 2.0;
  constexpr double kPi = std::numbers::pi;
  constexpr double kThreeHalfPi = 3.0 * std::numbers::pi / 2.0;
  if (0.0 <= a && a <= kHalfPi) return 0;
  if (kHalfPi < a && a < kPi) return 1;
  if (kPi <= a && a <= kThreeHalfPi) return 2;
  return 3;
}

struct FluxSplit {
  std::ptrdiff_t t1 = 0, t2 = 0;  // offsets of the first and second target
  double f1 = 0.0, f2 = 0.0;      // their shares of the outflow
};

// The split depends on the stored aspect alone, so it is kept per aspect value.
using FluxSplitMemo = detail::FloatMemo<FluxSplit>;

inline FluxSplit SplitOf(const Context& ctx, float aspect, FluxSplitMemo& memo) {
  return memo.Get(aspect, [&](FluxSplit& out) {
    const double a = aspect;
    const double cs = std::fabs(std::cos(a));
    const double sn = std::fabs(std::sin(a));
    const double fNS = cs / (sn + cs);
    const double fEW = sn / (sn + cs);
    const std::ptrdiff_t north = -ctx.stride;
    const std::ptrdiff_t south = ctx.stride;
    switch (FluxQuadrant(a)) {
      case 0:
        out = {north, 1, fNS, fEW};
        break;
      case 1:
        out = {1, south, fEW, fNS};
        break;
      case 2:
        out = {south, -1, fNS, fEW};
        break;
      default:
        out = {-1, north, fEW, fNS};
        break;
    }
  });
}

// What a flux step knows of its two targets once the outflow is split.
struct FluxTargets {
  bool processed1, processed2;  // routed already: they get nothing
  bool receives1, receives2;    // not above the cell
  bool same1, same2;            // in the cell's parcel
};

// Moves the shares f1 and f2 away from routed targets and targets above the cell, applies the
// parcel border rule and hands each delivered amount to add(target number, amount). Both shares
// are 0 afterwards when nothing was delivered.
template <typename Add>
inline void DeliverFlux(const Context& ctx, const FluxTargets& t, double& f1, double& f2, Add&& add) {
  if (t.processed1) {
    if (t.processed2) {
      f1 = 0.0;
      f2 = 0.0;
    } else {
      f2 = f2 + f1;
      f1 = 0.0;
    }
  } else if (t.processed2) {
    f1 = f1 + f2;
    f2 = 0.0;
  }
  if (!t.receives1 && !t.receives2) {
    f1 = 0.0;
    f2 = 0.0;
  } else if (!t.receives1) {
    f2 = t.same2 ? f2 + f1 : ctx.connectivity * (f1 + f2) / 100.0;
    f1 = 0.0;
    add(2, f2);
  } else if (!t.receives2) {
    f1 = t.same1 ? f1 + f2 : ctx.connectivity * (f1 + f2) / 100.0;
    f2 = 0.0;
    add(1, f1);
  } else {
    if (!t.same1) f1 = ctx.connectivity * f1 / 100.0;
    if (!t.same2) f2 = ctx.connectivity * f2 / 100.0;
    add(1, f1);
    add(2, f2);
  }
}

// Multiple flow weighs the drop per distance of each lower neighbour with a contour width.
struct MultipleFlowGeometry {
  std::array<double, 8> distance{};
  std::array<double, 8> weight{};
  explicit MultipleFlowGeometry(double res) {
    const double diagonalWeight = std::sqrt(2.0) / 4.0;
    const double diagonal = res * std::sqrt(2.0);
    distance = {diagonal, res, diagonal, res, res, diagonal, res, diagonal};
    weight = {diagonalWeight, 0.5, diagonalWeight, 0.5, 0.5, diagonalWeight, 0.5, diagonalWeight};
  }
};

// The surface area of a cell depends on its stored slope alone (see FloatMemo).
using OwnAreaMemo = detail::FloatMemo<double>;

inline double OwnAreaOf(const Context& ctx, float slope, OwnAreaMemo& memo) {
  return memo.Get(slope, [&](double& own) { own = ctx.cellArea / std::cos(static_cast<double>(slope)); });
}

template <bool Pit, typename Extra>
inline void Prepare(const Context& ctx, std::ptrdiff_t c, Prepared& p, Extra& extra, OwnAreaMemo& memo) {
  p.cell = c;
  p.skip = ctx.parcel[c] == 0;
  if (p.skip) return;
  if constexpr (Pit) {
    p.own = ctx.cellArea;
  } else {
    p.own = OwnAreaOf(ctx, ctx.slope[c], memo);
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
// Tables indexed by those values are requested once the values have arrived.
inline constexpr std::int64_t kLookupAhead = 8;

inline void PrefetchInputs(const Context& ctx, std::ptrdiff_t cell) {
  __builtin_prefetch(ctx.parcel + cell);
  __builtin_prefetch(ctx.slope + cell);
  __builtin_prefetch(ctx.aspect + cell);
}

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
    thread_ = std::thread([this] { Produce(); });
  }
  ~Pipeline() {
    // Also on the way out of an exception: release the producer and wait for it.
    stop_.store(true);
    consumed_.store(std::numeric_limits<std::int64_t>::max());
    consumed_.notify_all();
    thread_.join();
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
  std::thread thread_;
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
  const bool pipeline = n >= pipelineFrom.load() && std::thread::hardware_concurrency() > 1;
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

// The record of the methods that read the packed cells: own area and what `extra` adds.
template <bool Pit, typename Extra>
struct PackedFill {
  const Context& ctx;
  Extra& extra;
  OwnAreaMemo memo;  // used by the filling thread only
  void Prefetch(std::ptrdiff_t c) const { PrefetchInputs(ctx, c); }
  void PrefetchLookups(std::ptrdiff_t) const {}
  void operator()(std::ptrdiff_t c, Prepared& p) { Prepare<Pit>(ctx, c, p, extra, memo); }
};

// Visits the cells from the highest to the lowest and routes each cell of a parcel with `step`,
// which returns false when the cell must not receive its half cell area. `extra` adds what a
// method prepares beyond the cell's own area. With Pit the own area is the plain cell size
// squared instead of the surface along the slope. Without Flags no processed flags are kept (see
// Context::ordered).
template <bool Pit, bool Flags, typename Extra, typename Step>
void RouteCells(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status, Extra&& extra,
                Step&& step) {
  const auto makeFill = [&] { return PackedFill<Pit, std::remove_reference_t<Extra>>{ctx, extra, OwnAreaMemo(n)}; };
  const auto route = [&](const Prepared& p) {
    if (p.skip) return;
    const bool addHalf = step(p);
    if constexpr (Flags) ctx.cells[p.cell].processed = 1;
    if (addHalf) AddTo(ctx, p.cell, ctx.halfCellArea);
  };
  // `extra` may keep state of its own, so only one thread fills.
  RunInOrder<Prepared, false>(ctx, order, n, status, makeFill, route,
                              [&ctx](const Prepared& p) { Prefetch<Pit>(ctx, p.cell); });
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
// The pass on a DEM without NaN and without pit correction, on ctx.area directly (see
// planned_routing.cpp).
void RoutePlanned(const ProjectState& s, RoutingMethod method, Context& ctx, Rraster& area, StatusSink& status);

}  // namespace hilvan::routing
