// Flux decomposition, the routing of the two-dimensional LS factor of
//   Desmet, P.J.J. and Govers, G. (1996). A GIS procedure for automatically calculating the USLE
//   LS factor on topographically complex landscape units. Journal of Soil and Water
//   Conservation 51(5), 427-433.
// A cell's outflow is split between the two cardinal neighbours that bracket its aspect, in
// proportion to |cos| and |sin| of the aspect; level targets may receive. When neither target
// takes anything, the lowest lower neighbour gets the whole outflow.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "terrain/float_memo.h"
#include "terrain/general_pass.h"
#include "terrain/planned_pass.h"
#include "terrain/routing_context.h"
#include "terrain/tile_pass.h"

namespace hilvan::routing {

namespace {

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

// The offsets of the first and second target of a quadrant.
inline std::array<std::ptrdiff_t, 2> QuadrantTargets(const Context& ctx, int quadrant) {
  const std::ptrdiff_t north = -ctx.stride;
  const std::ptrdiff_t south = ctx.stride;
  switch (quadrant) {
    case 0:
      return {north, 1};
    case 1:
      return {1, south};
    case 2:
      return {south, -1};
    default:
      return {-1, north};
  }
}

inline FluxSplit SplitOf(const Context& ctx, float aspect) {
  const double a = aspect;
  const double cs = std::fabs(std::cos(a));
  const double sn = std::fabs(std::sin(a));
  const double fNS = cs / (sn + cs);
  const double fEW = sn / (sn + cs);
  const int quadrant = FluxQuadrant(a);
  const auto [t1, t2] = QuadrantTargets(ctx, quadrant);
  // The north-south share goes to the first target in quadrants 0 and 2, to the second in 1 and 3.
  const bool northSouthFirst = quadrant % 2 == 0;
  return {t1, t2, northSouthFirst ? fNS : fEW, northSouthFirst ? fEW : fNS};
}

inline FluxSplit SplitOf(const Context& ctx, float aspect, FluxSplitMemo& memo) {
  return memo.Get(aspect, [&](FluxSplit& out) { out = SplitOf(ctx, aspect); });
}

// Whether a target has been routed already. On an ordered DEM (see Context::ordered) it follows
// from the target's height, except for a level target: a lower one comes later in the order, a
// higher one has been routed when it lies in a parcel. For a level one the flags kept during the
// pass decide.
enum TargetState { kNotRouted = 0, kRouted = 1, kLevel = 2 };

inline TargetState StateOnOrderedDem(float zt, float zc, std::int16_t parcelOfTarget) {
  if (zt < zc) return kNotRouted;
  if (zt > zc) return parcelOfTarget != 0 ? kRouted : kNotRouted;
  return kLevel;
}

// Start of the search for the lowest neighbour when neither target receives: heights at or above
// it never receive. Kept at this value because the method's published results depend on it.
constexpr double kFallbackCeiling = 99999.0;

// When neither target took anything, the whole outflow goes to the first of the lowest open
// neighbours strictly below the cell, whatever its parcel (the border rule then decides how much
// arrives); -1 when there is none.
template <typename Height, typename Open>
inline int FallbackReceiver(double zc, Height&& height, Open&& open) {
  return LowestNeighbour(kFallbackCeiling, height, [&](int i, double zq) { return zq < zc && open(i); });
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

// The rule of the method once the cell's split and what it knows of its targets are settled: the
// shares of the outflow go to the targets as DeliverFlux says, through add(target number, amount).
// True when neither target took anything: then the whole outflow goes to the first of the lowest
// lower neighbours (FallbackReceiver), if there is one.
template <typename Add>
inline bool ShareFlux(const Context& ctx, const FluxSplit& split, const FluxTargets& targets, double outflow,
                      Add&& add) {
  double f1 = outflow * split.f1;
  double f2 = outflow * split.f2;
  DeliverFlux(ctx, targets, f1, f2, add);
  return f1 == 0.0 && f2 == 0.0;
}

// The step of the routed cell out.c on the packed cells, for the general pass and the tile pass;
// forced inline, as the compiler would otherwise call it once per cell.
template <bool Pit, typename Out>
[[gnu::always_inline]] inline bool FluxStep(const Context& ctx, const Out& out, double own, const FluxSplit& split) {
  const std::ptrdiff_t c = out.c;
  const double outflow = static_cast<double>(ctx.cells[c].area) + own;
  const std::ptrdiff_t t1 = c + split.t1;
  const std::ptrdiff_t t2 = c + split.t2;

  if constexpr (Pit) {
    // A target in a pit sends the whole outflow to that pit's outlet, whatever the targets'
    // elevations and flags; the pit counts what arrives, and the cell gets no half cell area.
    std::int32_t k = ctx.pit[t1];
    if (k == 0) k = ctx.pit[t2];
    if (k != 0) {
      const double delivered = PassingToOutlet(ctx, out, k, outflow);
      out.PitInflow(k, delivered);
      out.AddToOutlet(k, delivered);
      return false;
    }
  }

  const float zc = ctx.cells[c].z;
  const auto processed = [&](std::ptrdiff_t t) {
    if (ctx.ordered) {
      const TargetState state = StateOnOrderedDem(ctx.cells[t].z, zc, ctx.cells[t].parcel);
      if (state != kLevel) return state == kRouted;
    }
    return ctx.cells[t].processed == 1;
  };
  const FluxTargets targets{processed(t1),
                            processed(t2),
                            ctx.cells[t1].z <= zc,
                            ctx.cells[t2].z <= zc,
                            ctx.cells[t1].parcel == ctx.cells[c].parcel,
                            ctx.cells[t2].parcel == ctx.cells[c].parcel};
  if (ShareFlux(ctx, split, targets, outflow,
                [&](int target, double amount) { out.Add(target == 1 ? t1 : t2, amount); })) {
    const int i = FallbackReceiver(
        zc, [&](int j) -> double { return ctx.cells[c + ctx.neighbour[j]].z; },
        [&](int j) { return ctx.ordered || ctx.cells[c + ctx.neighbour[j]].processed == 0; });
    if (i >= 0) Send(ctx, out, c + ctx.neighbour[i], outflow);
  }
  return true;
}

template <bool Pit>
void RouteGeneral(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  FluxSplitMemo splits(n);  // used by the preparing thread only (or the routing one without it)
  auto split = [&](Prepared& p) {
    const FluxSplit f = SplitOf(ctx, ctx.aspect[p.cell], splits);
    p.t1 = f.t1, p.f1 = f.f1, p.t2 = f.t2, p.f2 = f.f2;
  };
  RouteCells<Pit, true>(ctx, order, n, status, split, [&](const Prepared& p) {
    return FluxStep<Pit>(ctx, GridTransfers{ctx, p.cell}, p.own, FluxSplit{p.t1, p.t2, p.f1, p.f2});
  });
}

// Plan: the TargetState of each target in bits 0-1 and 2-3, then what follows.
constexpr Plan kReceives1 = 1 << 4, kReceives2 = 1 << 5;  // target not above the cell
constexpr Plan kSame1 = 1 << 6, kSame2 = 1 << 7;
constexpr Plan kFallbackFound = 1 << 8;  // bits 9-11: the lowest lower neighbour
constexpr Plan kFallbackSame = 1 << 12;

struct FluxRecord : PlannedRecord {
  FluxSplit split;
};

struct FluxShares {
  FluxSplitMemo splits;
  void Prefetch(const Context& ctx, std::ptrdiff_t c) const { __builtin_prefetch(ctx.aspect + c); }
  void PrefetchLookups(const Context& ctx, std::ptrdiff_t c) const { splits.Prefetch(ctx.aspect[c]); }
  void operator()(const Context& ctx, std::ptrdiff_t c, FluxRecord& r) { r.split = SplitOf(ctx, ctx.aspect[c], splits); }
};

class RoutedFlags {
 public:
  explicit RoutedFlags(std::size_t size) : words_((size + 63) / 64, 0) {}
  bool Get(std::ptrdiff_t cell) const { return (words_[Word(cell)] >> Bit(cell)) & 1u; }
  void Set(std::ptrdiff_t cell) { words_[Word(cell)] |= std::uint64_t{1} << Bit(cell); }
  const void* At(std::ptrdiff_t cell) const { return &words_[Word(cell)]; }

 private:
  static std::size_t Word(std::ptrdiff_t cell) { return static_cast<std::size_t>(cell) >> 6; }
  static unsigned Bit(std::ptrdiff_t cell) { return static_cast<unsigned>(cell) & 63u; }
  std::vector<std::uint64_t> words_;
};

}  // namespace

bool FluxDecompositionTileStep(const Context& ctx, TileSide& t, std::ptrdiff_t c, double own) {
  const FluxSplit split = SplitOf(ctx, ctx.aspect[c]);
  return WithPitCorrection(ctx, [&](auto pit) { return FluxStep<pit()>(ctx, TileTransfers{ctx, t, c}, own, split); });
}

void RouteFluxDecomposition(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status) {
  WithPitCorrection(ctx, [&](auto pit) { RouteGeneral<pit()>(ctx, order, n, status); });
}

// The plan holds what FluxStep would find out about the targets and the fallback receiver; the
// step shares the outflow with ShareFlux.
void RouteFluxDecompositionPlanned(const ProjectState& s, const Context& ctx, float* area, std::int64_t n,
                                   StatusSink& status) {
  const float* z = ctx.z;
  const std::int16_t* parcel = ctx.parcel;
  const PlanGrid plans = MakePlans(s, ctx, [&](std::ptrdiff_t c) -> Plan {
    if (parcel[c] == 0) return kSkip;
    const float zc = z[c];
    const auto [o1, o2] = QuadrantTargets(ctx, FluxQuadrant(ctx.aspect[c]));
    const std::ptrdiff_t t1 = c + o1, t2 = c + o2;
    Plan plan = static_cast<Plan>(StateOnOrderedDem(z[t1], zc, parcel[t1]) |
                                  StateOnOrderedDem(z[t2], zc, parcel[t2]) << 2);
    if (z[t1] <= zc) plan |= kReceives1;
    if (z[t2] <= zc) plan |= kReceives2;
    if (parcel[t1] == parcel[c]) plan |= kSame1;
    if (parcel[t2] == parcel[c]) plan |= kSame2;
    const int best = FallbackReceiver(
        zc, [&](int j) -> double { return z[c + ctx.neighbour[j]]; }, [](int) { return true; });
    if (best >= 0) {
      plan |= static_cast<Plan>(kFallbackFound | best << 9);
      if (parcel[c + ctx.neighbour[best]] == parcel[c]) plan |= kFallbackSame;
    }
    return plan;
  });
  const auto makeFill = [&] {
    return PlannedFill<FluxRecord, FluxShares>{ctx, plans.data(), {ctx, OwnAreaMemo(n)}, {FluxSplitMemo(n)}};
  };
  RoutedFlags routed(s.Dem.size());
  RunInOrder<FluxRecord>(
      ctx, s.Order, n, status, makeFill,
      [&](const FluxRecord& r) {
        const Plan plan = r.plan;
        if (plan & kSkip) return;
        const std::ptrdiff_t c = r.cell;
        const double outflow = static_cast<double>(area[c]) + r.own;
        const std::ptrdiff_t t1 = c + r.split.t1;
        const std::ptrdiff_t t2 = c + r.split.t2;
        const auto processed = [&](Plan state, std::ptrdiff_t t) {
          return state == kLevel ? routed.Get(t) : state == kRouted;
        };
        const FluxTargets targets{processed(plan & 3, t1),        processed((plan >> 2) & 3, t2),
                                  (plan & kReceives1) != 0,       (plan & kReceives2) != 0,
                                  (plan & kSame1) != 0,           (plan & kSame2) != 0};
        const bool fallback = ShareFlux(ctx, r.split, targets, outflow, [&](int target, double amount) {
          Accumulate(area[target == 1 ? t1 : t2], amount);
        });
        if (fallback && (plan & kFallbackFound)) {
          Accumulate(area[c + ctx.neighbour[(plan >> 9) & 7]], Passing(ctx, (plan & kFallbackSame) != 0, outflow));
        }
        routed.Set(c);
        Accumulate(area[c], ctx.halfCellArea);
      },
      [&](const FluxRecord& r) {
        PrefetchWrite(area + r.cell);
        PrefetchWrite(area + r.cell + r.split.t1);
        PrefetchWrite(area + r.cell + r.split.t2);
        PrefetchWrite(routed.At(r.cell));
      });
}

}  // namespace hilvan::routing
