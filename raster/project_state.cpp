/*
 * Sizes, frees, clears and borders the grids of a run, which hold their data at rows 1..Rows and
 * columns 1..Cols inside a ring one cell wide. Allocation takes its size from the state, so Rows
 * and Cols must be set first. Two private templates do the border and clearing work for both grid
 * types, limited to the smaller of the state's and the grid's size.
 */
#include "raster/project_state.h"

#include <algorithm>

namespace hilvan {

void ProjectState::ReleaseGrids() {
  Dem.Release();
  Parcels.Release();
  Slope.Release();
  Aspect.Release();
  Order.Release();
  ClearDemMetadata();
}

void ProjectState::ClearDemMetadata() {
  // Swapping with an empty temporary hands the memory back; clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(DemNoData);
  NoDataValue.reset();
  CoordinateSystem.clear();
}

void AllocRraster(const ProjectState& s, Rraster& g) { g.Resize(s.Rows, s.Cols); }
void FreeRraster(Rraster& g) { g.Release(); }
void AllocGraster(const ProjectState& s, Graster& g) { g.Resize(s.Rows, s.Cols); }
void FreeGraster(Graster& g) { g.Release(); }

namespace {

// `value(r, c)` receives the nearest data cell's coordinates: in a 3 x 4 grid the corner [4][5]
// asks for (3, 4).
template <typename T, typename Source>
void SetBorder(const ProjectState& s, Grid<T>& g, Source value) {
  // Never step outside the block, even when the state and the grid disagree.
  const std::int32_t R = std::min(s.Rows, g.rows());
  const std::int32_t C = std::min(s.Cols, g.cols());
  if (g.empty() || R < 1 || C < 1) return;
  g[0][0] = value(1, 1);
  g[0][C + 1] = value(1, C);
  g[R + 1][0] = value(R, 1);
  g[R + 1][C + 1] = value(R, C);
  for (std::int32_t c = 1; c <= C; ++c) {
    g[0][c] = value(1, c);
    g[R + 1][c] = value(R, c);
  }
  for (std::int32_t r = 1; r <= R; ++r) {
    g[r][0] = value(r, 1);
    g[r][C + 1] = value(r, C);
  }
}

template <typename T>
void ClearData(const ProjectState& s, Grid<T>& g) {
  if (g.empty()) return;
  const std::int32_t R = std::min(s.Rows, g.rows());
  const std::int32_t C = std::min(s.Cols, g.cols());
  for (std::int32_t r = 1; r <= R; ++r) std::fill(g[r] + 1, g[r] + 1 + C, T{0});
}

}  // namespace

void FillBorder(const ProjectState& s, Rraster& g) {
  SetBorder(s, g, [&g](std::int32_t r, std::int32_t c) { return g[r][c]; });
}

void ZeroBorder(const ProjectState& s, Graster& g) {
  SetBorder(s, g, [](std::int32_t, std::int32_t) { return std::int16_t{0}; });
}

void ClearRraster(const ProjectState& s, Rraster& g) { ClearData(s, g); }
void ClearGraster(const ProjectState& s, Graster& g) { ClearData(s, g); }

}  // namespace hilvan
