// Steepest descent: a cell's whole outflow goes to its lowest unprocessed lower neighbour (with
// pit correction also to a level one); the drop is not divided by the distance.
#include "terrain/routing_context.h"

namespace hilvan::routing {

namespace {

template <bool Pit, bool Flags>
void Run(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  auto nothingMore = [](Prepared&) {};
  RouteCells<Pit, Flags>(ctx, order, n, status, nothingMore, [&ctx](const Prepared& p) {
    const std::ptrdiff_t c = p.cell;
    const double outflow = static_cast<double>(ctx.cells[c].area) + p.own;
    const double zc = ctx.cells[c].z;
    double lowest = 9999999.0;
    std::ptrdiff_t best = 0;
    bool found = false;
    for (const std::ptrdiff_t offset : ctx.neighbour) {
      const std::ptrdiff_t q = c + offset;
      const double zq = ctx.cells[q].z;
      const bool downhill = Pit ? zq <= zc : zq < zc;
      if (zq < lowest && downhill && (!Flags || ctx.cells[q].processed == 0)) {
        lowest = zq;
        best = q;
        found = true;
      }
    }
    if (!found) return true;
    if constexpr (Pit) {
      if (const std::int32_t k = ctx.pit[best]; k != 0) {
        const std::ptrdiff_t outlet = OutletOf(ctx, k);
        ctx.pits[k].Inflow += outflow;
        Transfer(ctx, c, outlet, outflow);
        return true;
      }
    }
    Transfer(ctx, c, best, outflow);
    return true;
  });
}

}  // namespace

void RouteSteepestDescent(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  if (ctx.pit) {
    Run<true, true>(ctx, order, n, status);
  } else if (NeedsFlags(RoutingMethod::SteepestDescent, false, ctx.ordered)) {
    Run<false, true>(ctx, order, n, status);
  } else {
    Run<false, false>(ctx, order, n, status);
  }
}

}  // namespace hilvan::routing
