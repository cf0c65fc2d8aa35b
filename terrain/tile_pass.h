#pragma once
// Routing one tile of a larger grid in the stable order. The tile's grid has a one-cell halo as its
// border ring; what the tile's cells pass into the halo, or into a pit outlet beyond the tile, is
// kept as transfers for the tiles that own those cells, and what they pass into this tile is added
// in the order of its givers. An amount that reaches a cell already routed (a level target of flux
// decomposition, a pit outlet) is kept aside and added after the cell's own area, in the order of
// its givers, as the whole-grid run adds it. Private to the routing sources.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "terrain/routing_context.h"

namespace hilvan::routing {

// An amount passed from a cell into a cell of another tile. Its place among the receiver's inflows
// is the giver's place in the order (height, then position), then `seq` among the giver's amounts.
struct EdgeTransfer {
  std::int64_t receiver = 0;  // row-major position in the grid, 0-based
  std::int64_t giver = 0;
  float giverZ = 0.0f;
  std::uint32_t seq = 0;
  double amount = 0.0;  // past the parcel border: added as it is
};

// An amount redirected into a pit, summed with the others in the order of their givers.
struct PitShare {
  std::int64_t pit = 0;
  std::int64_t giver = 0;
  float giverZ = 0.0f;
  std::uint32_t seq = 0;
  double amount = 0.0;
};

// The tile's place in the grid and what leaves it.
struct TileSide {
  std::int32_t rows = 0, cols = 0;      // the tile's cells are rows 1..rows, columns 1..cols of its grid
  std::int64_t row0 = 0, col0 = 0;      // grid row and column of its cell (1, 1)
  std::int64_t gridRows = 0, gridCols = 0;
  std::ptrdiff_t stride = 0;
  // Per local pit number (Context::pit): its id and the position and parcel of its outlet.
  const std::int64_t* pitId = nullptr;
  const std::int64_t* outlet = nullptr;
  const std::int16_t* outletParcel = nullptr;
  std::vector<EdgeTransfer>* out = nullptr;
  std::vector<EdgeTransfer>* late = nullptr;  // amounts into this tile's routed cells
  // Outlets that take amounts from other tiles too: what reaches them waits in `held` for the
  // outlet's turn, when all of it is added in the order of the givers.
  const std::uint8_t* holds = nullptr;
  std::vector<EdgeTransfer>* held = nullptr;
  std::vector<PitShare>* pitShares = nullptr;
  std::uint32_t seq = 0;  // amounts passed so far by the cell being routed

  std::int64_t GridRow(std::ptrdiff_t i) const { return static_cast<std::int64_t>(i / stride) - 1 + row0; }
  std::int64_t GridCol(std::ptrdiff_t i) const { return static_cast<std::int64_t>(i % stride) - 1 + col0; }
  std::int64_t Position(std::ptrdiff_t i) const { return GridRow(i) * gridCols + GridCol(i); }
  bool InTile(std::ptrdiff_t i) const {
    const std::ptrdiff_t r = i / stride, c = i % stride;
    return r >= 1 && r <= rows && c >= 1 && c <= cols;
  }
  bool InGrid(std::ptrdiff_t i) const {
    const std::int64_t r = GridRow(i), c = GridCol(i);
    return r >= 0 && r < gridRows && c >= 0 && c < gridCols;
  }
  // The tile-grid index of a grid position, or -1 when it lies outside the tile.
  std::ptrdiff_t LocalOf(std::int64_t position) const {
    const std::int64_t r = position / gridCols - row0 + 1, c = position % gridCols - col0 + 1;
    if (r < 1 || r > rows || c < 1 || c > cols) return -1;
    return static_cast<std::ptrdiff_t>(r) * stride + static_cast<std::ptrdiff_t>(c);
  }
};

// Where a tile's step puts the amounts of the routed cell c (see routing_context.h): into the tile
// when the cell that receives lies in it, as transfers for the tiles that own the halo and the pit
// outlets beyond the tile; what passes over the edge of the grid leaves it.
struct TileTransfers {
  const Context& ctx;
  TileSide& t;
  std::ptrdiff_t c;

  void Add(std::ptrdiff_t to, double delivered) const {
    const std::uint32_t seq = t.seq++;
    if (t.InTile(to)) {
      if (ctx.cells[to].processed) {
        t.late->push_back({t.Position(to), t.Position(c), ctx.cells[c].z, seq, delivered});
      } else if (t.holds && t.holds[to] && to != c) {
        // A cell passing to itself (a target in a pit whose outlet it is) has taken its held
        // amounts already: this one follows them at once, as in the run on the whole grid.
        t.held->push_back({t.Position(to), t.Position(c), ctx.cells[c].z, seq, delivered});
      } else {
        AddTo(ctx, to, delivered);
      }
      return;
    }
    if (!t.InGrid(to)) return;
    t.out->push_back({t.Position(to), t.Position(c), ctx.cells[c].z, seq, delivered});
  }

  std::int16_t OutletParcel(std::int32_t k) const { return t.outletParcel[k]; }

  void PitInflow(std::int32_t k, double amount) const {
    t.pitShares->push_back({t.pitId[k], t.Position(c), ctx.cells[c].z, t.seq++, amount});
  }

  // The outlet of pit k, wherever it lies.
  void AddToOutlet(std::int32_t k, double delivered) const {
    const std::ptrdiff_t local = t.LocalOf(t.outlet[k]);
    if (local >= 0) {
      Add(local, delivered);
      return;
    }
    t.out->push_back({t.outlet[k], t.Position(c), ctx.cells[c].z, t.seq++, delivered});
  }
};

// Each method's step for one cell c of a tile, with `own` its own area; false when the cell must
// not receive its half cell area: the step of the general pass, with TileTransfers. Processed flags
// are kept for the halo too, set as the sweep passes its cells, so what the order settles on the
// whole grid (Context::ordered) it settles in a tile.
bool SteepestDescentTileStep(const Context& ctx, TileSide& t, std::ptrdiff_t c, double own);
bool FluxDecompositionTileStep(const Context& ctx, TileSide& t, std::ptrdiff_t c, double own);
bool MultipleFlowTileStep(const Context& ctx, TileSide& t, std::ptrdiff_t c, double own);

}  // namespace hilvan::routing
