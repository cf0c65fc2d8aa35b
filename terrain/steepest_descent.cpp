// Steepest descent, the single-direction routing of
//   O'Callaghan, J.F. and Mark, D.M. (1984). The extraction of drainage networks from digital
//   elevation data. Computer Vision, Graphics, and Image Processing 28, 323-344.
// A cell's whole outflow goes to its lowest unprocessed lower neighbour (with pit correction also
// to a level one). The drop is not divided by the distance, so a diagonal neighbour wins whenever
// it is the lowest.
#include "terrain/general_pass.h"
#include "terrain/planned_pass.h"
#include "terrain/routing_context.h"
#include "terrain/tile_pass.h"

namespace hilvan::routing {

namespace {

// Start of the search for the lowest neighbour: heights at or above it never receive. Kept at this
// value because the method's published results depend on it.
constexpr double kSteepestCeiling = 9999999.0;

// The receiver of a cell of height zc: the first of its lowest neighbours that lie below it (or
// level with it, with `level`) and are still `open`; -1 when there is none.
template <typename Height, typename Open>
inline int SteepestReceiver(double zc, bool level, Height&& height, Open&& open) {
  return LowestNeighbour(kSteepestCeiling, height, [&](int i, double zq) {
    return (level ? zq <= zc : zq < zc) && open(i);
  });
}

// The general pass keeps processed flags throughout: with pit correction level neighbours may
// receive, and without it this pass runs only on DEMs with NaN, which are not ordered.
template <bool Pit>
void RouteGeneral(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  auto nothingMore = [](Prepared&) {};
  RouteCells<Pit, true>(ctx, order, n, status, nothingMore, [&ctx](const Prepared& p) {
    const std::ptrdiff_t c = p.cell;
    const double outflow = static_cast<double>(ctx.cells[c].area) + p.own;
    const int i = SteepestReceiver(
        ctx.cells[c].z, Pit, [&](int j) -> double { return ctx.cells[c + ctx.neighbour[j]].z; },
        [&](int j) { return ctx.cells[c + ctx.neighbour[j]].processed == 0; });
    if (i < 0) return true;
    const std::ptrdiff_t best = c + ctx.neighbour[i];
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

// Plan: bits 0-2 the receiver, kFound when there is one, kSame when it lies in the cell's parcel.
// On an ordered DEM a lower neighbour comes later in the order, so it is always open.
constexpr Plan kFound = 0x08;
constexpr Plan kSame = 0x10;

struct SteepestRecord : PlannedRecord {
  std::ptrdiff_t target = 0;
};

struct SteepestTarget : NothingMore {
  void operator()(const Context& ctx, std::ptrdiff_t c, SteepestRecord& r) const {
    r.target = c + ctx.neighbour[r.plan & 7];
  }
};

}  // namespace

bool SteepestDescentTileStep(const Context& ctx, TileSide& t, std::ptrdiff_t c, double own) {
  const bool pit = ctx.pit != nullptr;
  const double outflow = static_cast<double>(ctx.cells[c].area) + own;
  const int i = SteepestReceiver(
      ctx.cells[c].z, pit, [&](int j) -> double { return ctx.cells[c + ctx.neighbour[j]].z; },
      [&](int j) { return ctx.cells[c + ctx.neighbour[j]].processed == 0; });
  if (i < 0) return true;
  const std::ptrdiff_t best = c + ctx.neighbour[i];
  if (pit) {
    if (const std::int32_t k = ctx.pit[best]; k != 0) {
      TilePitInflow(ctx, t, c, k, outflow);
      TileAddToOutlet(ctx, t, c, k, PassingToOutlet(ctx, t, c, k, outflow));
      return true;
    }
  }
  TileTransfer(ctx, t, c, best, outflow);
  return true;
}

void RouteSteepestDescent(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  WithPitCorrection(ctx, [&](auto pit) { RouteGeneral<pit()>(ctx, order, n, status); });
}

void RouteSteepestDescentPlanned(const ProjectState& s, const Context& ctx, float* area, std::int64_t n,
                                 StatusSink& status) {
  const float* z = ctx.z;
  const std::int16_t* parcel = ctx.parcel;
  const PlanGrid plans = MakePlans(s, ctx, [&](std::ptrdiff_t c) -> Plan {
    if (parcel[c] == 0) return kSkip;
    const int best = SteepestReceiver(
        z[c], false, [&](int j) -> double { return z[c + ctx.neighbour[j]]; }, [](int) { return true; });
    if (best < 0) return 0;
    const bool same = parcel[c + ctx.neighbour[best]] == parcel[c];
    return static_cast<Plan>(best | kFound | (same ? kSame : 0));
  });
  const auto makeFill = [&] {
    return PlannedFill<SteepestRecord, SteepestTarget>{ctx, plans.data(), {ctx, OwnAreaMemo(n)}, {}};
  };
  RunInOrder<SteepestRecord>(
      ctx, s.Order, n, status, makeFill,
      [&](const SteepestRecord& r) {
        if (r.plan & kSkip) return;
        if (r.plan & kFound) {
          const double outflow = static_cast<double>(area[r.cell]) + r.own;
          Accumulate(area[r.target], Passing(ctx, (r.plan & kSame) != 0, outflow));
        }
        Accumulate(area[r.cell], ctx.halfCellArea);
      },
      [&](const SteepestRecord& r) {
        PrefetchWrite(area + r.cell);
        PrefetchWrite(area + r.target);
      });
}

}  // namespace hilvan::routing
