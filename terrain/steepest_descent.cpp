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

// The rule of the method: the whole outflow of the cell, read only when it has a receiver, goes to
// its receiver i through send(i, outflow).
template <typename Height, typename Open, typename Outflow, typename Send>
inline void SteepestOutflow(double zc, bool level, Height&& height, Open&& open, Outflow&& outflow, Send&& send) {
  const int i = SteepestReceiver(zc, level, height, open);
  if (i >= 0) send(i, outflow());
}

// The step of the routed cell out.c on the packed cells, for the general pass and the tile pass.
// Processed flags are read throughout: with pit correction level neighbours may receive, and
// without it the general pass runs only on DEMs with NaN, which are not ordered. Forced inline, as
// the compiler would otherwise call it once per cell.
template <bool Pit, typename Out>
[[gnu::always_inline]] inline bool SteepestStep(const Context& ctx, const Out& out, double own) {
  const std::ptrdiff_t c = out.c;
  SteepestOutflow(
      ctx.cells[c].z, Pit, [&](int j) -> double { return ctx.cells[c + ctx.neighbour[j]].z; },
      [&](int j) { return ctx.cells[c + ctx.neighbour[j]].processed == 0; },
      [&] { return static_cast<double>(ctx.cells[c].area) + own; },
      [&](int j, double x) { SendRedirectingPits<Pit>(ctx, out, c + ctx.neighbour[j], x); });
  return true;
}

template <bool Pit>
void RouteGeneral(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  auto nothingMore = [](Prepared&) {};
  RouteCells<Pit, true>(ctx, order, n, status, nothingMore, [&ctx](const Prepared& p) {
    return SteepestStep<Pit>(ctx, GridTransfers{ctx, p.cell}, p.own);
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
  return WithPitCorrection(ctx, [&](auto pit) { return SteepestStep<pit()>(ctx, TileTransfers{ctx, t, c}, own); });
}

void RouteSteepestDescent(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  WithPitCorrection(ctx, [&](auto pit) { RouteGeneral<pit()>(ctx, order, n, status); });
}

// The plan holds the receiver that SteepestReceiver chooses, and the step sends it the whole
// outflow, as SteepestOutflow does, without reading a neighbour's height in elevation order.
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
