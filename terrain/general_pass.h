#pragma once
// The general routing pass, for DEMs with NaN and for pit correction: each step reads and writes
// the packed cells (height, area, parcel, processed flag) and decides as it goes.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "terrain/cell_pipeline.h"
#include "terrain/routing_context.h"

namespace hilvan::routing {

// What a step needs of a cell that depends only on the read-only inputs: worked out ahead of the
// routing, on the other core when there is one, so that the routing thread is left with the
// dependent part. Every value is computed by the same expression on either path.
struct Prepared {
  std::ptrdiff_t cell = 0;
  bool skip = false;   // parcel value 0
  double own = 0.0;    // the cell's own area
  double f1 = 0.0;     // flux: shares of the outflow for the first and second target
  double f2 = 0.0;
  std::ptrdiff_t t1 = 0;  // flux: offsets of the targets
  std::ptrdiff_t t2 = 0;
};

template <bool Pit, typename Extra>
inline void Prepare(const Context& ctx, std::ptrdiff_t c, Prepared& p, Extra& extra, OwnAreaMemo& memo) {
  p.cell = c;
  p.skip = ctx.parcel[c] == 0;
  if (p.skip) return;
  p.own = OwnAreaOf(ctx, Pit, ctx.slope[c], memo);
  extra(p);
}

// The lines a step reads around `cell`, requested while earlier cells are routed.
template <bool Pit>
inline void Prefetch(const Context& ctx, std::ptrdiff_t cell) {
  // Three cells of a row span 36 bytes: at most two lines, those of the first and the last.
  for (const std::ptrdiff_t row : {cell - ctx.stride, cell, cell + ctx.stride}) {
    __builtin_prefetch(ctx.cells + row - 1, 1);
    __builtin_prefetch(ctx.cells + row + 1, 1);
    if constexpr (Pit) __builtin_prefetch(ctx.pit + row);
  }
}

inline void PrefetchInputs(const Context& ctx, std::ptrdiff_t cell) {
  __builtin_prefetch(ctx.parcel + cell);
  __builtin_prefetch(ctx.slope + cell);
  __builtin_prefetch(ctx.aspect + cell);
}

// The record of the methods that read the packed cells: own area and what `extra` adds.
template <bool Pit, typename Extra>
struct PackedFill {
  const Context& ctx;
  Extra& extra;
  OwnAreaMemo memo;  // used by the filling thread only
  void Prefetch(std::ptrdiff_t c) const { PrefetchInputs(ctx, c); }
  void PrefetchLookups(std::ptrdiff_t) const {}
  void operator()(std::ptrdiff_t c, Prepared& p) { Prepare<Pit>(ctx, c, p, extra, memo); }
};

// Visits the cells from the highest to the lowest and routes each cell of a parcel with `step`,
// which returns false when the cell must not receive its half cell area. `extra` adds what a
// method prepares beyond the cell's own area. With Pit the own area is the plain cell size
// squared instead of the surface along the slope. Without Flags no processed flags are kept (see
// Context::ordered).
template <bool Pit, bool Flags, typename Extra, typename Step>
void RouteCells(const Context& ctx, const CellOrder& order, std::int64_t n, StatusSink& status, Extra&& extra,
                Step&& step) {
  const auto makeFill = [&] { return PackedFill<Pit, std::remove_reference_t<Extra>>{ctx, extra, OwnAreaMemo(n)}; };
  const auto route = [&](const Prepared& p) {
    if (p.skip) return;
    const bool addHalf = step(p);
    if constexpr (Flags) ctx.cells[p.cell].processed = 1;
    if (addHalf) AddTo(ctx, p.cell, ctx.halfCellArea);
  };
  // `extra` may keep state of its own, so only one thread fills.
  RunInOrder<Prepared, false>(ctx, order, n, status, makeFill, route,
                              [&ctx](const Prepared& p) { Prefetch<Pit>(ctx, p.cell); });
}


// Where the general pass puts the amounts of the routed cell c (see routing_context.h): straight
// into the packed cells, and a pit's inflow into its record.
struct GridTransfers {
  const Context& ctx;
  std::ptrdiff_t c;
  void Add(std::ptrdiff_t to, double delivered) const { AddTo(ctx, to, delivered); }
  std::int16_t OutletParcel(std::int32_t k) const { return ctx.cells[OutletOf(ctx, k)].parcel; }
  void PitInflow(std::int32_t k, double amount) const { ctx.pits[k].Inflow += amount; }
  void AddToOutlet(std::int32_t k, double delivered) const { AddTo(ctx, OutletOf(ctx, k), delivered); }
};

// Calls run(pit) with pit a std::bool_constant that says whether the pass corrects pits, so that
// a method's step is compiled once for each case.
template <typename Run>
decltype(auto) WithPitCorrection(const Context& ctx, Run&& run) {
  if (ctx.pit) return run(std::true_type{});
  return run(std::false_type{});
}

// Calls run(flags) with flags a std::bool_constant that says whether a step must read the
// processed flags of its lower neighbours: only where the order does not settle that they are
// unprocessed (see Context::ordered).
template <typename Run>
decltype(auto) WithLowerFlags(const Context& ctx, Run&& run) {
  if (ctx.ordered) return run(std::false_type{});
  return run(std::true_type{});
}

}  // namespace hilvan::routing
