// Flux decomposition: a cell's outflow is split between the two cardinal neighbours that bracket
// its aspect, in proportion to |cos| and |sin| of the aspect; level targets may receive.
#include "terrain/routing_context.h"

namespace hilvan::routing {

namespace {

// Whole outflow to the lowest unprocessed lower neighbour, whatever its parcel; the parcel
// border rule decides how much of it arrives.
inline void LowestNeighbourFallback(const Context& ctx, std::ptrdiff_t c, double outflow) {
  const double zc = ctx.cells[c].z;
  double lowest = 99999.0;
  std::ptrdiff_t best = 0;
  bool found = false;
  for (const std::ptrdiff_t offset : ctx.neighbour) {
    const std::ptrdiff_t q = c + offset;
    const double zq = ctx.cells[q].z;
    if (zq < lowest && zq < zc && (ctx.ordered || ctx.cells[q].processed == 0)) {
      lowest = zq;
      best = q;
      found = true;
    }
  }
  if (found) Transfer(ctx, c, best, outflow);
}

template <bool Pit>
void Run(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  FluxSplitMemo splits(n);  // used by the preparing thread only (or the routing one without it)
  auto split = [&](Prepared& p) {
    const FluxSplit f = SplitOf(ctx, ctx.aspect[p.cell], splits);
    p.t1 = f.t1, p.f1 = f.f1, p.t2 = f.t2, p.f2 = f.f2;
  };
  RouteCells<Pit, true>(ctx, order, n, status, split, [&](const Prepared& p) {
    const std::ptrdiff_t c = p.cell;
    const double outflow = static_cast<double>(ctx.cells[c].area) + p.own;
    const std::ptrdiff_t t1 = c + p.t1;
    const std::ptrdiff_t t2 = c + p.t2;
    double f1 = outflow * p.f1;
    double f2 = outflow * p.f2;

    if constexpr (Pit) {
      // A target in a pit sends the whole outflow to that pit's outlet, whatever the targets'
      // elevations and flags; the cell then gets no half cell area.
      std::int32_t k = ctx.pit[t1];
      if (k == 0) k = ctx.pit[t2];
      if (k != 0) {
        const std::ptrdiff_t outlet = OutletOf(ctx, k);
        const double delivered = PassingShare(ctx, c, outlet, outflow);
        ctx.pits[k].Inflow += delivered;
        AddTo(ctx, outlet, delivered);
        return false;
      }
    }

    const float zc = ctx.cells[c].z;
    // On an ordered DEM a target's flag follows from its height, except for a level target: a
    // lower one comes later in the order, a higher one has been routed when it lies in a parcel.
    const auto processed = [&](std::ptrdiff_t t) {
      if (ctx.ordered) {
        const float zt = ctx.cells[t].z;
        if (zt < zc) return false;
        if (zt > zc) return ctx.cells[t].parcel != 0;
      }
      return ctx.cells[t].processed == 1;
    };
    const FluxTargets targets{processed(t1),
                              processed(t2),
                              ctx.cells[t1].z <= zc,
                              ctx.cells[t2].z <= zc,
                              ctx.cells[t1].parcel == ctx.cells[c].parcel,
                              ctx.cells[t2].parcel == ctx.cells[c].parcel};
    DeliverFlux(ctx, targets, f1, f2, [&](int target, double amount) { AddTo(ctx, target == 1 ? t1 : t2, amount); });
    if (f1 == 0.0 && f2 == 0.0) LowestNeighbourFallback(ctx, c, outflow);
    return true;
  });
}

}  // namespace

void RouteFluxDecomposition(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  if (ctx.pit) {
    Run<true>(ctx, order, n, status);
  } else {
    Run<false>(ctx, order, n, status);
  }
}

}  // namespace hilvan::routing
