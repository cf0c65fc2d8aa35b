// Flux decomposition: a cell's outflow is split between the two cardinal neighbours that bracket
// its aspect, in proportion to |cos| and |sin| of the aspect; level targets may receive.
#include <cmath>
#include <numbers>

#include "terrain/routing_context.h"

namespace hilvan::routing {

namespace {

constexpr double kHalfPi = std::numbers::pi / 2.0;
constexpr double kPi = std::numbers::pi;
constexpr double kThreeHalfPi = 3.0 * std::numbers::pi / 2.0;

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
  const std::ptrdiff_t north = -ctx.stride;
  const std::ptrdiff_t south = ctx.stride;
  const std::ptrdiff_t east = 1;
  const std::ptrdiff_t west = -1;
  // The split depends on the stored aspect alone: the targets and the fractions of the outflow.
  // Kept per aspect value; only the preparing thread (or the routing one without it) calls this.
  struct Split {
    std::ptrdiff_t t1, t2;
    double f1, f2;
  };
  detail::FloatMemo<Split> splits(n);
  auto split = [&](Prepared& p) {
    const float aspect = ctx.aspect[p.cell];
    const Split& s = splits.Get(aspect, [&](Split& out) {
      const double a = aspect;
      const double cs = std::fabs(std::cos(a));
      const double sn = std::fabs(std::sin(a));
      const double fNS = cs / (sn + cs);
      const double fEW = sn / (sn + cs);
      if (0.0 <= a && a <= kHalfPi) {
        out = {north, east, fNS, fEW};
      } else if (kHalfPi < a && a < kPi) {
        out = {east, south, fEW, fNS};
      } else if (kPi <= a && a <= kThreeHalfPi) {
        out = {south, west, fNS, fEW};
      } else {
        out = {west, north, fEW, fNS};
      }
    });
    p.t1 = s.t1, p.f1 = s.f1, p.t2 = s.t2, p.f2 = s.f2;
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
    if (processed(t1)) {
      if (processed(t2)) {
        f1 = 0.0;
        f2 = 0.0;
      } else {
        f2 = f2 + f1;
        f1 = 0.0;
      }
    } else if (processed(t2)) {
      f1 = f1 + f2;
      f2 = 0.0;
    }

    const bool r1 = ctx.cells[t1].z <= zc;
    const bool r2 = ctx.cells[t2].z <= zc;
    const bool same1 = ctx.cells[t1].parcel == ctx.cells[c].parcel;
    const bool same2 = ctx.cells[t2].parcel == ctx.cells[c].parcel;
    if (!r1 && !r2) {
      f1 = 0.0;
      f2 = 0.0;
    } else if (!r1) {
      f2 = same2 ? f2 + f1 : ctx.connectivity * (f1 + f2) / 100.0;
      f1 = 0.0;
      AddTo(ctx, t2, f2);
    } else if (!r2) {
      f1 = same1 ? f1 + f2 : ctx.connectivity * (f1 + f2) / 100.0;
      f2 = 0.0;
      AddTo(ctx, t1, f1);
    } else {
      if (!same1) f1 = ctx.connectivity * f1 / 100.0;
      if (!same2) f2 = ctx.connectivity * f2 / 100.0;
      AddTo(ctx, t1, f1);
      AddTo(ctx, t2, f2);
    }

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
