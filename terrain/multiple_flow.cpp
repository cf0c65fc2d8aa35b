// Multiple flow: a cell's outflow is shared by all unprocessed lower neighbours in proportion
// to the drop per distance times a contour weight per direction.
#include <cmath>

#include "terrain/routing_context.h"

namespace hilvan::routing {

namespace {

template <bool Pit, bool Flags>
void Run(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  const MultipleFlowGeometry geometry(ctx.res);
  const auto& distance = geometry.distance;
  const auto& weight = geometry.weight;
  auto nothingMore = [](Prepared&) {};
  RouteCells<Pit, Flags>(ctx, order, n, status, nothingMore, [&](const Prepared& p) {
    const std::ptrdiff_t c = p.cell;
    const float zc = ctx.cells[c].z;
    std::array<double, 8> share{};
    double sum = 0.0;
    bool any = false;
    for (int i = 0; i < 8; ++i) {
      const std::ptrdiff_t q = c + ctx.neighbour[i];
      const float zq = ctx.cells[q].z;
      if (zq >= zc) continue;
      if constexpr (Flags) {
        if (ctx.cells[q].processed == 1) continue;
      }
      share[i] = (static_cast<double>(zc) - static_cast<double>(zq)) / distance[i];
      sum = sum + share[i] * weight[i];
      any = true;
    }
    if (!any) return true;
    const double outflow = static_cast<double>(ctx.cells[c].area) + p.own;
    for (int i = 0; i < 8; ++i) {
      if (!(share[i] > 0.0)) continue;
      const std::ptrdiff_t q = c + ctx.neighbour[i];
      const double x = outflow * share[i] * weight[i] / sum;
      if constexpr (Pit) {
        // A pit cell is strictly lower than this cell, so its outlet (lower still) is never
        // this cell: the outflow read above stays valid.
        if (const std::int32_t k = ctx.pit[q]; k != 0) {
          ctx.pits[k].Inflow += x;
          Transfer(ctx, c, OutletOf(ctx, k), x);
          continue;
        }
      }
      Transfer(ctx, c, q, x);
    }
    return true;
  });
}

}  // namespace

void RouteMultipleFlow(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  const bool flags = NeedsFlags(RoutingMethod::MultipleFlow, ctx.pit != nullptr, ctx.ordered);
  if (ctx.pit) {
    flags ? Run<true, true>(ctx, order, n, status) : Run<true, false>(ctx, order, n, status);
  } else {
    flags ? Run<false, true>(ctx, order, n, status) : Run<false, false>(ctx, order, n, status);
  }
}

}  // namespace hilvan::routing
