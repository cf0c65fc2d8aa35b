// Multiple flow, the contour-weighted multiple-direction routing of
//   Quinn, P., Beven, K., Chevallier, P. and Planchon, O. (1991). The prediction of hillslope flow
//   paths for distributed hydrological modelling using digital terrain models. Hydrological
//   Processes 5, 59-79.
// A cell's outflow is shared by all its unprocessed lower neighbours in proportion to the drop
// per distance times the length of contour the neighbour faces (0.5 of the cell size across a
// side, sqrt(2)/4 across a corner).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "terrain/general_pass.h"
#include "terrain/planned_pass.h"
#include "terrain/ranked_pull.h"
#include "terrain/routing_context.h"
#include "terrain/tile_pass.h"

namespace hilvan::routing {

namespace {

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


// Whether a neighbour of height zq may receive from a cell of height zc (when still unprocessed):
// strictly lower. Written so that a NaN height counts as lower, as the shares then show.
inline bool LiesLower(float zq, float zc) { return !(zq >= zc); }

// Shares the outflow of a cell of height zc among the neighbours of `lower` (bit i: neighbour i
// receives): height(i) gives a neighbour's height, outflow() the cell's outflow, which is read
// only when some neighbour receives, and send(i, x) passes x to neighbour i.
template <typename Height, typename Outflow, typename Send>
inline void ShareOutflow(const MultipleFlowGeometry& g, unsigned lower, float zc, Height&& height, Outflow&& outflow,
                         Send&& send) {
  if (lower == 0) return;
  std::array<double, 8> share;  // set and read for the receiving neighbours only
  double sum = 0.0;
  for (unsigned m = lower; m != 0; m &= m - 1) {
    const int i = std::countr_zero(m);
    share[i] = (static_cast<double>(zc) - static_cast<double>(height(i))) / g.distance[i];
    sum = sum + share[i] * g.weight[i];
  }
  const double amount = outflow();
  for (unsigned m = lower; m != 0; m &= m - 1) {
    const int i = std::countr_zero(m);
    if (!(share[i] > 0.0)) continue;
    send(i, amount * share[i] * g.weight[i] / sum);
  }
}

// The step of the routed cell out.c on the packed cells, for the general pass and the tile pass:
// every strictly lower neighbour that is unprocessed (Flags: as its flag says; else as the order
// settles) receives its share, through the pit redirect. Forced inline, as the compiler would
// otherwise call it once per cell.
template <bool Pit, bool Flags, typename Out>
[[gnu::always_inline]] inline bool MultipleStep(const Context& ctx, const MultipleFlowGeometry& geometry, const Out& out,
                                                double own) {
  const std::ptrdiff_t c = out.c;
  const float zc = ctx.cells[c].z;
  unsigned lower = 0;
  for (int i = 0; i < 8; ++i) {
    const RoutedCell& q = ctx.cells[c + ctx.neighbour[i]];
    bool receives = LiesLower(q.z, zc);
    if constexpr (Flags) receives = receives && q.processed == 0;
    lower |= static_cast<unsigned>(receives) << i;
  }
  // A pit cell is strictly lower than this cell, so its outlet (lower still) is never this cell:
  // the outflow, read before any share is sent, is this cell's own.
  ShareOutflow(
      geometry, lower, zc, [&](int i) { return ctx.cells[c + ctx.neighbour[i]].z; },
      [&] { return static_cast<double>(ctx.cells[c].area) + own; },
      [&](int i, double x) { SendRedirectingPits<Pit>(ctx, out, c + ctx.neighbour[i], x); });
  return true;
}

template <bool Pit, bool Flags>
void RouteGeneral(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  const MultipleFlowGeometry geometry(ctx.res);
  auto nothingMore = [](Prepared&) {};
  RouteCells<Pit, Flags>(ctx, order, n, status, nothingMore, [&](const Prepared& p) {
    return MultipleStep<Pit, Flags>(ctx, geometry, GridTransfers{ctx, p.cell}, p.own);
  });
}

// The planned pass reads the heights where it adds the areas: both side by side.
struct LevelCell {
  float z;
  float area;
};

// Bits 0-7: neighbour i lies strictly lower; bits 8-15: it lies lower and in the cell's parcel.
// Which neighbours are lower is as good as random from one cell to the next in elevation order,
// so finding it here, in grid order, spares the routing thread a mispredicted test on each. On an
// ordered DEM a lower neighbour comes later in the order, so it is always unprocessed.
constexpr Plan kMultipleSkip = 0xFF00;  // parcel 0; no routed cell has parcel bits without lower ones
struct MultipleSkip {
  static bool Skips(Plan plan) { return plan == kMultipleSkip; }
};

}  // namespace

bool MultipleFlowTileStep(const Context& ctx, TileSide& t, std::ptrdiff_t c, double own) {
  // Made once per cell size and thread, not for every cell.
  thread_local double cellSize = 0.0;
  thread_local MultipleFlowGeometry geometry(1.0);
  if (cellSize != ctx.res) {
    geometry = MultipleFlowGeometry(ctx.res);
    cellSize = ctx.res;
  }
  return WithPitCorrection(ctx, [&](auto pit) {
    return WithLowerFlags(ctx, [&](auto flags) {
      return MultipleStep<pit(), flags()>(ctx, geometry, TileTransfers{ctx, t, c}, own);
    });
  });
}

// The general pass runs without pit correction only on DEMs with NaN, which are not ordered.
void RouteMultipleFlow(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  WithPitCorrection(ctx, [&](auto pit) {
    WithLowerFlags(ctx, [&](auto flags) { RouteGeneral<pit(), flags()>(ctx, order, n, status); });
  });
}

std::size_t MultipleFlowPlannedBytes(const ProjectState& s) {
  return std::max(PackedGrid<LevelCell>::BytesFor(s), RankedPullBytes(s));
}

namespace {

// Neighbour by neighbour along whole rows, which the compiler turns into vector code.
PlanGrid MakeMultipleFlowPlans(const ProjectState& s, const Context& ctx) {
  const std::int16_t* parcel = ctx.parcel;
  const float* z = ctx.z;
  return MakePlansByRow(s, ctx, [&](std::ptrdiff_t begin, std::ptrdiff_t count, Plan* out) {
    const float* zc = z + begin;
    const std::int16_t* pc = parcel + begin;
    Plan* plan = out + begin;
    std::fill(plan, plan + count, Plan{0});
    for (int i = 0; i < 8; ++i) {
      const float* zq = zc + ctx.neighbour[i];
      const std::int16_t* pq = pc + ctx.neighbour[i];
      for (std::ptrdiff_t j = 0; j < count; ++j) {
        const unsigned below = LiesLower(zq[j], zc[j]);
        const unsigned same = below & static_cast<unsigned>(pq[j] == pc[j]);
        plan[j] = static_cast<Plan>(plan[j] | below << i | same << (i + 8));
      }
    }
    for (std::ptrdiff_t j = 0; j < count; ++j) {
      if (pc[j] == 0) plan[j] = kMultipleSkip;
    }
  });
}

// A cell's givers from their plans, and a cell's routing step, for the pull in rank order.
struct MultipleFlowPull {
  const Context& ctx;
  const MultipleFlowGeometry& geometry;
  const Plan* plans;
  float* area;
  OwnArea own;

