// Routing on a DEM without NaN and without pit correction. There a step's decisions follow from
// the read-only inputs alone (which neighbours receive, whether they lie in the cell's parcel),
// except for the level targets of flux decomposition, which depend on what was routed before.
// Those decisions are worked out for the whole grid first, in grid order on all cores, and packed
// into 16 bits per cell. The pass in elevation order then reads one plan per cell and otherwise
// touches little more than the areas it adds up, which it does in the same order and with the
// same expressions as the methods' general code.
#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <new>
#include <string>

#include "raster/error.h"
#include "raster/huge_pages.h"
#include "terrain/routing_context.h"
#include "terrain/row_blocks.h"

namespace hilvan::routing {

namespace {

using Plan = std::uint16_t;
constexpr Plan kSkip = 0x8000;  // parcel 0: the cell receives but is not routed

// Whether a plan marks a cell outside every parcel: by default the kSkip bit; a method that needs
// all 16 bits names a value of its own that no routed cell's plan takes.
struct SkipBit {
  static bool Skips(Plan plan) { return (plan & kSkip) != 0; }
};

inline void Add(float* area, std::ptrdiff_t cell, double amount) {
  area[cell] = static_cast<float>(static_cast<double>(area[cell]) + amount);
}

inline double Passing(const Context& ctx, bool sameParcel, double amount) {
  return sameParcel ? amount : ctx.connectivity * amount / 100.0;
}

// One plan per cell of the grid, border ring included (never read there).
class PlanGrid {
 public:
  explicit PlanGrid(std::size_t size) : plans_(new Plan[size]) {
    detail::AdviseHugePages(plans_.get(), size * sizeof(Plan));
  }
  Plan* data() { return plans_.get(); }
  const Plan* data() const { return plans_.get(); }

 private:
  std::unique_ptr<Plan[]> plans_;
};

// Plans the data cells row by row on all cores: planRow(begin, count, out) fills out[begin] to
// out[begin + count - 1], the flat indices of one row's data cells.
template <typename PlanRow>
PlanGrid MakePlansByRow(const ProjectState& s, const Context& ctx, PlanRow&& planRow) {
  PlanGrid plans(s.Dem.size());
  Plan* out = plans.data();
  detail::ForRowRanges(1, s.Rows, s.Cols, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t r = first; r <= last; ++r) planRow(ctx.Index(r, 1), std::ptrdiff_t{s.Cols}, out);
  });
  return plans;
}

// The same with a plan worked out cell by cell: planOf(flat index).
template <typename PlanOf>
PlanGrid MakePlans(const ProjectState& s, const Context& ctx, PlanOf&& planOf) {
  return MakePlansByRow(s, ctx, [&](std::ptrdiff_t begin, std::ptrdiff_t count, Plan* out) {
    for (std::ptrdiff_t c = begin; c < begin + count; ++c) out[c] = planOf(c);
  });
}

// The first of the lowest neighbours strictly below cell c and below `ceiling` (a neighbour at or
// above it is never chosen); false when there is none.
inline bool LowestBelow(const Context& ctx, const float* z, std::ptrdiff_t c, double ceiling, int& best) {
  const double zc = z[c];
  double lowest = ceiling;
  bool found = false;
  for (int i = 0; i < 8; ++i) {
    const double zq = z[c + ctx.neighbour[i]];
    if (zq < lowest && zq < zc) {
      lowest = zq;
      best = i;
      found = true;
    }
  }
  return found;
}

inline void PrefetchWrite(const void* p) { __builtin_prefetch(p, 1); }

// The own area of a routed cell, from the slope grid; read by the filling thread only.
struct OwnArea {
  const Context& ctx;
  OwnAreaMemo memo;
  double operator()(std::ptrdiff_t c) { return OwnAreaOf(ctx, ctx.slope[c], memo); }
  void Prefetch(std::ptrdiff_t c) const { memo.Prefetch(ctx.slope[c]); }
};

// What every record starts with.
struct PlannedRecord {
  std::ptrdiff_t cell = 0;
  double own = 0.0;
  Plan plan = kSkip;
};

// Fills a record with its cell, plan and own area, and hands the cells of a parcel to `more` for
// what the method adds.
template <typename Record, typename More, typename Skip = SkipBit>
struct PlannedFill {
  const Context& ctx;
  const Plan* plan;
  OwnArea own;
  More more;
  void Prefetch(std::ptrdiff_t c) const {
    __builtin_prefetch(plan + c);
    __builtin_prefetch(ctx.slope + c);
    more.Prefetch(ctx, c);
  }
  void PrefetchLookups(std::ptrdiff_t c) const {
    own.Prefetch(c);
    more.PrefetchLookups(ctx, c);
  }
  void operator()(std::ptrdiff_t c, Record& r) {
    r.cell = c;
    r.plan = plan[c];
    if (Skip::Skips(r.plan)) return;
    r.own = own(c);
    more(ctx, c, r);
  }
};

