/*
 * Computes upslope areas by ordering the cells by elevation and sending each cell's area on to its
 * neighbours in that order. CalcUpslopeArea checks limits and shapes, then RouteAll rebuilds
 * s.Order and takes one of two paths. A DEM without NaN and without pit correction goes through
 * RoutePlanned. Anything else is packed into RoutedCell records, routed over the Context and
 * copied back into the area grid. The sort must come before either path, since both route by the
 * order it leaves in s.
 */
#include "terrain/routing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "raster/error.h"
#include "terrain/cell_order.h"
#include "raster/huge_pages.h"
#include "terrain/row_blocks.h"
#include "terrain/routing_context.h"

namespace hilvan {

namespace routing {

void CheckOrderLimits(const ProjectState& s) {
  // Row and column numbers of the cell order are 16-bit.
  if (s.Rows > 32767 || s.Cols > 32767) throw Error("Range check error");
}

// The context holds raw pointers into the grids of s, so those must stay allocated and unresized
// while it is in use. The caller sets cells, ordered and the pit fields.
Context MakeContext(const ProjectState& s, std::int32_t connectivity) {
  Context ctx;
  ctx.z = s.Dem.data();
  ctx.parcel = s.Parcels.data();
  ctx.slope = s.Slope.data();
  ctx.aspect = s.Aspect.data();
  ctx.stride = static_cast<std::ptrdiff_t>(s.Cols) + 2;
  const std::ptrdiff_t w = ctx.stride;
  // Opposite neighbours sit at i and 7 - i: with 4 columns the stride is 6 and the offsets are -7,
  // -6, -5, -1, 1, 5, 6, 7. The pull in ranked_pull.h relies on this mirror order.
  ctx.neighbour = {-w - 1, -w, -w + 1, -1, 1, w - 1, w, w + 1};
  ctx.res = s.Resolution;
  ctx.cellArea = s.Resolution * s.Resolution;
  ctx.halfCellArea = s.Resolution * s.Resolution / 2.0;
  ctx.connectivity = static_cast<double>(connectivity);
  return ctx;
}

// Every grid the pass reads or writes must have the shape of the current Rows and Cols, since
// all of them are addressed through one flat index.
void CheckShapes(const ProjectState& s, const Rraster& area) {
  const auto fits = [&s](const auto& g) { return !g.empty() && g.rows() == s.Rows && g.cols() == s.Cols; };
  if (!fits(s.Dem) || !fits(s.Parcels) || !fits(s.Slope) || !fits(s.Aspect) || !fits(area)) {
    throw Error("The grids of the run do not match " + std::to_string(s.Rows) + " rows and " +
                std::to_string(s.Cols) + " columns");
  }
}

namespace {

// Looks at data cells only, not the border ring. Once one worker finds a NaN, the others stop at
// their next row.
bool HoldsNaN(const ProjectState& s) {
  std::atomic<bool> found{false};
  detail::ForRowRanges(1, s.Rows, s.Cols, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t r = first; r <= last && !found.load(std::memory_order_relaxed); ++r) {
      const float* z = s.Dem[r];
      for (std::int32_t c = 1; c <= s.Cols; ++c) {
        if (std::isnan(z[c])) {
          found.store(true, std::memory_order_relaxed);
          break;
        }
      }
    }
  });
  return found.load();
}

void RouteWithPlans(const ProjectState& s, RoutingMethod method, Context& ctx, Rraster& area, bool freshArea,
                    StatusSink& status, detail::PageBlock spare) {
  const std::int64_t n = static_cast<std::int64_t>(s.Rows) * s.Cols;
  // Multiple flow leaves before the clearing below because it gathers areas in packed cells of its
  // own and fills the grid at the end.
  if (method == RoutingMethod::MultipleFlow) {
    RouteMultipleFlowPlanned(s, ctx, area, freshArea, n, status, std::move(spare));
    return;
  }
  spare = {};
  // Areas start at 0 in the data cells; the border ring keeps what it holds and receives what
  // flows over the edge.
  detail::ForRowRanges(1, s.Rows, s.Cols, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t r = first; r <= last; ++r) std::fill(area[r] + 1, area[r] + s.Cols + 1, 0.0f);
  });
  if (n < 1) return;
  if (method == RoutingMethod::SteepestDescent) {
    RouteSteepestDescentPlanned(s, ctx, area.data(), n, status);
  } else {
    RouteFluxDecompositionPlanned(s, ctx, area.data(), n, status);
  }
}