  unsigned Givers(std::ptrdiff_t q, unsigned inside) const {
    unsigned givers = 0;
    for (unsigned m = inside; m != 0; m &= m - 1) {
      const int i = std::countr_zero(m);
      givers |= ((static_cast<unsigned>(plans[q + ctx.neighbour[i]]) >> (7 - i)) & 1u) << i;
    }
    return givers;
  }

  // c's whole routing step: send(i, x) is given what passes to neighbour i.
  template <typename Send>
  void Share(std::ptrdiff_t c, Send&& send) {
    const Plan plan = plans[c];
    ShareOutflow(
        geometry, plan & 0xFFu, ctx.z[c], [&](int i) { return ctx.z[c + ctx.neighbour[i]]; },
        [&] { return static_cast<double>(area[c]) + own(c); },
        [&](int i, double x) { send(i, Passing(ctx, (plan >> (8 + i)) & 1, x)); });
  }
};

void PullMultipleFlow(const ProjectState& s, const Context& ctx, const PlanGrid& plans, float* area, std::int64_t n,
                      unsigned threads, StatusSink& status, detail::PageBlock spare) {
  const MultipleFlowGeometry geometry(ctx.res);
  {
    RankedTiles tiles(s, n, threads, std::move(spare));
    tiles.Run(ctx, area, status,
              [&] { return MultipleFlowPull{ctx, geometry, plans.data(), area, {ctx, OwnAreaMemo(std::min<std::int64_t>(n, kPullMemoCells))}}; });
  }
  const Plan* plan = plans.data();
  AddOwnShares(s, ctx, area, [&](std::ptrdiff_t c) { return !MultipleSkip::Skips(plan[c]); });
}

}  // namespace

void RouteMultipleFlowPlanned(const ProjectState& s, const Context& ctx, Rraster& area, bool freshArea,
                              std::int64_t n, StatusSink& status, detail::PageBlock spare) {
  if (const unsigned threads = RankedPullThreads(n); threads > 0 && n >= 1) {
    // The border ring goes on from what it holds; the data cells start from 0.
    if (!freshArea) {
      detail::ForRowRanges(1, s.Rows, s.Cols, [&](std::int32_t first, std::int32_t last) {
        for (std::int32_t r = first; r <= last; ++r) std::fill(area[r] + 1, area[r] + s.Cols + 1, 0.0f);
      });
    }
    PullMultipleFlow(s, ctx, MakeMultipleFlowPlans(s, ctx), area.data(), n, threads, status, std::move(spare));
    return;
  }
  const float* z = ctx.z;
  const float* edge = freshArea ? nullptr : area.data();
  PackedGrid<LevelCell> cells(
      s, [&](std::ptrdiff_t i, bool border) { return LevelCell{z[i], border && edge ? edge[i] : 0.0f}; }, std::move(spare));
  if (n >= 1) {
    const PlanGrid plans = MakeMultipleFlowPlans(s, ctx);
    const auto makeFill = [&] {
      return PlannedFill<PlannedRecord, NothingMore, MultipleSkip>{ctx, plans.data(), {ctx, OwnAreaMemo(n)}, {}};
    };
    const MultipleFlowGeometry geometry(ctx.res);
    LevelCell* g = cells.data();
    RunInOrder<PlannedRecord>(
        ctx, s.Order, n, status, makeFill,
        [&](const PlannedRecord& r) {
          if (MultipleSkip::Skips(r.plan)) return;
          const std::ptrdiff_t c = r.cell;
          const unsigned same = r.plan >> 8;
          ShareOutflow(
              geometry, r.plan & 0xFFu, g[c].z, [&](int i) { return g[c + ctx.neighbour[i]].z; },
              [&] { return static_cast<double>(g[c].area) + r.own; },
              [&](int i, double x) { Accumulate(g[c + ctx.neighbour[i]].area, Passing(ctx, (same >> i) & 1, x)); });
          Accumulate(g[c].area, ctx.halfCellArea);
        },
        [&](const PlannedRecord& r) {
          for (const std::ptrdiff_t row : {r.cell - ctx.stride, r.cell, r.cell + ctx.stride}) {
            PrefetchWrite(g + row - 1);
            PrefetchWrite(g + row + 1);
          }
        });
  }
  cells.MoveAreasTo(area);
}

}  // namespace hilvan::routing