struct NothingMore {
  void Prefetch(const Context&, std::ptrdiff_t) const {}
  void PrefetchLookups(const Context&, std::ptrdiff_t) const {}
  void operator()(const Context&, std::ptrdiff_t, PlannedRecord&) const {}
};

// ---- Steepest descent: the whole outflow to the lowest strictly lower neighbour (the first of
// equals), which is the same whatever was routed before.

constexpr Plan kSteepestFound = 0x08;
constexpr Plan kSteepestSame = 0x10;  // bits 0-2: the neighbour

struct SteepestRecord : PlannedRecord {
  std::ptrdiff_t target = 0;
};

struct SteepestTarget : NothingMore {
  void operator()(const Context& ctx, std::ptrdiff_t c, SteepestRecord& r) const {
    r.target = c + ctx.neighbour[r.plan & 7];
  }
};

void RouteSteepest(const ProjectState& s, const Context& ctx, float* area, std::int64_t n, StatusSink& status) {
  const float* z = ctx.z;
  const std::int16_t* parcel = ctx.parcel;
  const PlanGrid plans = MakePlans(s, ctx, [&](std::ptrdiff_t c) -> Plan {
    if (parcel[c] == 0) return kSkip;
    int best = 0;
    if (!LowestBelow(ctx, z, c, 9999999.0, best)) return 0;
    const bool same = parcel[c + ctx.neighbour[best]] == parcel[c];
    return static_cast<Plan>(best | kSteepestFound | (same ? kSteepestSame : 0));
  });
  const auto makeFill = [&] {
    return PlannedFill<SteepestRecord, SteepestTarget>{ctx, plans.data(), {ctx, OwnAreaMemo(n)}, {}};
  };
  RunInOrder<SteepestRecord>(
      ctx, s.Order, n, status, makeFill,
      [&](const SteepestRecord& r) {
        if (r.plan & kSkip) return;
        if (r.plan & kSteepestFound) {
          const double outflow = static_cast<double>(area[r.cell]) + r.own;
          Add(area, r.target, Passing(ctx, (r.plan & kSteepestSame) != 0, outflow));
        }
        Add(area, r.cell, ctx.halfCellArea);
      },
      [&](const SteepestRecord& r) {
        PrefetchWrite(area + r.cell);
        PrefetchWrite(area + r.target);
      });
}

// ---- Multiple flow: every strictly lower neighbour receives, in proportion to its drop. The
// routing thread reads the drops where it adds the areas: heights and areas side by side.

struct LevelCell {
  float z;
  float area;
};

// Bits 0-7: neighbour i lies strictly lower; bits 8-15: it lies lower and in the cell's parcel.
// Which neighbours are lower is as good as random from one cell to the next in elevation order,
// so finding it here, in grid order, spares the routing thread a mispredicted test on each.
constexpr Plan kMultipleSkip = 0xFF00;  // parcel 0; no routed cell has parcel bits without lower ones
struct MultipleSkip {
  static bool Skips(Plan plan) { return plan == kMultipleSkip; }
};

