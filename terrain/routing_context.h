#pragma once
// What the three routing methods share: the grids of a pass, the parcel border rule, the
// search for the lowest neighbour and the cell's own area. Each method's rule lives in its own
// file; the cell loops are in general_pass.h and planned_pass.h. Private to the routing sources.
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "raster/error.h"
#include "raster/huge_pages.h"
#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/float_memo.h"
#include "terrain/model_options.h"
#include "terrain/page_block.h"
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
  static constexpr std::size_t kPage = detail::PageBlock::kPage;

  // The bytes of the block for the grids of `s`.
  static std::size_t BytesFor(const ProjectState& s) { return (s.Dem.size() * sizeof(Cell) + kPage - 1) / kPage * kPage; }

  // make(i, border) gives the record of flat index i; border is true on the border ring. The
  // records go into `spare` when it is large enough (its pages written before cost no clearing),
  // else into a block of their own.
  template <typename Make>
  PackedGrid(const ProjectState& s, Make&& make, detail::PageBlock spare = {})
      : rows_(s.Rows), stride_(s.Dem.stride()) {
    bytes_ = BytesFor(s);
    if (spare.size() >= bytes_) {
      cells_.reset(reinterpret_cast<Cell*>(spare.Take()));
    } else {
      spare = {};
      cells_.reset(static_cast<Cell*>(std::aligned_alloc(kPage, bytes_)));
      if (!cells_) {
        throw Error("Not enough memory for a raster of " + std::to_string(s.Rows) + " rows and " +
                    std::to_string(s.Cols) + " columns");
      }
      detail::AdviseHugePages(cells_.get(), bytes_);
    }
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

// Every addition into an area reads the stored float, adds in double and stores the rounded sum.
inline void Accumulate(float& area, double amount) { area = static_cast<float>(static_cast<double>(area) + amount); }

// The part of `amount` that passes a step: all of it within a parcel, the connectivity
// percentage of it across a parcel border.
inline double Passing(const Context& ctx, bool sameParcel, double amount) {
  return sameParcel ? amount : ctx.connectivity * amount / 100.0;
}

inline void AddTo(const Context& ctx, std::ptrdiff_t cell, double amount) { Accumulate(ctx.cells[cell].area, amount); }

// The part of `amount` that passes from `from` into `to`.
inline double PassingShare(const Context& ctx, std::ptrdiff_t from, std::ptrdiff_t to, double amount) {
  return Passing(ctx, ctx.cells[to].parcel == ctx.cells[from].parcel, amount);
}

inline std::ptrdiff_t OutletOf(const Context& ctx, std::int32_t pit) {
  const PitRecord& p = ctx.pits[pit];
  return ctx.Index(p.OutletRow, p.OutletCol);
}

// A method's step on the packed cells says where the amounts of the routed cell go; the pass that
// runs it decides how they get there, through its `out` (GridTransfers in general_pass.h,
// TileTransfers in tile_pass.h):
//   out.c                    the cell being routed;
//   out.Add(to, delivered)   an amount already past the parcel border, into cell `to`;
//   out.OutletParcel(k)      the parcel of the outlet of pit k (Context::pit numbers);
//   out.PitInflow(k, amount) an amount counted into the inflow of pit k;
//   out.AddToOutlet(k, delivered) an amount already past the parcel border, into that outlet.
// The rules below are the same for every pass.

// Sends `amount` from the routed cell into cell `to`: the part that passes the parcel border.
template <typename Out>
inline void Send(const Context& ctx, const Out& out, std::ptrdiff_t to, double amount) {
  out.Add(to, PassingShare(ctx, out.c, to, amount));
}

// The part of `amount` that passes from the routed cell into the outlet of pit k.
template <typename Out>
inline double PassingToOutlet(const Context& ctx, const Out& out, std::int32_t k, double amount) {
  return Passing(ctx, out.OutletParcel(k) == ctx.cells[out.c].parcel, amount);
}

// The pit redirect of steepest descent and multiple flow: a share bound for a cell of a pit goes
// to the pit's outlet instead; the pit counts all of it as inflow, the outlet receives what passes
// the parcel border. Without Pit every share goes where it is bound.
template <bool Pit, typename Out>
inline void SendRedirectingPits(const Context& ctx, const Out& out, std::ptrdiff_t to, double amount) {
  if constexpr (Pit) {
    if (const std::int32_t k = ctx.pit[to]; k != 0) {
      out.PitInflow(k, amount);
      out.AddToOutlet(k, PassingToOutlet(ctx, out, k, amount));
      return;
    }
  }
  Send(ctx, out, to, amount);
}

// The first of the lowest neighbours (in the order of Context::neighbour) below `ceiling` for
// which qualifies(i, height) holds, where height(i) is the height of neighbour i; -1 when there is
// none. The ceiling is each method's start of the running minimum: a neighbour at or above it is
// never chosen.
template <typename Height, typename Qualifies>
inline int LowestNeighbour(double ceiling, Height&& height, Qualifies&& qualifies) {
  double lowest = ceiling;
  int best = -1;
  for (int i = 0; i < 8; ++i) {
    const double zq = height(i);
    if (zq < lowest && qualifies(i, zq)) {
      lowest = zq;
      best = i;
    }
  }
  return best;
}

// What a routed cell adds of its own: its surface along its stored slope, or with pit correction
// the plain cell size squared.
inline double OwnAreaOf(const Context& ctx, bool pitCorrected, float slope) {
  return pitCorrected ? ctx.cellArea : ctx.cellArea / std::cos(static_cast<double>(slope));
}

// The surface depends on the stored slope alone (see FloatMemo).
using OwnAreaMemo = detail::FloatMemo<double>;

inline double OwnAreaOf(const Context& ctx, bool pitCorrected, float slope, OwnAreaMemo& memo) {
  if (pitCorrected) return OwnAreaOf(ctx, true, slope);
  return memo.Get(slope, [&](double& own) { own = OwnAreaOf(ctx, false, slope); });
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

  // Also where a cancel is heard: once per percent, before the cells that the percent covers.
  static void Show(StatusSink& status, std::int64_t percent) {
    status.Report({Stage::UpslopeArea, static_cast<std::int32_t>(percent)});
    status.cancel().ThrowIfRequested();
  }

 private:
  double total_;
};

// Checks the limits of the cell order before any work starts.
void CheckOrderLimits(const ProjectState& s);
// Throws unless every grid of the pass has the shape of the current Rows and Cols.
void CheckShapes(const ProjectState& s, const Rraster& area);
// Everything of `s` the methods read; the caller adds the packed cells of the pass.
Context MakeContext(const ProjectState& s, std::int32_t connectivity);
// The routing pass shared by both commands: order rebuilt, cells packed with cleared areas and
// flags, routed by `method`, areas moved into the data cells of `area`, status cleared. `pit`/`pits` are set for the pit-corrected variant.
// `freshArea`: `area` was just allocated and is all 0, so its border ring need not be read, which
// would bring the whole grid into memory while the pass holds its largest scratch.
void RouteAll(ProjectState& s, RoutingMethod method, std::int32_t connectivity, Rraster& area, StatusSink& status,
              const std::int32_t* pit, PitRecord* pits, CellOrderKind order, bool freshArea = false);

void RouteSteepestDescent(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status);
void RouteFluxDecomposition(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status);
void RouteMultipleFlow(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status);
// The same methods on a DEM without NaN and without pit correction, with decisions planned ahead
// (see planned_pass.h). Steepest descent and flux decomposition add into the data cells of
// `area`, which hold 0; multiple flow works on packed cells of its own and fills `area` at the end.
void RouteSteepestDescentPlanned(const ProjectState& s, const Context& ctx, float* area, std::int64_t n,
                                 StatusSink& status);
void RouteFluxDecompositionPlanned(const ProjectState& s, const Context& ctx, float* area, std::int64_t n,
                                   StatusSink& status);
// Multiple flow's packed cells go into `spare` when it is large enough: see
// MultipleFlowPlannedBytes. A fresh `area` (all 0, never written) is not read.
void RouteMultipleFlowPlanned(const ProjectState& s, const Context& ctx, Rraster& area, bool freshArea,
                              std::int64_t n, StatusSink& status, detail::PageBlock spare = {});
std::size_t MultipleFlowPlannedBytes(const ProjectState& s);

}  // namespace hilvan::routing
