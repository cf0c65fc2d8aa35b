#include "terrain/routing.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

Context MakeContext(const ProjectState& s, std::int32_t connectivity) {
  Context ctx;
  ctx.parcel = s.Parcels.data();
  ctx.slope = s.Slope.data();
  ctx.aspect = s.Aspect.data();
  ctx.stride = static_cast<std::ptrdiff_t>(s.Cols) + 2;
  const std::ptrdiff_t w = ctx.stride;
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

bool NeedsFlags(RoutingMethod method, bool pit, bool ordered) {
  switch (method) {
    case RoutingMethod::SteepestDescent:
      return pit || !ordered;  // level neighbours qualify with pit correction
    case RoutingMethod::MultipleFlow:
      return !ordered;
    default:
      return true;  // flux targets may be level or higher
  }
}

namespace {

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

// The cells of the pass packed side by side (see RoutedCell), in a block of whole 2 MiB pages so
// that it can be backed by huge pages and handed back to the system piece by piece.
class RoutedGrid {
 public:
  static constexpr std::size_t kPage = std::size_t{1} << 21;

  // Areas start at 0 in the data cells; the border ring keeps what `area` holds there, and
  // receives what flows over the edge.
  RoutedGrid(const ProjectState& s, const Rraster& area) : rows_(s.Rows), stride_(s.Dem.stride()) {
    const std::size_t count = s.Dem.size();
    bytes_ = (count * sizeof(routing::RoutedCell) + kPage - 1) / kPage * kPage;
    cells_.reset(static_cast<routing::RoutedCell*>(std::aligned_alloc(kPage, bytes_)));
    if (!cells_) {
      throw Error("Not enough memory for a raster of " + std::to_string(s.Rows) + " rows and " +
                  std::to_string(s.Cols) + " columns");
    }
    detail::AdviseHugePages(cells_.get(), bytes_);
    routing::RoutedCell* cells = cells_.get();
    const float* z = s.Dem.data();
    const std::int16_t* parcel = s.Parcels.data();
    const float* edge = area.data();
    const std::ptrdiff_t stride = stride_;
    const std::int32_t lastRow = s.Rows + 1;
    detail::ForRowRanges(0, lastRow, stride, [&](std::int32_t first, std::int32_t last) {
      for (std::int32_t r = first; r <= last; ++r) {
        const std::ptrdiff_t begin = r * stride;
        for (std::ptrdiff_t i = begin; i < begin + stride; ++i) cells[i] = {z[i], 0.0f, parcel[i], 0};
        if (r == 0 || r == lastRow) {
          for (std::ptrdiff_t i = begin; i < begin + stride; ++i) cells[i].area = edge[i];
        } else {
          cells[begin].area = edge[begin];
          cells[begin + stride - 1].area = edge[begin + stride - 1];
        }
      }
    });
  }

  routing::RoutedCell* data() { return cells_.get(); }

  // Copies the areas into `area`, border ring included, releasing the pages already copied as it
  // goes, so that the packed block and the area grid are never both held in full.
  void MoveAreasTo(Rraster& area) {
    const routing::RoutedCell* cells = cells_.get();
    const auto base = reinterpret_cast<std::uintptr_t>(cells);
    std::uintptr_t released = base;
    for (std::int32_t r = 0; r <= rows_ + 1; ++r) {
      float* out = area[r];
      const routing::RoutedCell* in = cells + r * stride_;
      for (std::ptrdiff_t c = 0; c < stride_; ++c) out[c] = in[c].area;
      // Everything before row r is done with.
      const std::uintptr_t done = (reinterpret_cast<std::uintptr_t>(in) - base) / kPage * kPage + base;
      if (done > released) {
#if defined(__linux__)
        madvise(reinterpret_cast<void*>(released), done - released, MADV_DONTNEED);
#endif
        released = done;
      }
    }
    cells_.reset();
  }

 private:
  std::int32_t rows_;
  std::ptrdiff_t stride_;
  std::size_t bytes_ = 0;
  std::unique_ptr<routing::RoutedCell[], detail::FreeDeleter> cells_;
};

}  // namespace

void RouteAll(ProjectState& s, RoutingMethod method, std::int32_t connectivity, Rraster& area, StatusSink& status,
              const std::int32_t* pit, PitRecord* pits) {
  const bool ordered = !HoldsNaN(s);
  const std::int64_t n = static_cast<std::int64_t>(s.Rows) * s.Cols;
  SortCells(s, s.Dem);
  RoutedGrid cells(s, area);
  Context ctx = MakeContext(s, connectivity);
  ctx.cells = cells.data();
  ctx.ordered = ordered;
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
  cells.MoveAreasTo(area);
  // Pit cells get their pit's average inflow before the step ends.
  if (pit) {
    for (std::int32_t r = 1; r <= s.Rows; ++r) {
      for (std::int32_t c = 1; c <= s.Cols; ++c) {
        const std::ptrdiff_t i = ctx.Index(r, c);
        if (const std::int32_t k = pit[i]; k != 0) {
          area.data()[i] = static_cast<float>(pits[k].Inflow / static_cast<double>(pits[k].CellCount));
        }
      }
    }
  }
  status.SetStatus("");
}

}  // namespace routing

void CalcUpslopeArea(ProjectState& s, RoutingMethod method, std::int32_t connectivity, Rraster& area,
                     StatusSink& status) {
  routing::CheckOrderLimits(s);
  routing::CheckShapes(s, area);
  routing::RouteAll(s, method, connectivity, area, status, nullptr, nullptr);
}

const char* NoOutletMessage() {
  return "No outlet was found\rplease check quality of DEM or\runcheck pit correction option";
}

}  // namespace hilvan
