/*
 * Finds flats, meaning connected groups of data cells at exactly one elevation, and records for
 * each its size and its lowest neighbouring cell as the outlet. Walk does the search for both
 * paths: DetectPitsStable runs it over a whole grid, and WalkTile runs it over one tile with its
 * halo. In the tiled path SummarizeTilePits splits off the flats on the tile's ring, PitJoin
 * merges those across tile edges, and PartFor packs what a group of tiles needs. PitDirectory
 * reads that part, and Label walks the tile again, so both walks must meet the same cells and give
 * the same numbers.
 */
#include "terrain/stable_pits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "raster/error.h"
#include "raster/huge_pages.h"
#include "terrain/byte_codec.h"

namespace hilvan {

namespace {

// The 8 neighbours, row by row; the opposite of direction k is 7 - k.
constexpr int kDr[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kDc[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
// For example direction 2 is (-1, 1) and 7 - 2 = 5 is (1, -1). Walk relies on this symmetry to
// find its way back, and the bits of haloJoins follow the same order of directions.
constexpr int Opposite(int k) { return 7 - k; }

// Minus infinity lets Offer compare cells without data and real elevations with one ordering: a
// no-data neighbour wins over any finite height, and two of them are decided by row and column.
constexpr double kNoDataHeight = -std::numeric_limits<double>::infinity();

// An outlet candidate: cells without data lie below every elevation; equally low cells by row,
// then column.
struct OutletKey {
  // Tells an empty key from a real one, because height 0.0 is also a valid elevation.
  bool found = false;
  bool noData = false;
  double height = 0.0;
  // Global and 0-based; -1 stands for no outlet, and FlatOf tests for it.
  std::int64_t row = -1, col = -1;
  std::int16_t parcel = 0;

  // Keeps the smallest of (height, row, column). This is a total order over cells, so the result
  // depends neither on the order of the offers nor on a cell being offered twice, which lets tiles
  // be walked apart and merged later. For example, after (5.0, row 3, col 7) an offer of (5.0, row
  // 2, col 9) replaces it, and an offer of (5.0, row 3, col 8) does not.
  void Offer(double h, std::int64_t r, std::int64_t c, std::int16_t cellParcel, bool cellNoData) {
    if (!found || h < height || (h == height && (r < row || (r == row && c < col)))) {
      found = true;
      noData = cellNoData;
      height = h;
      row = r;
      col = c;
      parcel = cellParcel;
    }
  }
};

// The cells walked lie in a block of (rows + 2) x (cols + 2), row by row, whose outer ring is
// never walked: a PitGrid with its border, or a tile with its halo. Block row 1 is global row
// rowOffset (0-based), block column 1 global column colOffset.
struct BlockShape {
  std::int64_t rows = 0, cols = 0;
  std::int64_t gridRows = 0, gridCols = 0;
  std::int64_t rowOffset = 0, colOffset = 0;
  std::int64_t Width() const { return cols + 2; }
  // Maps block to global coordinates, also for the halo: with rowOffset 100, block row 1 is global
  // row 100 and block row 0 is global row 99.
  std::int64_t GlobalRow(std::int64_t i) const { return rowOffset + i - 1; }
  std::int64_t GlobalCol(std::int64_t j) const { return colOffset + j - 1; }
  bool Inside(std::int64_t i, std::int64_t j) const { return i >= 1 && i <= rows && j >= 1 && j <= cols; }
};

// A whole grid in memory: cells beyond it are the border ring; NaN elevations count as no data.
struct GridCells : BlockShape {
  // Like parcel, this is indexed with the border included, while noData is not.
  const float* z = nullptr;
  const std::int16_t* parcel = nullptr;
  const std::uint8_t* noData = nullptr;  // rows x cols flags without the border, or none
  bool Outside(std::size_t, std::int64_t i, std::int64_t j) const { return !Inside(i, j); }
  // Only for cells that are not outside.
  bool Data(std::size_t p, std::int64_t i, std::int64_t j) const {
    // The flags need their own index: with cols = 10, cell (2, 3) has p = 2 * 12 + 3 = 27 but flag
    // (2 - 1) * 10 + 2 = 12. The border has no flags, hence the rule to ask only for cells that
    // are not outside.
    return !std::isnan(z[p]) && (noData == nullptr || noData[static_cast<std::size_t>((i - 1) * cols + (j - 1))] == 0);
  }
  float Z(std::size_t p) const { return z[p]; }
  std::int16_t Parcel(std::size_t p) const { return parcel[p]; }
};

// A tile and its halo.
struct ViewCells : BlockShape {
  const tiled::PitTileView* v = nullptr;
  // Goes by the state and not by the position, so a halo cell owned by a neighbouring tile still
  // counts as a neighbour and can be an outlet.
  bool Outside(std::size_t p, std::int64_t, std::int64_t) const {
    return v->state[p] != tiled::kCellData && v->state[p] != tiled::kCellNoData;
  }
  bool Data(std::size_t p, std::int64_t, std::int64_t) const {
    return v->state[p] == tiled::kCellData && !std::isnan(v->z[p]);
  }
  float Z(std::size_t p) const { return v->z[p]; }
  std::int16_t Parcel(std::size_t p) const { return v->parcel[p]; }
};

// What a walk learns of a flat.
struct Flat {
  float elevation = 0.0f;
  // The first cell in row-major order within the block, because the scans start each walk there;
  // the smallest one over all tiles becomes the pit's id.
  std::int64_t first = 0;  // global row-major index of its first cell
  std::int64_t cellCount = 0;
  // A flat without such a cell lies wholly on the grid's outer rows and columns and is not a pit.
  bool interior = false;     // a cell off the grid's first and last rows and columns
  // In a tile such a flat may go on in the next tile, so its count and outlet are not final until
  // PitJoin has run.
  bool reachesRing = false;  // a cell on the first or last row or column of the block
  OutletKey outlet;
};

// A data cell with a data neighbour of exactly its elevation.
template <class Cells>
bool HasEqualNeighbour(const Cells& cells, std::size_t p, std::int64_t i, std::int64_t j) {
  // The halo is looked at too, so a single cell of this tile whose equal neighbour lies in the
  // next tile is still walked and can be joined later. A lone cell without an equal neighbour
  // never starts a flat.
  const std::int64_t width = cells.Width();
  for (int k = 0; k < 8; ++k) {
    const std::int64_t qi = i + kDr[k], qj = j + kDc[k];
    const std::size_t q = static_cast<std::size_t>(qi * width + qj);
    if (!cells.Outside(q, qi, qj) && cells.Data(q, qi, qj) && cells.Z(q) == cells.Z(p)) return true;
  }
  return false;
}

// Marks of cells during a walk: the direction back to the cell each was reached from, or the start.
// Never a label.
constexpr std::int32_t kReachedFrom = -2;  // kReachedFrom - k: reached from direction k
// The way-back marks run from -2 to -9, so -10 is free for the start, and the labels in use (-1, 0
// and above) cannot be mistaken for either.
constexpr std::int32_t kStart = -10;

// Gives every cell of the block's part of the flat of (si, sj) whose label is `unvisited` the label
// `done`. Depth first without a stack: each cell's mark holds the way back, so a flat of any size
// needs no memory beyond the labels. Every neighbour of every cell of the flat is looked at once.
template <class Cells>
Flat Walk(const Cells& cells, std::int32_t* label, std::int64_t si, std::int64_t sj, std::int32_t unvisited,
          std::int32_t done) {
  // The start must be a data cell labelled `unvisited`, and `done` must differ from `unvisited`,
  // or finished cells would be entered again and the walk would not end.
  const std::int64_t width = cells.Width();
  std::int64_t i = si, j = sj;
  std::size_t p = static_cast<std::size_t>(i * width + j);
  Flat flat;
  flat.elevation = cells.Z(p);
  // Correct as the lowest index only because the callers scan row by row and start at the first
  // cell of the flat they meet.
  flat.first = cells.GlobalRow(i) * cells.gridCols + cells.GlobalCol(j);
  const auto arrive = [&] {
    const std::int64_t gr = cells.GlobalRow(i), gc = cells.GlobalCol(j);
    ++flat.cellCount;
    // In a grid of 5 rows only global rows 1 to 3 qualify, and likewise for columns. One such cell
    // is enough for the whole flat.
    flat.interior = flat.interior || (gr > 0 && gr < cells.gridRows - 1 && gc > 0 && gc < cells.gridCols - 1);
    flat.reachesRing = flat.reachesRing || i == 1 || i == cells.rows || j == 1 || j == cells.cols;
  };
  label[p] = kStart;
  arrive();
  int next = 0;
  for (;;) {
    bool deeper = false;
    while (next < 8 && !deeper) {
      // Advanced before the neighbour is looked at, so the scan never repeats a direction at this
      // cell.
      const int k = next++;
      const std::int64_t qi = i + kDr[k], qj = j + kDc[k];
      const std::size_t q = static_cast<std::size_t>(qi * width + qj);
      if (cells.Outside(q, qi, qj)) continue;
      const std::int64_t gr = cells.GlobalRow(qi), gc = cells.GlobalCol(qj);
      if (!cells.Data(q, qi, qj)) {
        // Tested before the elevation, since the stored height of a cell without data means
        // nothing and may be NaN.
        flat.outlet.Offer(kNoDataHeight, gr, gc, cells.Parcel(q), true);
      } else if (cells.Z(q) < flat.elevation) {
        // Higher neighbours fall through all the branches: they are neither part of the flat nor a
        // way out of it.
        flat.outlet.Offer(cells.Z(q), gr, gc, cells.Parcel(q), false);
      } else if (cells.Z(q) == flat.elevation && cells.Inside(qi, qj) && label[q] == unvisited) {
        // The mark takes the cell out of `unvisited` and holds the way home. Going east (k = 4)
        // stores -2 - 3 = -5; on the return back = -2 - (-5) = 3, which is west. Halo and border
        // cells are never entered, as Inside fails for them.
        label[q] = kReachedFrom - Opposite(k);
        i = qi;
        j = qj;
        p = q;
        next = 0;
        deeper = true;
        arrive();
      }
    }
    if (deeper) continue;
    // Read before the label is overwritten, because it is the sole record of the way back.
    const std::int32_t mark = label[p];
    label[p] = done;
    if (mark == kStart) break;
    const int back = kReachedFrom - mark;
    i += kDr[back];
    j += kDc[back];
    p = static_cast<std::size_t>(i * width + j);
    // Resumes at the parent just after the direction that led here: with back = 3 the parent had
    // taken direction 4, so it goes on with 5. The parent's earlier directions are already dealt
    // with.
    next = Opposite(back) + 1;
  }
  return flat;
}

constexpr std::int32_t kNoPit = -1;

}  // namespace

// Writes into `pits` the index of each cell's record in the returned table, 0 where there is no
// pit. Entry 0 of the table is a placeholder, so the first pit gets number 1.
std::vector<PitRecord> DetectPitsStable(const ProjectState& s, PitGrid& pits, const CancelFlag& cancel) {
  pits.Resize(s.Rows, s.Cols);
  detail::AdviseHugePages(pits);
  // The labels double as the walk's working memory, with 0 meaning unvisited, so everything
  // including the border must start at 0.
  std::fill(pits.data(), pits.data() + pits.size(), 0);
  GridCells cells;
  // The offsets stay 0, so global rows and columns here are the 1-based block ones less 1.
  cells.rows = cells.gridRows = s.Rows;
  cells.cols = cells.gridCols = s.Cols;
  cells.z = s.Dem.data();
  cells.parcel = s.Parcels.data();
  cells.noData = s.DemNoData.empty() ? nullptr : s.DemNoData.data();
  std::int32_t* label = pits.data();
  const std::int64_t width = cells.Width();
  std::vector<PitRecord> table(1);
  for (std::int64_t i = 1; i <= cells.rows; ++i) {
    cancel.ThrowIfRequested();
    for (std::int64_t j = 1; j <= cells.cols; ++j) {
      const std::size_t p = static_cast<std::size_t>(i * width + j);
      // Any label but 0 means the cell was walked, including kNoPit, which keeps a flat on the rim
      // from being walked again from each of its cells.
      if (label[p] != 0 || !cells.Data(p, i, j) || !HasEqualNeighbour(cells, p, i, j)) continue;
      const auto number = static_cast<std::int32_t>(table.size());
      const Flat flat = Walk(cells, label, i, j, 0, number);
      // The first walk has already written `number`, so a second one turns exactly those cells
      // into kNoPit. Nothing is added to the table, and the next flat takes the same number, which
      // leaves the numbering without gaps.
      if (!flat.interior) {
        // All on the grid's outer rows and columns: kept apart until the scan is done.
        Walk(cells, label, i, j, number, kNoPit);
        continue;
      }
      PitRecord pit;
      pit.CellCount = static_cast<std::int32_t>(flat.cellCount);
      if (flat.outlet.found) {
        // From the 0-based global index back to the 1-based rows and columns of the grids.
        pit.OutletRow = static_cast<std::int32_t>(flat.outlet.row + 1);
        pit.OutletCol = static_cast<std::int32_t>(flat.outlet.col + 1);
      }
      table.push_back(pit);
    }
  }
  // Flats marked kNoPit have no interior cell, so it is enough to visit the rim. With Cols = 5 the
  // middle rows step by 4 and touch columns 1 and 5; the lower bound of 1 keeps the loop moving
  // when there is a single column.
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    const std::int32_t step = (r == 1 || r == s.Rows) ? 1 : std::max(1, s.Cols - 1);
    for (std::int32_t c = 1; c <= s.Cols; c += step) {
      if (pits[r][c] == kNoPit) pits[r][c] = 0;
    }
  }
  return table;
}

namespace tiled {

namespace {

void CheckView(const PitTileView& v) {
  if (v.tile.rows < 1 || v.tile.cols < 1 || v.gridRows < 1 || v.gridCols < 1 || v.tile.row < 0 || v.tile.col < 0 ||
      v.tile.row + v.tile.rows > v.gridRows || v.tile.col + v.tile.cols > v.gridCols || v.z == nullptr ||
      v.state == nullptr || v.parcel == nullptr) {
    throw Error("A tile for pit detection lies outside its grid or has no cells");
  }
  // Flats are numbered and positioned in 32-bit integers, so the cells with the halo must fit:
  // 40000 x 40000 gives about 1.6 billion and passes, 60000 x 60000 gives about 3.6 billion and is
  // refused. The product is formed in 64 bits so that the test itself cannot overflow.
  if ((static_cast<std::int64_t>(v.tile.rows) + 2) * (static_cast<std::int64_t>(v.tile.cols) + 2) >
      std::numeric_limits<std::int32_t>::max()) {
    throw Error("A tile for pit detection has too many cells");
  }
}

// Walks every flat of the tile in the order of their first cells, numbering them from 0 in
// `label` (per cell of the view, -1 elsewhere), and hands each to onFlat(number, flat).
template <class OnFlat>
void WalkTile(const PitTileView& v, std::vector<std::int32_t>& label, OnFlat onFlat) {
  // Comes first because the loops below index the view's arrays by these sizes without further
  // tests.
  CheckView(v);
  ViewCells cells;
  cells.rows = v.tile.rows;
  cells.cols = v.tile.cols;
  cells.gridRows = v.gridRows;
  cells.gridCols = v.gridCols;
  cells.rowOffset = v.tile.row;
  cells.colOffset = v.tile.col;
  cells.v = &v;
  const std::int64_t width = cells.Width();
  // Here -1 is unvisited and 0 is the first flat, unlike in DetectPitsStable. Halo cells are never
  // entered and so keep -1.
  label.assign(static_cast<std::size_t>((cells.rows + 2) * width), -1);
  std::int32_t number = 0;
  for (std::int64_t i = 1; i <= cells.rows; ++i) {
    for (std::int64_t j = 1; j <= cells.cols; ++j) {
      const std::size_t p = static_cast<std::size_t>(i * width + j);
      if (label[p] != -1 || !cells.Data(p, i, j) || !HasEqualNeighbour(cells, p, i, j)) continue;
      // Every flat takes a number, kept or not, in an order fixed by the cells alone. That is what
      // lets Label match its own walk to the numbers stored in a summary.
      onFlat(number, Walk(cells, label.data(), i, j, -1, number));
      ++number;
    }
  }
}

StablePit PitOf(const Flat& f) {
  StablePit pit;
  pit.id = f.first;
  pit.cellCount = f.cellCount;
  pit.elevation = f.elevation;
  if (f.outlet.found) {
    pit.outletRow = f.outlet.row;
    pit.outletCol = f.outlet.col;
    pit.outletParcel = f.outlet.parcel;
  }
  return pit;
}

// `local` is the flat's number from WalkTile, not its position in the components, so the values
// can have gaps.
TilePits::Component ComponentOf(std::int32_t local, const Flat& f) {
  TilePits::Component c;
  c.local = local;
  c.first = f.first;
  c.cellCount = f.cellCount;
  c.elevation = f.elevation;
  c.interior = f.interior;
  if (f.outlet.found) {
    c.outletNoData = f.outlet.noData;
    // A no-data outlet is carried by its flag, with 0 in place of minus infinity; FlatOf puts the
    // infinity back. For a data outlet the conversion loses nothing, since the height came from a
    // float.
    c.outletZ = f.outlet.noData ? 0.0f : static_cast<float>(f.outlet.height);
    c.outletRow = f.outlet.row;
    c.outletCol = f.outlet.col;
    c.outletParcel = f.outlet.parcel;
  }
  return c;
}

// Undoes ComponentOf, so that PitJoin can merge parts of a flat with the same Offer rule as the
// walk.
Flat FlatOf(const TilePits::Component& c) {
  Flat f;
  f.elevation = c.elevation;
  f.first = c.first;
  f.cellCount = c.cellCount;
  f.interior = c.interior;
  // Only flats on the ring are kept as components, so this holds without being stored.
  f.reachesRing = true;
  if (c.outletRow >= 0) {
    f.outlet.Offer(c.outletNoData ? kNoDataHeight : static_cast<double>(c.outletZ), c.outletRow, c.outletCol,
                   c.outletParcel, c.outletNoData);
  }
  return f;
}

[[noreturn]] void Malformed() { throw Error("Malformed pit summary of a tile"); }
[[noreturn]] void Misfit() { throw Error("The pit summaries of the tiles do not fit together"); }

constexpr std::uint32_t kSummaryMagic = 0x54495048;  // "HPIT"
// The reader refuses any other number, so a change of the layout needs a new one.
constexpr std::uint32_t kSummaryVersion = 2;
// The bytes of one record as SerializeTilePits writes it, field by field: 48 here, 13 for an edge
// cell and 38 for a pit. A field added there must be added here too, or DeserializeTilePits
// rejects every summary on its length.
constexpr std::size_t kComponentBytes = 4 + 8 + 8 + 4 + 1 + 1 + 4 + 8 + 8 + 2;
constexpr std::size_t kEdgeCellBytes = 8 + 4 + 1;
constexpr std::size_t kPitBytes = 8 + 8 + 4 + 8 + 8 + 2;
// Grids of more cells than this cannot be indexed with room to spare.
constexpr std::int64_t kMaxGridCells = std::int64_t{1} << 60;

}  // namespace

// Splits the tile's flats in two: one that stays off the ring has had all its neighbours seen and
// is final, while one on the ring goes out as a component with its edge cells, to be completed by
// PitJoin.
TilePits SummarizeTilePits(const PitTileView& v) {
  TilePits t;
  t.tileIndex = v.tileIndex;
  t.gridRows = v.gridRows;
  t.gridCols = v.gridCols;
  t.tile = v.tile;
  std::vector<std::int32_t> label;
  std::vector<std::int32_t> position;  // of each flat in t.components, -1 when not there
  WalkTile(v, label, [&](std::int32_t number, const Flat& f) {
    position.push_back(f.reachesRing ? static_cast<std::int32_t>(t.components.size()) : -1);
    if (f.reachesRing) {
      t.components.push_back(ComponentOf(number, f));
    } else if (f.interior) {
      t.pits.push_back(PitOf(f));
    }
  });
  const std::int64_t rows = v.tile.rows, cols = v.tile.cols;
  const std::int64_t width = cols + 2;
  for (std::int64_t i = 1; i <= rows; ++i) {
    // Only the outer ring: every cell of the first and last rows, two of the others.
    const std::int64_t step = (i == 1 || i == rows || cols == 1) ? 1 : cols - 1;
    for (std::int64_t j = 1; j <= cols; j += step) {
      const std::size_t p = static_cast<std::size_t>(i * width + j);
      if (label[p] < 0) continue;
      TilePits::EdgeCell cell;
      // The scan runs row by row, so the indices come out strictly ascending, as
      // DeserializeTilePits demands.
      cell.index = (v.tile.row + i - 1) * v.gridCols + (v.tile.col + j - 1);
      // Never -1 here: the cell is on the ring, so its flat reaches the ring and has a component.
      cell.component = position[static_cast<std::size_t>(label[p])];
      for (int k = 0; k < 8; ++k) {
        const std::int64_t qi = i + kDr[k], qj = j + kDc[k];
        const std::size_t q = static_cast<std::size_t>(qi * width + qj);
        const bool halo = qi == 0 || qi == rows + 1 || qj == 0 || qj == cols + 1;
        // Bit k says that the flat goes on into the neighbouring tile in direction k; an equal
        // cell to the east (k = 4) sets 16. A NaN in the halo compares unequal and sets nothing.
        if (halo && v.state[q] == kCellData && v.z[q] == v.z[p]) cell.haloJoins |= static_cast<std::uint8_t>(1u << k);
      }
      t.edge.push_back(cell);
    }
  }
  return t;
}

// The three counts go before the records so that the reader can check the whole length first. The
// order of the fields must stay that of DeserializeTilePits.
std::vector<std::byte> SerializeTilePits(const TilePits& t) {
  Writer w;
  w.Put(kSummaryMagic);
  w.Put(kSummaryVersion);
  w.Put(t.tileIndex);
  w.Put(t.gridRows);
  w.Put(t.gridCols);
  w.Put(static_cast<std::uint64_t>(t.components.size()));
  w.Put(static_cast<std::uint64_t>(t.edge.size()));
  w.Put(static_cast<std::uint64_t>(t.pits.size()));
  w.Put(t.tile);
  for (const TilePits::Component& c : t.components) {
    w.Put(c.local);
    w.Put(c.first);
    w.Put(c.cellCount);
    w.Put(c.elevation);
    w.Put(static_cast<std::uint8_t>(c.interior));
    w.Put(static_cast<std::uint8_t>(c.outletNoData));
    w.Put(c.outletZ);
    w.Put(c.outletRow);
    w.Put(c.outletCol);
    w.Put(c.outletParcel);
  }
  for (const TilePits::EdgeCell& e : t.edge) {
    w.Put(e.index);
    w.Put(e.component);
    w.Put(e.haloJoins);
  }
  for (const StablePit& p : t.pits) {
    w.Put(p.id);
    w.Put(p.cellCount);
    w.Put(p.elevation);
    w.Put(p.outletRow);
    w.Put(p.outletCol);
    w.Put(p.outletParcel);
  }
  return w.Take();
}

// Checks each value it later relies on as an index or a sort key, and throws at the first that
// does not fit, so PitJoin and PitDirectory can search the lists without sorting them by `local`
// again.
TilePits DeserializeTilePits(std::span<const std::byte> bytes) {
  Reader r(bytes, "Malformed pit summary of a tile");
  if (r.Get<std::uint32_t>() != kSummaryMagic || r.Get<std::uint32_t>() != kSummaryVersion) Malformed();
  TilePits t;
  t.tileIndex = r.Get<std::int32_t>();
  t.gridRows = r.Get<std::int64_t>();
  t.gridCols = r.Get<std::int64_t>();
  // Tested by division, because the product could overflow before it was compared.
  if (t.gridRows < 1 || t.gridCols < 1 || t.gridRows > kMaxGridCells / t.gridCols) Malformed();
  const std::int64_t cells = t.gridRows * t.gridCols;
  const auto components = r.Get<std::uint64_t>();
  const auto edgeCells = r.Get<std::uint64_t>();
  const auto pits = r.Get<std::uint64_t>();
  t.tile = r.Get<Window>();
  if (t.tile.rows < 1 || t.tile.cols < 1 || t.tile.row < 0 || t.tile.col < 0 || t.tile.row + t.tile.rows > t.gridRows ||
      t.tile.col + t.tile.cols > t.gridCols) {
    Malformed();
  }
  // Each count against what is left, so that no count can ask for more memory than the bytes hold.
  std::size_t left = r.Left();
  for (const auto& [count, size] : {std::pair{components, kComponentBytes}, std::pair{edgeCells, kEdgeCellBytes},
                                    std::pair{pits, kPitBytes}}) {
    // Division again avoids overflow: with 100 bytes left, 2 components of 48 pass and leave 4,
    // while 3 exceed 100 / 48 = 2 and are refused.
    if (count > left / size) Malformed();
    left -= count * size;
  }
  if (left != 0) Malformed();
  const auto inGrid = [&](std::int64_t row, std::int64_t col) {
    return row >= 0 && row < t.gridRows && col >= 0 && col < t.gridCols;
  };
  // No outlet, or one in the grid (below the flat, when its height is known).
  const auto outletFits = [&](std::int64_t row, std::int64_t col, bool heightKnown, float z, float elevation) {
    return (row == -1 && col == -1) || (inGrid(row, col) && (!heightKnown || z < elevation));
  };
  t.components.resize(components);
  for (std::size_t n = 0; n < components; ++n) {
    TilePits::Component& c = t.components[n];
    c.local = r.Get<std::int32_t>();
    c.first = r.Get<std::int64_t>();
    c.cellCount = r.Get<std::int64_t>();
    c.elevation = r.Get<float>();
    c.interior = r.GetBool();
    c.outletNoData = r.GetBool();
    c.outletZ = r.Get<float>();
    c.outletRow = r.Get<std::int64_t>();
    c.outletCol = r.Get<std::int64_t>();
    c.outletParcel = r.Get<std::int16_t>();
    // `local` must rise strictly because Label searches it by halves. One cell is allowed here, as
    // the rest of the flat may lie in other tiles; a pit inside a tile needs at least two.
    if (c.local < 0 || (n > 0 && c.local <= t.components[n - 1].local) || c.first < 0 || c.first >= cells ||
        c.cellCount < 1 || c.cellCount > cells || std::isnan(c.elevation) ||
        (c.outletNoData && c.outletRow == -1) ||
        !outletFits(c.outletRow, c.outletCol, !c.outletNoData, c.outletZ, c.elevation)) {
      Malformed();
    }
  }
  t.edge.resize(edgeCells);
  for (std::size_t n = 0; n < edgeCells; ++n) {
    TilePits::EdgeCell& e = t.edge[n];
    e.index = r.Get<std::int64_t>();
    e.component = r.Get<std::int32_t>();
    e.haloJoins = r.Get<std::uint8_t>();
    if (e.index < 0 || e.index >= cells || (n > 0 && e.index <= t.edge[n - 1].index) || e.component < 0 ||
        static_cast<std::uint64_t>(e.component) >= components) {
      Malformed();
    }
  }
  t.pits.resize(pits);
  for (std::size_t n = 0; n < pits; ++n) {
    StablePit& p = t.pits[n];
    p.id = r.Get<std::int64_t>();
    p.cellCount = r.Get<std::int64_t>();
    p.elevation = r.Get<float>();
    p.outletRow = r.Get<std::int64_t>();
    p.outletCol = r.Get<std::int64_t>();
    p.outletParcel = r.Get<std::int16_t>();
    if (p.id < 0 || p.id >= cells || (n > 0 && p.id <= t.pits[n - 1].id) || p.cellCount < 2 ||
        p.cellCount > cells || std::isnan(p.elevation) ||
        !outletFits(p.outletRow, p.outletCol, false, 0.0f, p.elevation)) {
      Malformed();
    }
  }
  return t;
}

// Needs the summaries of all tiles of the grid, in any order. Sorting by tile index makes the
// numbering of the nodes the same however they arrive.
PitJoin::PitJoin(std::vector<TilePits> everyTile) {
  std::sort(everyTile.begin(), everyTile.end(),
            [](const TilePits& a, const TilePits& b) { return a.tileIndex < b.tileIndex; });
  if (!everyTile.empty()) {
    gridRows_ = everyTile.front().gridRows;
    gridCols_ = everyTile.front().gridCols;
  }
  // One node per component on a tile's ring, tile by tile.
  std::vector<Flat> nodes;
  for (std::size_t n = 0; n < everyTile.size(); ++n) {
    TilePits& t = everyTile[n];
    if (t.gridRows != gridRows_ || t.gridCols != gridCols_ || (n > 0 && t.tileIndex == everyTile[n - 1].tileIndex)) {
      Misfit();
    }
    tileIndex_.push_back(t.tileIndex);
    window_.push_back(t.tile);
    // Where each tile's nodes begin; the extra entry after the loop closes the last range. Tiles
    // with 3, 0 and 2 components give 0, 3, 3, 5.
    firstNode_.push_back(nodes.size());
    for (const TilePits::Component& c : t.components) nodes.push_back(FlatOf(c));
    for (const TilePits::EdgeCell& e : t.edge) {
      if (e.component < 0 || static_cast<std::size_t>(e.component) >= t.components.size()) Misfit();
      edge_.push_back({e.index, firstNode_.back() + static_cast<std::size_t>(e.component)});
    }
    // Pits inside a tile take no part in the joining, so their memory is given back at once.
    std::vector<StablePit>().swap(t.pits);
  }
  firstNode_.push_back(nodes.size());
  std::sort(edge_.begin(), edge_.end(), [](const EdgeEntry& a, const EdgeEntry& b) { return a.index < b.index; });
  for (std::size_t n = 1; n < edge_.size(); ++n) {
    // A cell belongs to one tile, so an index met twice means overlapping tiles.
    if (edge_[n].index == edge_[n - 1].index) Misfit();
  }

  // Components joined across tile edges: a union-find whose roots are the lowest nodes.
  std::vector<std::size_t> parent(nodes.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  // Halves the path as it climbs, which keeps later searches short.
  const auto root = [&parent](std::size_t a) {
    while (parent[a] != a) {
      parent[a] = parent[parent[a]];
      a = parent[a];
    }
    return a;
  };
  for (std::size_t n = 0; n < everyTile.size(); ++n) {
    for (const TilePits::EdgeCell& e : everyTile[n].edge) {
      if (e.haloJoins == 0) continue;
      const std::size_t node = firstNode_[n] + static_cast<std::size_t>(e.component);
      // Row and column from the row-major index: with 100 columns, 1205 is row 12, column 5.
      const std::int64_t row = e.index / gridCols_, col = e.index % gridCols_;
      for (int k = 0; k < 8; ++k) {
        if ((e.haloJoins & (1u << k)) == 0) continue;
        const std::int64_t qr = row + kDr[k], qc = col + kDc[k];
        if (qr < 0 || qr >= gridRows_ || qc < 0 || qc >= gridCols_) Misfit();
        const std::optional<std::size_t> other = NodeOfEdgeCell(qr * gridCols_ + qc);
        // An equal neighbour across the edge sees this cell as equal in its own halo, so its tile
        // must have listed it at the same elevation. If not, the summaries come from different
        // data.
        if (!other || nodes[*other].elevation != nodes[node].elevation) Misfit();
        const std::size_t a = root(node), b = root(*other);
        // Linking the higher root to the lower keeps the lowest node of a group as its root,
        // whichever side reports the join first.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
  }
  everyTile.clear();
  everyTile.shrink_to_fit();

  // Adds each node to its root, whose own values are already in place and must not be counted
  // twice. Parts of 3 and 4 cells with first cells 250 and 180 become one flat of 7 cells with id
  // 180.
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const std::size_t a = root(n);
    if (a == n) continue;
    Flat& g = nodes[a];
    const Flat& c = nodes[n];
    g.first = std::min(g.first, c.first);
    g.cellCount += c.cellCount;
    g.interior = g.interior || c.interior;
    if (c.outlet.found) g.outlet.Offer(c.outlet.height, c.outlet.row, c.outlet.col, c.outlet.parcel, c.outlet.noData);
  }
  nodePit_.assign(nodes.size(), -1);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const std::size_t a = root(n);
    const Flat& g = nodes[a];
    // The whole flat is judged only now, by the same interior rule as in DetectPitsStable: a part
    // on the grid's rim counts once any joined part is off it.
    if (!g.interior || g.cellCount < 2) continue;
    // Every node gets the id, but the pit itself is recorded once, at the root.
    nodePit_[n] = g.first;
    if (a == n) joined_.push_back(PitOf(g));
  }
  std::sort(joined_.begin(), joined_.end(), [](const StablePit& a, const StablePit& b) { return a.id < b.id; });
}

// Valid only once edge_ is sorted, which the constructor does before its first call. Empty for a
// cell that is in no flat or not on a tile's ring.
std::optional<std::size_t> PitJoin::NodeOfEdgeCell(std::int64_t index) const {
  const auto it = std::lower_bound(edge_.begin(), edge_.end(), index,
                                   [](const EdgeEntry& e, std::int64_t i) { return e.index < i; });
  if (it == edge_.end() || it->index != index) return std::nullopt;
  return it->node;
}

const StablePit* PitJoin::Joined(std::int64_t id) const {
  const auto it =
      std::lower_bound(joined_.begin(), joined_.end(), id, [](const StablePit& p, std::int64_t i) { return p.id < i; });
  return it != joined_.end() && it->id == id ? &*it : nullptr;
}

// Speaks only for pits that touch a tile's ring, since the constructor drops the others.
bool PitJoin::AnyWithoutOutlet() const {
  return std::any_of(joined_.begin(), joined_.end(), [](const StablePit& p) { return p.outletRow < 0; });
}

// Writes, in this order, the pit id of each component of the tiles, the pit cells in their halos,
// and the records of every joined pit named by either. The PitDirectory that reads it must be
// given the same tiles in the same order.
std::vector<std::byte> PitJoin::PartFor(std::span<const std::int32_t> tiles) const {
  Writer w;
  std::vector<std::int64_t> touched;
  std::vector<std::size_t> positions;
  w.Put(static_cast<std::uint64_t>(tiles.size()));
  for (const std::int32_t t : tiles) {
    const auto at = std::lower_bound(tileIndex_.begin(), tileIndex_.end(), t);
    if (at == tileIndex_.end() || *at != t) Misfit();
    const auto n = static_cast<std::size_t>(at - tileIndex_.begin());
    positions.push_back(n);
    w.Put(t);
    w.Put(static_cast<std::uint64_t>(firstNode_[n + 1] - firstNode_[n]));
    for (std::size_t k = firstNode_[n]; k < firstNode_[n + 1]; ++k) {
      w.Put(nodePit_[k]);
      if (nodePit_[k] >= 0) touched.push_back(nodePit_[k]);
    }
  }
  // The halo rings of the tiles, cell by cell; a cell in two halos is written once.
  std::vector<std::pair<std::int64_t, std::int64_t>> halo;
  for (const std::size_t n : positions) {
    const Window& v = window_[n];
    for (std::int64_t r = v.row - 1; r <= v.row + v.rows; ++r) {
      if (r < 0 || r >= gridRows_) continue;
      const bool across = r == v.row - 1 || r == v.row + v.rows;
      // Whole rows above and below the tile, and just the two side columns between them: a tile at
      // column 10 with 5 columns visits 9 and 15.
      const std::int64_t step = across ? 1 : v.cols + 1;
      for (std::int64_t c = v.col - 1; c <= v.col + v.cols; c += step) {
        if (c < 0 || c >= gridCols_) continue;
        const std::int64_t index = r * gridCols_ + c;
        const auto node = NodeOfEdgeCell(index);
        if (!node || nodePit_[*node] < 0) continue;
        halo.emplace_back(index, nodePit_[*node]);
        touched.push_back(nodePit_[*node]);
      }
    }
  }
  // Label searches these by index, and PitDirectory keeps them in the order written here.
  std::sort(halo.begin(), halo.end());
  halo.erase(std::unique(halo.begin(), halo.end()), halo.end());
  w.Put(static_cast<std::uint64_t>(halo.size()));
  for (const auto& [index, pit] : halo) {
    w.Put(index);
    w.Put(pit);
  }
  // A pit can be named by several components and halo cells but must be written once, as
  // PitDirectory refuses a repeated id.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  w.Put(static_cast<std::uint64_t>(touched.size()));
  for (const std::int64_t id : touched) {
    const StablePit* p = Joined(id);
    if (!p) Misfit();
    w.Put(*p);
  }
  return w.Take();
}

namespace {

std::vector<std::int32_t> IndicesOf(const std::vector<TilePits>& tiles) {
  std::vector<std::int32_t> out;
  for (const TilePits& t : tiles) out.push_back(t.tileIndex);
  return out;
}

}  // namespace

// For one holder of all tiles: the join is made from a copy, and its part covers every tile in the
// order given, as the other constructor expects. The bytes of the part live until that constructor
// has returned.
PitDirectory::PitDirectory(std::vector<TilePits> everyTile)
    : PitDirectory(everyTile, PitJoin(everyTile).PartFor(IndicesOf(everyTile))) {}

PitDirectory::PitDirectory(std::vector<TilePits> ownTiles, std::span<const std::byte> part) {
  Reader r(part, "The pit summaries of the tiles do not fit together");
  if (r.Get<std::uint64_t>() != ownTiles.size()) Misfit();
  std::size_t inside = 0;
  for (const TilePits& t : ownTiles) inside += t.pits.size();
  pits_.reserve(inside);
  for (TilePits& t : ownTiles) {
    // The part names its tiles in the order PartFor was given them, so a different order or
    // another number of components is caught here.
    if (r.Get<std::int32_t>() != t.tileIndex || r.Get<std::uint64_t>() != t.components.size()) Misfit();
    if (tiles_.empty()) {
      gridRows_ = t.gridRows;
      gridCols_ = t.gridCols;
    } else if (t.gridRows != gridRows_ || t.gridCols != gridCols_) {
      Misfit();
    }
    Tile tile;
    tile.tileIndex = t.tileIndex;
    for (const TilePits::Component& c : t.components) {
      // `locals` and `pitOf` run in parallel: position n in both belongs to the same component.
      tile.locals.push_back(c.local);
      tile.pitOf.push_back(r.Get<std::int64_t>());
    }
    tiles_.push_back(std::move(tile));
    // Moved a tile at a time, so that the pits are held about once, never twice.
    pits_.insert(pits_.end(), t.pits.begin(), t.pits.end());
    std::vector<StablePit>().swap(t.pits);
  }
  ownTiles.clear();
  halo_.resize(static_cast<std::size_t>(r.Get<std::uint64_t>()));
  for (HaloCell& h : halo_) {
    h.index = r.Get<std::int64_t>();
    h.pit = r.Get<std::int64_t>();
  }
  const auto joined = r.Get<std::uint64_t>();
  // Joined pits go into the same list as those inside the tiles, so that Find needs one search for
  // both kinds.
  for (std::uint64_t k = 0; k < joined; ++k) pits_.push_back(r.Get<StablePit>());
  if (r.More()) Misfit();
  std::sort(tiles_.begin(), tiles_.end(), [](const Tile& a, const Tile& b) { return a.tileIndex < b.tileIndex; });
  std::sort(pits_.begin(), pits_.end(), [](const StablePit& a, const StablePit& b) { return a.id < b.id; });
  for (std::size_t n = 1; n < tiles_.size(); ++n) {
    if (tiles_[n].tileIndex == tiles_[n - 1].tileIndex) Misfit();
  }
  for (std::size_t n = 1; n < pits_.size(); ++n) {
    if (pits_[n].id == pits_[n - 1].id) Misfit();
  }
}

// Covers the pits inside the own tiles and the joined ones that touch them or their halos, not
// those elsewhere in the grid.
bool PitDirectory::AnyWithoutOutlet() const {
  return std::any_of(pits_.begin(), pits_.end(), [](const StablePit& p) { return p.outletRow < 0; });
}

// Relies on the sort at the end of the constructor. Cells without a pit carry -1, for which this
// returns null, as ids start at 0.
const StablePit* PitDirectory::Find(std::int64_t id) const {
  const auto it =
      std::lower_bound(pits_.begin(), pits_.end(), id, [](const StablePit& p, std::int64_t i) { return p.id < i; });
  return it != pits_.end() && it->id == id ? &*it : nullptr;
}

// Fills `ids` for the whole view with its halo, (rows + 2) x (cols + 2) values, with the global
// pit id or -1. The view must hold the same cells as when it was summarised, since the flats are
// matched by number alone.
void PitDirectory::Label(const PitTileView& v, std::int64_t* ids) const {
  if (v.gridRows != gridRows_ || v.gridCols != gridCols_) throw Error("The tile lies in another grid than the pits");
  const auto tile = std::lower_bound(tiles_.begin(), tiles_.end(), v.tileIndex,
                                     [](const Tile& t, std::int32_t i) { return t.tileIndex < i; });
  if (tile == tiles_.end() || tile->tileIndex != v.tileIndex) throw Error("The tile has no pit summary");
  std::vector<std::int32_t> label;
  std::vector<std::int64_t> idOf;  // of each flat of the tile
  WalkTile(v, label, [&](std::int32_t number, const Flat& f) {
    std::int64_t id = -1;
    if (f.reachesRing) {
      const auto at = std::lower_bound(tile->locals.begin(), tile->locals.end(), number);
      // A ring flat that the summary does not list shows that the cells have changed since.
      if (at == tile->locals.end() || *at != number) throw Error("The tile differs from its pit summary");
      id = tile->pitOf[static_cast<std::size_t>(at - tile->locals.begin())];
    } else if (f.interior) {
      // The same id that PitOf gave this flat in the summary, so it needs no lookup.
      id = f.first;
    }
    // Pushed for every flat, also those that are no pit, so that a label can be used directly as
    // the index.
    idOf.push_back(id);
  });
  const std::int64_t rows = v.tile.rows, cols = v.tile.cols;
  const std::int64_t width = cols + 2;
  for (std::int64_t i = 0; i <= rows + 1; ++i) {
    for (std::int64_t j = 0; j <= cols + 1; ++j) {
      const std::size_t p = static_cast<std::size_t>(i * width + j);
      std::int64_t id = -1;
      if (i >= 1 && i <= rows && j >= 1 && j <= cols) {
        if (label[p] >= 0) id = idOf[static_cast<std::size_t>(label[p])];
      } else if (v.state[p] == kCellData && !std::isnan(v.z[p])) {
        // A halo cell: what the tile that owns it found, kept for the cells on its ring.
        const std::int64_t gr = v.tile.row + i - 1, gc = v.tile.col + j - 1;
        if (gr >= 0 && gr < gridRows_ && gc >= 0 && gc < gridCols_) {
          const std::int64_t index = gr * gridCols_ + gc;
          const auto h = std::lower_bound(halo_.begin(), halo_.end(), index,
                                          [](const HaloCell& c, std::int64_t x) { return c.index < x; });
          // PartFor writes only halo cells that belong to a pit, so a cell not found keeps -1.
          if (h != halo_.end() && h->index == index) id = h->pit;
        }
      }
      ids[p] = id;
    }
  }
}

}  // namespace tiled
}  // namespace hilvan