void RouteMultiple(const ProjectState& s, Context& ctx, Rraster& area, std::int64_t n, StatusSink& status) {
  const std::int16_t* parcel = ctx.parcel;
  const float* z = ctx.z;
  const float* edge = area.data();
  PackedGrid<LevelCell> cells(s, [&](std::ptrdiff_t i, bool border) { return LevelCell{z[i], border ? edge[i] : 0.0f}; });
  if (n >= 1) {
    // Neighbour by neighbour along whole rows, which the compiler turns into vector code.
    const PlanGrid plans = MakePlansByRow(s, ctx, [&](std::ptrdiff_t begin, std::ptrdiff_t count, Plan* out) {
      const float* zc = z + begin;
      const std::int16_t* pc = parcel + begin;
      Plan* plan = out + begin;
      std::fill(plan, plan + count, Plan{0});
      for (int i = 0; i < 8; ++i) {
        const float* zq = zc + ctx.neighbour[i];
        const std::int16_t* pq = pc + ctx.neighbour[i];
        for (std::ptrdiff_t j = 0; j < count; ++j) {
          const unsigned below = !(zq[j] >= zc[j]);
          const unsigned same = below & static_cast<unsigned>(pq[j] == pc[j]);
          plan[j] = static_cast<Plan>(plan[j] | below << i | same << (i + 8));
        }
      }
      for (std::ptrdiff_t j = 0; j < count; ++j) {
        if (pc[j] == 0) plan[j] = kMultipleSkip;
      }
    });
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
          const unsigned lower = r.plan & 0xFFu;
          const unsigned same = r.plan >> 8;
          if (lower != 0) {
            const float zc = g[c].z;
            std::array<double, 8> share;  // set and read for the lower neighbours only
            double sum = 0.0;
            for (unsigned m = lower; m != 0; m &= m - 1) {
              const int i = std::countr_zero(m);
              const float zq = g[c + ctx.neighbour[i]].z;
              share[i] = (static_cast<double>(zc) - static_cast<double>(zq)) / geometry.distance[i];
              sum = sum + share[i] * geometry.weight[i];
            }
            const double outflow = static_cast<double>(g[c].area) + r.own;
            for (unsigned m = lower; m != 0; m &= m - 1) {
              const int i = std::countr_zero(m);
              if (!(share[i] > 0.0)) continue;
              const double x = outflow * share[i] * geometry.weight[i] / sum;
              float& a = g[c + ctx.neighbour[i]].area;
              a = static_cast<float>(static_cast<double>(a) + Passing(ctx, (same >> i) & 1, x));
            }
          }
          g[c].area = static_cast<float>(static_cast<double>(g[c].area) + ctx.halfCellArea);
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

// ---- Flux decomposition. Whether a target counts as routed already follows from its height
// (lower: not yet; higher: when it lies in a parcel) except when it is level with the cell: then
// the routed flags kept during the pass decide.

constexpr Plan kNotRouted = 0, kRouted = 1, kLevel = 2;  // per target, bits 0-1 and 2-3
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

void RouteFlux(const ProjectState& s, const Context& ctx, float* area, std::int64_t n, StatusSink& status) {
  const float* z = ctx.z;
  const std::int16_t* parcel = ctx.parcel;
  const std::ptrdiff_t north = -ctx.stride;
  const std::ptrdiff_t south = ctx.stride;
  const std::ptrdiff_t quadrantTargets[4][2] = {{north, 1}, {1, south}, {south, -1}, {-1, north}};
  const PlanGrid plans = MakePlans(s, ctx, [&](std::ptrdiff_t c) -> Plan {
    if (parcel[c] == 0) return kSkip;
    const float zc = z[c];
    const std::ptrdiff_t* t = quadrantTargets[FluxQuadrant(ctx.aspect[c])];
    const auto state = [&](std::ptrdiff_t q) -> Plan {
      if (z[q] < zc) return kNotRouted;
      if (z[q] > zc) return parcel[q] != 0 ? kRouted : kNotRouted;
      return kLevel;
    };
    const std::ptrdiff_t t1 = c + t[0], t2 = c + t[1];
    Plan plan = static_cast<Plan>(state(t1) | state(t2) << 2);
    if (z[t1] <= zc) plan |= kReceives1;
    if (z[t2] <= zc) plan |= kReceives2;
    if (parcel[t1] == parcel[c]) plan |= kSame1;
    if (parcel[t2] == parcel[c]) plan |= kSame2;
    int best = 0;
    if (LowestBelow(ctx, z, c, 99999.0, best)) {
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
        double f1 = outflow * r.split.f1;
        double f2 = outflow * r.split.f2;
        const auto processed = [&](Plan state, std::ptrdiff_t t) {
          return state == kLevel ? routed.Get(t) : state == kRouted;
        };
        const FluxTargets targets{processed(plan & 3, t1),        processed((plan >> 2) & 3, t2),
                                  (plan & kReceives1) != 0,       (plan & kReceives2) != 0,
                                  (plan & kSame1) != 0,           (plan & kSame2) != 0};
        DeliverFlux(ctx, targets, f1, f2, [&](int target, double amount) { Add(area, target == 1 ? t1 : t2, amount); });
        if (f1 == 0.0 && f2 == 0.0 && (plan & kFallbackFound)) {
          Add(area, c + ctx.neighbour[(plan >> 9) & 7], Passing(ctx, (plan & kFallbackSame) != 0, outflow));
        }
        routed.Set(c);
        Add(area, c, ctx.halfCellArea);
      },
      [&](const FluxRecord& r) {
        PrefetchWrite(area + r.cell);
        PrefetchWrite(area + r.cell + r.split.t1);
        PrefetchWrite(area + r.cell + r.split.t2);
        PrefetchWrite(routed.At(r.cell));
      });
}

void RouteWithPlans(const ProjectState& s, RoutingMethod method, Context& ctx, Rraster& area, StatusSink& status) {
  const std::int64_t n = static_cast<std::int64_t>(s.Rows) * s.Cols;
  if (method == RoutingMethod::MultipleFlow) {
    RouteMultiple(s, ctx, area, n, status);
    return;
  }
  // Areas start at 0 in the data cells; the border ring keeps what it holds and receives what
  // flows over the edge.
  detail::ForRowRanges(1, s.Rows, s.Cols, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t r = first; r <= last; ++r) std::fill(area[r] + 1, area[r] + s.Cols + 1, 0.0f);
  });
  if (n < 1) return;
  if (method == RoutingMethod::SteepestDescent) {
    RouteSteepest(s, ctx, area.data(), n, status);
  } else {
    RouteFlux(s, ctx, area.data(), n, status);
  }
}

}  // namespace

void RoutePlanned(const ProjectState& s, RoutingMethod method, Context& ctx, Rraster& area, StatusSink& status) {
  try {
    RouteWithPlans(s, method, ctx, area, status);
  } catch (const std::bad_alloc&) {
    throw Error("Not enough memory for a raster of " + std::to_string(s.Rows) + " rows and " +
                std::to_string(s.Cols) + " columns");
  }
}

}  // namespace hilvan::routing
