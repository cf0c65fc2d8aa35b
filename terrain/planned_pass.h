#pragma once
// The planned routing pass, for DEMs without NaN and without pit correction. There a step's
// decisions follow from the read-only inputs alone (which neighbours receive, whether they lie in
// the cell's parcel), except for the level targets of flux decomposition, which depend on what
// was routed before. Those decisions are worked out for the whole grid first, in grid order on
// all cores, and packed into 16 bits per cell. The pass in elevation order then reads one plan per
// cell and otherwise touches little more than the areas it adds up, with each method's rule
// applied as in the general pass.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "raster/huge_pages.h"
#include "terrain/cell_pipeline.h"
#include "terrain/routing_context.h"
#include "terrain/row_blocks.h"

namespace hilvan::routing {

using Plan = std::uint16_t;
constexpr Plan kSkip = 0x8000;  // parcel 0: the cell receives but is not routed

// Whether a plan marks a cell outside every parcel: by default the kSkip bit; a method that needs
// all 16 bits names a value of its own that no routed cell's plan takes.
struct SkipBit {
  static bool Skips(Plan plan) { return (plan & kSkip) != 0; }
};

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

inline void PrefetchWrite(const void* p) { __builtin_prefetch(p, 1); }

// The own area of a routed cell, from the slope grid; read by the filling thread only.
struct OwnArea {
  const Context& ctx;
  OwnAreaMemo memo;
  double operator()(std::ptrdiff_t c) { return OwnAreaOf(ctx, false, ctx.slope[c], memo); }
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

}  // namespace hilvan::routing