// Turns a failed allocation into an error naming the grid size; other exceptions, such as a
// cancel, pass through unchanged.
void RoutePlanned(const ProjectState& s, RoutingMethod method, Context& ctx, Rraster& area, bool freshArea,
                  StatusSink& status, detail::PageBlock spare) {
  try {
    RouteWithPlans(s, method, ctx, area, freshArea, status, std::move(spare));
  } catch (const std::bad_alloc&) {
    throw Error("Not enough memory for a raster of " + std::to_string(s.Rows) + " rows and " +
                std::to_string(s.Cols) + " columns");
  }
}

}  // namespace

void RouteAll(ProjectState& s, RoutingMethod method, std::int32_t connectivity, Rraster& area, StatusSink& status,
              const std::int32_t* pit, PitRecord* pits, CellOrderKind order, bool freshArea) {
  const bool ordered = !HoldsNaN(s);
  const std::int64_t n = static_cast<std::int64_t>(s.Rows) * s.Cols;
  // A NaN compares false with everything, so the order would not be a true ascending one, which
  // the planned passes need.
  const bool planned = ordered && !pit;
  // The pass that packs cells of its own fills them into the sort's scratch, whose pages are
  // written already: fresh pages would cost more than the packing.
  detail::PageBlock spare;
  // The stable sort hands over no scratch, so spare stays empty and a pass that packs cells
  // allocates its own block.
  if (order == CellOrderKind::Stable) {
    SortCellsStable(s, s.Dem, status.cancel());
  } else if (planned && method != RoutingMethod::MultipleFlow) {
    SortCells(s, s.Dem, status.cancel());
  } else {
    const std::size_t packed =
        planned ? MultipleFlowPlannedBytes(s) : PackedGrid<RoutedCell>::BytesFor(s);
    spare = SortCellsKeepingScratch(s, s.Dem, packed, status.cancel());
  }
  Context ctx = MakeContext(s, connectivity);
  ctx.ordered = ordered;
  if (planned) {
    RoutePlanned(s, method, ctx, area, freshArea, status, std::move(spare));
    status.Report({Stage::StepEnded});
    return;
  }
  // Null for a fresh grid, whose ring is known to be 0. Otherwise ring cells start from what they
  // hold, while data cells start from 0 whatever the grid held.
  const float* edge = freshArea ? nullptr : area.data();
  const float* z = s.Dem.data();
  const std::int16_t* parcel = s.Parcels.data();
  PackedGrid<RoutedCell> cells(
      s, [&](std::ptrdiff_t i, bool border) { return RoutedCell{z[i], border && edge ? edge[i] : 0.0f, parcel[i], 0}; },
      std::move(spare));
  ctx.cells = cells.data();
  ctx.pit = pit;
  ctx.pits = pits;
  if (n >= 1) {
    switch (method) {
      case RoutingMethod::SteepestDescent:
        RouteSteepestDescent(ctx, s.Order, n, status);
        break;
      case RoutingMethod::MultipleFlow:
        RouteMultipleFlow(ctx, s.Order, n, status);
        break;
      case RoutingMethod::FluxDecomposition:
      default:
        RouteFluxDecomposition(ctx, s.Order, n, status);
        break;
    }
  }
  // This frees the packed block, so ctx.cells must not be used afterwards.
  cells.MoveAreasTo(area);
  // Pit cells get their pit's average inflow before the step ends.
  if (pit) {
    for (std::int32_t r = 1; r <= s.Rows; ++r) {
      for (std::int32_t c = 1; c <= s.Cols; ++c) {
        const std::ptrdiff_t i = ctx.Index(r, c);
        if (const std::int32_t k = pit[i]; k != 0) {
          // Replaces the routed area instead of adding to it, so it has to follow the copy above,
          // which would overwrite it.
          area.data()[i] = PitAverage(pits[k].Inflow, pits[k].CellCount);
        }
      }
    }
  }
  status.Report({Stage::StepEnded});
}

}  // namespace routing

void CalcUpslopeArea(ProjectState& s, RoutingMethod method, std::int32_t connectivity, Rraster& area,
                     StatusSink& status, CellOrderKind order) {
  routing::CheckOrderLimits(s);
  // Read before the allocation, after which the grid is no longer empty.
  const bool fresh = area.empty();
  if (fresh) AllocRraster(s, area);
  routing::CheckShapes(s, area);
  routing::RouteAll(s, method, connectivity, area, status, nullptr, nullptr, order, fresh);
}

// Returns a string literal, valid for the whole run and not to be freed; bare carriage returns
// part its lines.
const char* NoOutletMessage() {
  return "No outlet was found\rplease check quality of DEM or\runcheck pit correction option";
}

}  // namespace hilvan
