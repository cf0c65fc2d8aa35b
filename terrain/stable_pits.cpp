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

namespace hilvan {

namespace {

// The 8 neighbours, row by row.
constexpr int kDr[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kDc[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

// An outlet candidate: cells without data lie below every elevation; equally low cells by row,
// then column.
struct OutletKey {
  bool found = false;
  bool noData = false;
  double height = 0.0;
  std::int64_t row = -1, col = -1;
  std::int16_t parcel = 0;

  void Offer(double h, std::int64_t r, std::int64_t c, std::int16_t cellParcel = 0, bool cellNoData = false) {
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

constexpr double kNoDataHeight = -std::numeric_limits<double>::infinity();

}  // namespace

std::vector<PitRecord> DetectPitsStable(const ProjectState& s, PitGrid& pits, const CancelFlag& cancel) {
  pits.Resize(s.Rows, s.Cols);
  detail::AdviseHugePages(pits);
  std::fill(pits.data(), pits.data() + pits.size(), 0);
  std::vector<PitRecord> table(1);
  const std::int32_t rows = s.Rows;
  const std::int32_t cols = s.Cols;
  const Rraster& z = s.Dem;
  const std::uint8_t* noData = s.DemNoData.empty() ? nullptr : s.DemNoData.data();
  const auto isNoData = [&](std::int32_t r, std::int32_t c) {
    return (noData != nullptr && noData[static_cast<std::size_t>(r - 1) * cols + (c - 1)] != 0) ||
           std::isnan(z[r][c]);
  };
  const auto inGrid = [rows, cols](std::int32_t r, std::int32_t c) {
    return r >= 1 && r <= rows && c >= 1 && c <= cols;
  };
  const auto isInterior = [rows, cols](std::int32_t r, std::int32_t c) {
    return r > 1 && r < rows && c > 1 && c < cols;
  };
  // Cells of groups that lie wholly on the grid's outer rows and columns, marked -1 until the end.
  std::vector<std::pair<std::int32_t, std::int32_t>> edgeGroup;
  std::vector<std::pair<std::int32_t, std::int32_t>> stack;

  for (std::int32_t r = 1; r <= rows; ++r) {
    cancel.ThrowIfRequested();
    for (std::int32_t c = 1; c <= cols; ++c) {
      if (pits[r][c] != 0 || isNoData(r, c)) continue;
      const float e = z[r][c];
      bool seed = false;
      for (int k = 0; k < 8 && !seed; ++k) {
        const std::int32_t qr = r + kDr[k], qc = c + kDc[k];
        seed = inGrid(qr, qc) && z[qr][qc] == e && !isNoData(qr, qc);
      }
      if (!seed) continue;

      const std::int32_t label = static_cast<std::int32_t>(table.size());
      std::int64_t count = 0;
      bool interior = false;
      OutletKey outlet;
      const std::size_t edgeMark = edgeGroup.size();
      pits[r][c] = label;
      stack.assign(1, {r, c});
      while (!stack.empty()) {
        const auto [pr, pc] = stack.back();
        stack.pop_back();
        ++count;
        if (isInterior(pr, pc)) {
          interior = true;
        } else if (!interior) {
          edgeGroup.emplace_back(pr, pc);
        }
        for (int k = 0; k < 8; ++k) {
          const std::int32_t qr = pr + kDr[k], qc = pc + kDc[k];
          if (!inGrid(qr, qc)) continue;
          if (isNoData(qr, qc)) {
            outlet.Offer(kNoDataHeight, qr, qc);
          } else if (z[qr][qc] == e) {
            if (pits[qr][qc] == 0) {
              pits[qr][qc] = label;
              stack.emplace_back(qr, qc);
            }
          } else if (z[qr][qc] < e) {
            outlet.Offer(z[qr][qc], qr, qc);
          }
        }
      }
      if (!interior) {
        for (std::size_t i = edgeMark; i < edgeGroup.size(); ++i) pits[edgeGroup[i].first][edgeGroup[i].second] = -1;
        continue;
      }
      edgeGroup.resize(edgeMark);
      PitRecord pit;
      pit.CellCount = static_cast<std::int32_t>(count);
      if (outlet.found) {
        pit.OutletRow = static_cast<std::int32_t>(outlet.row);
        pit.OutletCol = static_cast<std::int32_t>(outlet.col);
      }
      table.push_back(pit);
    }
  }
  for (const auto& [r, c] : edgeGroup) pits[r][c] = 0;
  return table;
}

namespace tiled {

namespace {

bool IsData(const PitTileView& v, std::size_t p) { return v.state[p] == kCellData && !std::isnan(v.z[p]); }

// The components of one tile, numbered in the order of their first cells.
struct LocalComponents {
  std::vector<std::int32_t> label;  // per cell of the view; -1 outside every component and in the halo
  std::vector<TilePits::Component> all;
  std::vector<bool> reachesRing;  // a cell on the tile's outer ring
};

void CheckView(const PitTileView& v) {
  if (v.tile.rows < 1 || v.tile.cols < 1 || v.gridRows < 1 || v.gridCols < 1 || v.tile.row < 0 || v.tile.col < 0 ||
      v.tile.row + v.tile.rows > v.gridRows || v.tile.col + v.tile.cols > v.gridCols || v.z == nullptr ||
      v.state == nullptr || v.parcel == nullptr) {
    throw Error("A tile for pit detection lies outside its grid or has no cells");
  }
}

LocalComponents FindComponents(const PitTileView& v) {
  CheckView(v);
  const std::int64_t rows = v.tile.rows, cols = v.tile.cols;
  const std::int64_t width = cols + 2;
  LocalComponents out;
  out.label.assign(static_cast<std::size_t>((rows + 2) * width), -1);
  std::vector<std::size_t> stack;
  for (std::int64_t i = 1; i <= rows; ++i) {
    for (std::int64_t j = 1; j <= cols; ++j) {
      const std::size_t p = static_cast<std::size_t>(i * width + j);
      if (out.label[p] != -1 || !IsData(v, p)) continue;
      const float e = v.z[p];
      bool candidate = false;
      for (int k = 0; k < 8 && !candidate; ++k) {
        const std::size_t q = static_cast<std::size_t>((i + kDr[k]) * width + j + kDc[k]);
        candidate = IsData(v, q) && v.z[q] == e;
      }
      if (!candidate) continue;

      const std::int32_t local = static_cast<std::int32_t>(out.all.size());
      TilePits::Component comp;
      comp.local = local;
      comp.first = (v.tile.row + i - 1) * v.gridCols + (v.tile.col + j - 1);
      comp.elevation = e;
      bool ring = false;
      OutletKey outlet;
      out.label[p] = local;
      stack.assign(1, p);
      while (!stack.empty()) {
        const std::size_t cell = stack.back();
        stack.pop_back();
        const std::int64_t ci = static_cast<std::int64_t>(cell) / width, cj = static_cast<std::int64_t>(cell) % width;
        const std::int64_t gr = v.tile.row + ci - 1, gc = v.tile.col + cj - 1;
        ++comp.cellCount;
        comp.interior = comp.interior || (gr > 0 && gr < v.gridRows - 1 && gc > 0 && gc < v.gridCols - 1);
        ring = ring || ci == 1 || ci == rows || cj == 1 || cj == cols;
        for (int k = 0; k < 8; ++k) {
          const std::int64_t qi = ci + kDr[k], qj = cj + kDc[k];
          const std::size_t q = static_cast<std::size_t>(qi * width + qj);
          if (v.state[q] != kCellData && v.state[q] != kCellNoData) continue;  // beyond the grid
          if (!IsData(v, q)) {
            outlet.Offer(kNoDataHeight, gr + kDr[k], gc + kDc[k], v.parcel[q], true);
          } else if (v.z[q] == e) {
            if (qi >= 1 && qi <= rows && qj >= 1 && qj <= cols && out.label[q] == -1) {
              out.label[q] = local;
              stack.push_back(q);
            }
          } else if (v.z[q] < e) {
            outlet.Offer(v.z[q], gr + kDr[k], gc + kDc[k], v.parcel[q]);
          }
        }
      }
      if (outlet.found) {
        comp.outletNoData = outlet.noData;
        comp.outletZ = comp.outletNoData ? 0.0f : static_cast<float>(outlet.height);
        comp.outletRow = outlet.row;
        comp.outletCol = outlet.col;
        comp.outletParcel = outlet.parcel;
      }
      out.all.push_back(comp);
      out.reachesRing.push_back(ring);
    }
  }
  return out;
}

// Components that can be part of a pit: those that may join others over the tile's edges, and
// those that are pits by themselves.
bool Kept(const TilePits::Component& comp, bool reachesRing) { return reachesRing || comp.interior; }

OutletKey KeyOf(const TilePits::Component& c) {
  OutletKey k;
  if (c.outletRow >= 0) {
    k.found = true;
    k.noData = c.outletNoData;
    k.height = c.outletNoData ? kNoDataHeight : static_cast<double>(c.outletZ);
    k.row = c.outletRow;
    k.col = c.outletCol;
    k.parcel = c.outletParcel;
  }
  return k;
}

// Plain bytes in the machine's order: every process of a run shares one architecture.
class ByteWriter {
 public:
  template <typename T>
  void Put(T value) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    std::memcpy(bytes_.data() + at, &value, sizeof(T));
  }
  std::vector<std::byte> Take() { return std::move(bytes_); }

 private:
  std::vector<std::byte> bytes_;
};

[[noreturn]] void Malformed() { throw Error("Malformed pit summary of a tile"); }
[[noreturn]] void Misfit() { throw Error("The pit summaries of the tiles do not fit together"); }

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  template <typename T>
  T Get() {
    if (bytes_.size() - pos_ < sizeof(T)) Malformed();
    T value;
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  bool GetBool() {
    const auto b = Get<std::uint8_t>();
    if (b > 1) Malformed();
    return b == 1;
  }
  std::size_t Left() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

constexpr std::uint32_t kSummaryMagic = 0x54495048;  // "HPIT"
constexpr std::uint32_t kSummaryVersion = 1;
constexpr std::size_t kComponentBytes = 4 + 8 + 8 + 4 + 1 + 1 + 4 + 8 + 8 + 2;
constexpr std::size_t kEdgeCellBytes = 8 + 4 + 1;
// Grids of more cells than this cannot be indexed with room to spare.
constexpr std::int64_t kMaxGridCells = std::int64_t{1} << 60;

}  // namespace

TilePits SummarizeTilePits(const PitTileView& v) {
  const LocalComponents found = FindComponents(v);
  TilePits t;
  t.tileIndex = v.tileIndex;
  t.gridRows = v.gridRows;
  t.gridCols = v.gridCols;
  std::vector<std::int32_t> position(found.all.size(), -1);
  for (std::size_t n = 0; n < found.all.size(); ++n) {
    if (!Kept(found.all[n], found.reachesRing[n])) continue;
    position[n] = static_cast<std::int32_t>(t.components.size());
    t.components.push_back(found.all[n]);
  }
  const std::int64_t rows = v.tile.rows, cols = v.tile.cols;
  const std::int64_t width = cols + 2;
  for (std::int64_t i = 1; i <= rows; ++i) {
    // Only the outer ring: every cell of the first and last rows, two of the others.
    const std::int64_t step = (i == 1 || i == rows || cols == 1) ? 1 : cols - 1;
    for (std::int64_t j = 1; j <= cols; j += step) {
      const std::size_t p = static_cast<std::size_t>(i * width + j);
      if (found.label[p] < 0) continue;
      TilePits::EdgeCell cell;
      cell.index = (v.tile.row + i - 1) * v.gridCols + (v.tile.col + j - 1);
      cell.component = position[static_cast<std::size_t>(found.label[p])];
      for (int k = 0; k < 8; ++k) {
        const std::int64_t qi = i + kDr[k], qj = j + kDc[k];
        const std::size_t q = static_cast<std::size_t>(qi * width + qj);
        const bool halo = qi == 0 || qi == rows + 1 || qj == 0 || qj == cols + 1;
        if (halo && IsData(v, q) && v.z[q] == v.z[p]) cell.haloJoins |= static_cast<std::uint8_t>(1u << k);
      }
      t.edge.push_back(cell);
    }
  }
  return t;
}

std::vector<std::byte> SerializeTilePits(const TilePits& t) {
  ByteWriter w;
  w.Put(kSummaryMagic);
  w.Put(kSummaryVersion);
  w.Put(t.tileIndex);
  w.Put(t.gridRows);
  w.Put(t.gridCols);
  w.Put(static_cast<std::uint64_t>(t.components.size()));
  w.Put(static_cast<std::uint64_t>(t.edge.size()));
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
  return w.Take();
}

TilePits DeserializeTilePits(std::span<const std::byte> bytes) {
  ByteReader r(bytes);
  if (r.Get<std::uint32_t>() != kSummaryMagic || r.Get<std::uint32_t>() != kSummaryVersion) Malformed();
  TilePits t;
  t.tileIndex = r.Get<std::int32_t>();
  t.gridRows = r.Get<std::int64_t>();
  t.gridCols = r.Get<std::int64_t>();
  if (t.gridRows < 1 || t.gridCols < 1 || t.gridRows > kMaxGridCells / t.gridCols) Malformed();
  const std::int64_t cells = t.gridRows * t.gridCols;
  const auto components = r.Get<std::uint64_t>();
  const auto edgeCells = r.Get<std::uint64_t>();
  if (components > r.Left() / kComponentBytes || edgeCells > (r.Left() - components * kComponentBytes) / kEdgeCellBytes ||
      r.Left() != components * kComponentBytes + edgeCells * kEdgeCellBytes) {
    Malformed();
  }
  const auto inGrid = [&](std::int64_t row, std::int64_t col) {
    return row >= 0 && row < t.gridRows && col >= 0 && col < t.gridCols;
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
    const bool noOutlet = c.outletRow == -1 && c.outletCol == -1 && !c.outletNoData;
    if (c.local < 0 || (n > 0 && c.local <= t.components[n - 1].local) || c.first < 0 || c.first >= cells ||
        c.cellCount < 1 || c.cellCount > cells || std::isnan(c.elevation) ||
        (!noOutlet && (!inGrid(c.outletRow, c.outletCol) || (!c.outletNoData && !(c.outletZ < c.elevation))))) {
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
  return t;
}

PitDirectory::PitDirectory(std::vector<TilePits> everyTile) {
  std::sort(everyTile.begin(), everyTile.end(),
            [](const TilePits& a, const TilePits& b) { return a.tileIndex < b.tileIndex; });
  if (!everyTile.empty()) {
    gridRows_ = everyTile.front().gridRows;
    gridCols_ = everyTile.front().gridCols;
  }
  // One node per kept component, tile by tile.
  struct Node {
    std::int64_t first, cellCount;
    float elevation;
    bool interior;
    OutletKey outlet;
  };
  std::vector<Node> nodes;
  for (std::size_t n = 0; n < everyTile.size(); ++n) {
    const TilePits& t = everyTile[n];
    if (t.gridRows != gridRows_ || t.gridCols != gridCols_ || (n > 0 && t.tileIndex == everyTile[n - 1].tileIndex)) {
      Misfit();
    }
    Tile tile;
    tile.tileIndex = t.tileIndex;
    tile.firstNode = nodes.size();
    for (const TilePits::Component& c : t.components) {
      tile.locals.push_back(c.local);
      nodes.push_back({c.first, c.cellCount, c.elevation, c.interior, KeyOf(c)});
    }
    for (const TilePits::EdgeCell& e : t.edge) {
      if (e.component < 0 || static_cast<std::size_t>(e.component) >= t.components.size()) Misfit();
      edge_.push_back({e.index, tile.firstNode + static_cast<std::size_t>(e.component)});
    }
    tiles_.push_back(std::move(tile));
  }
  std::sort(edge_.begin(), edge_.end(), [](const EdgeEntry& a, const EdgeEntry& b) { return a.index < b.index; });
  for (std::size_t n = 1; n < edge_.size(); ++n) {
    if (edge_[n].index == edge_[n - 1].index) Misfit();
  }

  std::vector<std::size_t> parent(nodes.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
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
      const std::size_t node = tiles_[n].firstNode + static_cast<std::size_t>(e.component);
      const std::int64_t row = e.index / gridCols_, col = e.index % gridCols_;
      for (int k = 0; k < 8; ++k) {
        if ((e.haloJoins & (1u << k)) == 0) continue;
        const std::int64_t qr = row + kDr[k], qc = col + kDc[k];
        if (qr < 0 || qr >= gridRows_ || qc < 0 || qc >= gridCols_) Misfit();
        const std::optional<std::size_t> other = NodeOfEdgeCell(qr * gridCols_ + qc);
        if (!other || nodes[*other].elevation != nodes[node].elevation) Misfit();
        const std::size_t a = root(node), b = root(*other);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
  }
  everyTile.clear();
  everyTile.shrink_to_fit();

  // Each group summed at its root.
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const std::size_t a = root(n);
    if (a == n) continue;
    Node& g = nodes[a];
    const Node& c = nodes[n];
    g.first = std::min(g.first, c.first);
    g.cellCount += c.cellCount;
    g.interior = g.interior || c.interior;
    if (c.outlet.found) g.outlet.Offer(c.outlet.height, c.outlet.row, c.outlet.col, c.outlet.parcel, c.outlet.noData);
  }
  nodePit_.assign(nodes.size(), -1);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const std::size_t a = root(n);
    const Node& g = nodes[a];
    if (!g.interior || g.cellCount < 2) continue;
    nodePit_[n] = g.first;
    if (a != n) continue;
    StablePit pit;
    pit.id = g.first;
    pit.cellCount = g.cellCount;
    pit.elevation = g.elevation;
    if (g.outlet.found) {
      pit.outletRow = g.outlet.row;
      pit.outletCol = g.outlet.col;
      pit.outletParcel = g.outlet.parcel;
    }
    pits_.push_back(pit);
  }
  std::sort(pits_.begin(), pits_.end(), [](const StablePit& a, const StablePit& b) { return a.id < b.id; });
}

std::optional<std::size_t> PitDirectory::NodeOfEdgeCell(std::int64_t index) const {
  const auto it = std::lower_bound(edge_.begin(), edge_.end(), index,
                                   [](const EdgeEntry& e, std::int64_t i) { return e.index < i; });
  if (it == edge_.end() || it->index != index) return std::nullopt;
  return it->node;
}

bool PitDirectory::AnyWithoutOutlet() const {
  return std::any_of(pits_.begin(), pits_.end(), [](const StablePit& p) { return p.outletRow < 0; });
}

const StablePit* PitDirectory::Find(std::int64_t id) const {
  const auto it =
      std::lower_bound(pits_.begin(), pits_.end(), id, [](const StablePit& p, std::int64_t i) { return p.id < i; });
  return it != pits_.end() && it->id == id ? &*it : nullptr;
}

void PitDirectory::Label(const PitTileView& v, std::int64_t* ids) const {
  if (v.gridRows != gridRows_ || v.gridCols != gridCols_) throw Error("The tile lies in another grid than the pits");
  const auto tile = std::lower_bound(tiles_.begin(), tiles_.end(), v.tileIndex,
                                     [](const Tile& t, std::int32_t i) { return t.tileIndex < i; });
  if (tile == tiles_.end() || tile->tileIndex != v.tileIndex) throw Error("The tile has no pit summary");
  const LocalComponents found = FindComponents(v);
  const std::int64_t rows = v.tile.rows, cols = v.tile.cols;
  const std::int64_t width = cols + 2;
  for (std::int64_t i = 0; i <= rows + 1; ++i) {
    for (std::int64_t j = 0; j <= cols + 1; ++j) {
      const std::size_t p = static_cast<std::size_t>(i * width + j);
      std::int64_t id = -1;
      if (i >= 1 && i <= rows && j >= 1 && j <= cols) {
        const std::int32_t local = found.label[p];
        const auto at = std::lower_bound(tile->locals.begin(), tile->locals.end(), local);
        if (local >= 0 && at != tile->locals.end() && *at == local) {
          id = nodePit_[tile->firstNode + static_cast<std::size_t>(at - tile->locals.begin())];
        }
      } else if (IsData(v, p)) {
        const std::int64_t gr = v.tile.row + i - 1, gc = v.tile.col + j - 1;
        if (gr >= 0 && gr < gridRows_ && gc >= 0 && gc < gridCols_) {
          if (const auto node = NodeOfEdgeCell(gr * gridCols_ + gc)) id = nodePit_[*node];
        }
      }
      ids[p] = id;
    }
  }
}

}  // namespace tiled

}  // namespace hilvan
