#pragma once
// Routing one tile: a sweep over its cells in the stable order that stops where an amount from
// another tile may still come, and goes on from there once the tile that sends it has passed that
// point. Every amount is then added in its place, and no cell is routed twice.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "raster/error.h"
#include "terrain/cell_order.h"
#include "terrain/model_options.h"
#include "terrain/stable_pits.h"
#include "terrain/tile_layout.h"
#include "terrain/tile_pass.h"
#include "terrain/tiled/tile_source.h"

namespace hilvan::tiled {

using routing::EdgeTransfer;
using routing::PitShare;

// The order in which a cell adds what its givers pass it, whichever tile or process they lie in:
// by giver (height, then position), then in the order each giver passed its amounts.
template <typename Amount>
bool GiverBefore(const Amount& a, const Amount& b) {
  if (a.giver != b.giver) return RoutedBefore(a.giverZ, a.giver, b.giverZ, b.giver);
  return a.seq < b.seq;
}

// How far a tile has routed: the next cell it will route; before its first cell while it has not
// started, after everything once it is done.
struct Key {
  float z = std::numeric_limits<float>::infinity();
  std::int64_t position = kNotStarted;
  static constexpr std::int64_t kNotStarted = -1;
  static constexpr std::int64_t kFinished = std::numeric_limits<std::int64_t>::max();
};

// Whether the cell (z, position) comes before `next` in the order, i.e. has been routed by a tile
// whose next cell is `next`.
inline bool RoutedBy(float z, std::int64_t position, const Key& next) {
  if (next.position == Key::kFinished) return true;
  if (next.position == Key::kNotStarted) return false;
  return RoutedBefore(z, position, next.z, next.position);
}

struct RouteSetup {
  const Layout* layout;
  RoutingMethod method;
  std::int32_t connectivity;
  bool pit;
  const PitDirectory* pits;
};

// How far the sweeps a tile may wait on have come, as the tile last heard: those of the tiles
// around it, and the earliest of every other tile's (for a pit's outlet). A few keys, whatever the
// number of tiles.
struct Progress {
  std::vector<std::pair<std::int64_t, Key>> around;
  Key othersEarliest;
  const Key& Of(std::int64_t tile) const {
    for (const auto& [t, k] : around)
      if (t == tile) return k;
    throw Error("A tile waits on one that is not beside it (an internal fault)");
  }
};

// What a tile waits for: a cell of another tile that may pass something into it.
struct Wait {
  float z;
  std::int64_t position;
  std::int64_t tile;
};

class TileRun {
 public:
  TileRun(InputRasters& in, std::int64_t index, const RouteSetup& setup)
      : setup_(setup), index_(index), data_(ReadTile(in, setup.layout->Of(index))) {
    using namespace routing;
    const Layout& L = *setup.layout;
    ProjectState& s = data_.s;
    const std::ptrdiff_t stride = s.Dem.stride();
    ctx_ = MakeContext(s, setup.connectivity);
    ctx_.ordered = true;
    cells_.resize(s.Dem.size());
    for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i] = {s.Dem.data()[i], 0.0f, s.Parcels.data()[i], 0};
    ctx_.cells = cells_.data();
    side_.rows = s.Rows;
    side_.cols = s.Cols;
    side_.row0 = data_.w.row;
    side_.col0 = data_.w.col;
    side_.gridRows = L.rows;
    side_.gridCols = L.cols;
    side_.stride = stride;
    side_.out = &out_;
    side_.late = &late_;
    side_.held = &held_;
    side_.pitShares = &pitShares_;
    waitsForAll_.assign(cells_.size(), 0);
    if (setup.pit) SetUpPits();

    // The halo: each cell counts as routed once the sweep passes it; one that lies above a cell of
    // this tile may pass something into it, so the sweep waits there for the tile that owns it.
    for (std::int32_t i = 0; i <= s.Rows + 1; ++i) {
      for (std::int32_t j = 0; j <= s.Cols + 1; ++j) {
        if (i >= 1 && i <= s.Rows && j >= 1 && j <= s.Cols) continue;
        const std::ptrdiff_t h = i * stride + j;
        if (data_.state[static_cast<std::size_t>(h)] == kCellOutside || cells_[h].parcel == 0) continue;
        const std::int64_t position = side_.Position(h);
        halo_.push_back({cells_[h].z, position, h});
        bool above = false;
        for (int n = 0; n < 8; ++n) {
          const std::ptrdiff_t y = h + ctx_.neighbour[n];
          above = above || (side_.InTile(y) && cells_[y].z <= cells_[h].z);
        }
        if (above) waits_.push_back({cells_[h].z, position, L.TileOf(position)});
      }
    }
    const auto earlier = [](const auto& a, const auto& b) { return RoutedBefore(a.z, a.position, b.z, b.position); };
    std::sort(halo_.begin(), halo_.end(), earlier);
    std::sort(waits_.begin(), waits_.end(), earlier);
    SortCellsStable(s, s.Dem);
    k_ = static_cast<std::int64_t>(s.Rows) * s.Cols;
  }

  // An amount from another tile: added in its giver's turn, or kept aside when its receiver comes
  // earlier in the order than its giver.
  void Receive(const EdgeTransfer& e) {
    const std::ptrdiff_t r = side_.LocalOf(e.receiver);
    if (r < 0) throw Error("An amount between tiles reached the wrong tile (an internal fault)");
    if (RoutedBefore(e.giverZ, e.giver, cells_[r].z, e.receiver)) {
      if (waitsForAll_[static_cast<std::size_t>(r)]) {
        held_.push_back(e);
        return;
      }
      pending_.push_back(e);
      std::push_heap(pending_.begin(), pending_.end(), Later);
    } else {
      late_.push_back(e);
    }
  }

  // The next cell to route.
  Key Next() const {
    if (k_ < 1) return {-std::numeric_limits<float>::infinity(), Key::kFinished};
    const std::ptrdiff_t c = ctx_.Index(data_.s.Order.row[k_], data_.s.Order.col[k_]);
    return {cells_[c].z, side_.Position(c)};
  }
  bool Finished() const { return k_ < 1; }

  // Routes as far as `next` (what every tile has routed) allows. The tile it waits on, or -1 for
  // every tile (a pit's outlet), is in Blocker() when it stops short.
  // Every `shareEvery` cells it calls share(next), which hands on what the sweep sent and how
  // far it came, and refreshes `next`: tiles that wait on this one go on meanwhile.
  void Advance(Progress& next, std::int64_t shareEvery, const std::function<void(Progress&)>& share) {
    using namespace routing;
    ProjectState& s = data_.s;
    std::int64_t shareAt = k_ - shareEvery;
    while (k_ >= 1) {
      if (k_ <= shareAt) {
        share(next);
        shareAt = k_ - shareEvery;
      }
      const std::ptrdiff_t c = ctx_.Index(s.Order.row[k_], s.Order.col[k_]);
      const float zc = cells_[c].z;
      const std::int64_t pc = side_.Position(c);
      // Everything before c: halo cells routed, waits, amounts sent in, in the order of the grid.
      for (;;) {
        const Halo* h = haloNext_ < halo_.size() ? &halo_[haloNext_] : nullptr;
        const Wait* w = waitNext_ < waits_.size() ? &waits_[waitNext_] : nullptr;
        const EdgeTransfer* e = pending_.empty() ? nullptr : &pending_.front();
        if (h && RoutedBefore(h->z, h->position, zc, pc)) {
          cells_[h->local].processed = 1;
          ++haloNext_;
          continue;
        }
        // A wait comes before the amounts of the same giver: it makes sure they have all come.
        if (w && RoutedBefore(w->z, w->position, zc, pc) &&
            (!e || !RoutedBefore(e->giverZ, e->giver, w->z, w->position))) {
          if (!RoutedBy(w->z, w->position, next.Of(w->tile))) {
            blocker_ = w->tile;
            return;
          }
          ++waitNext_;
          continue;
        }
        if (e && RoutedBefore(e->giverZ, e->giver, zc, pc)) {
          Accumulate(cells_[side_.LocalOf(e->receiver)].area, e->amount);
          std::pop_heap(pending_.begin(), pending_.end(), Later);
          pending_.pop_back();
          continue;
        }
        break;
      }
      // A pit's outlet takes amounts from cells anywhere along the pit: every tile must have passed it.
      if (waitsForAll_[static_cast<std::size_t>(c)]) {
        if (RoutedBefore(next.othersEarliest.z, next.othersEarliest.position, zc, pc)) {
          blocker_ = -1;
          return;
        }
        if (!pending_.empty() && RoutedBefore(pending_.front().giverZ, pending_.front().giver, zc, pc)) continue;
        // Now everything before it has come, from this tile and from the others: add it in order.
        std::vector<EdgeTransfer> mine;
        std::erase_if(held_, [&](const EdgeTransfer& e) {
          if (e.receiver != pc) return false;
          mine.push_back(e);
          return true;
        });
        std::sort(mine.begin(), mine.end(), GiverBefore<EdgeTransfer>);
        for (const EdgeTransfer& e : mine) Accumulate(cells_[c].area, e.amount);
      }
      // Cells routed before the tile was set aside are routed again only to rebuild its areas: what
      // they gave other tiles, pits or late cells was sent the first time.
      const bool replayed = k_ > replayTo_;
      --k_;
      if (cells_[c].parcel == 0) continue;
      const std::size_t outBefore = out_.size(), lateBefore = late_.size(), sharesBefore = pitShares_.size();
      const double own =
          setup_.pit ? ctx_.cellArea : ctx_.cellArea / std::cos(static_cast<double>(s.Slope.data()[c]));
      side_.seq = 0;
      bool addHalf = true;
      switch (setup_.method) {
        case RoutingMethod::SteepestDescent:
          addHalf = SteepestDescentTileStep(ctx_, side_, c, own);
          break;
        case RoutingMethod::MultipleFlow:
          addHalf = MultipleFlowTileStep(ctx_, side_, c, own);
          break;
        case RoutingMethod::FluxDecomposition:
        default:
          addHalf = FluxDecompositionTileStep(ctx_, side_, c, own);
          break;
      }
      cells_[c].processed = 1;
      if (addHalf) AddTo(ctx_, c, ctx_.halfCellArea);
      if (replayed) {
        out_.resize(outBefore);
        late_.resize(lateBefore);
        pitShares_.resize(sharesBefore);
      }
    }
    blocker_ = -2;
  }

  // Cells routed so far.
  std::int64_t Routed() const { return static_cast<std::int64_t>(data_.s.Rows) * data_.s.Cols - k_; }

  // Where the sweep stands, to set the tile aside and rebuild it later with ReplayTo.
  std::int64_t Position() const { return k_; }
  // A tile rebuilt after it was set aside at `position`: the sweep up to there sends nothing again.
  void ReplayTo(std::int64_t position) { replayTo_ = position; }

  // Bytes the tile holds while it waits.
  std::uint64_t Bytes() const {
    const ProjectState& s = data_.s;
    const auto of = [](const auto& v) { return static_cast<std::uint64_t>(v.capacity() * sizeof(v[0])); };
    return s.Dem.size() * (sizeof(float) * 3 + sizeof(std::int16_t)) + of(s.Order.row) + of(s.Order.col) +
           of(data_.state) + of(cells_) + of(pitOf_) + of(waitsForAll_) + of(halo_) + of(waits_) + of(pending_) +
           of(out_) + of(late_) + of(held_) + of(pitShares_);
  }

  std::int64_t Blocker() const { return blocker_; }
  // The cell of another tile it waits on, when Blocker() is a tile.
  const Wait& Waiting() const { return waits_[waitNext_]; }

  // The tile's areas, row by row, once finished.
  std::vector<float> Areas() const {
    const ProjectState& s = data_.s;
    std::vector<float> area(static_cast<std::size_t>(s.Rows) * static_cast<std::size_t>(s.Cols));
    std::size_t i = 0;
    for (std::int32_t r = 1; r <= s.Rows; ++r)
      for (std::int32_t c = 1; c <= s.Cols; ++c) area[i++] = cells_[ctx_.Index(r, c)].area;
    return area;
  }

  std::vector<EdgeTransfer> TakeOut() { return std::exchange(out_, {}); }
  std::vector<EdgeTransfer> TakeLate() { return std::exchange(late_, {}); }
  std::vector<PitShare> TakePitShares() { return std::exchange(pitShares_, {}); }

 private:
  struct Halo {
    float z;
    std::int64_t position;
    std::ptrdiff_t local;
  };

  // Heap order: the amount whose giver comes later sinks.
  static bool Later(const EdgeTransfer& a, const EdgeTransfer& b) { return GiverBefore(b, a); }

  // Local numbers 1.. for the pits of the tile and its halo.
  void SetUpPits() {
    const Layout& L = *setup_.layout;
    const ProjectState& s = data_.s;
    const std::ptrdiff_t stride = s.Dem.stride();
    std::vector<std::int64_t> ids(cells_.size(), -1);
    setup_.pits->Label(ViewOf(data_, L.rows, L.cols, index_), ids.data());
    pitOf_.assign(cells_.size(), 0);
    std::unordered_map<std::int64_t, std::int32_t> local;
    std::vector<std::uint8_t> widespread(1, 0);  // the pit reaches the halo or the tile's edge
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] < 0) continue;
      auto [it, fresh] = local.try_emplace(ids[i], static_cast<std::int32_t>(pitIds_.size()));
      if (fresh) {
        const StablePit* p = setup_.pits->Find(ids[i]);
        if (!p || p->outletRow < 0) throw Error("A pit of the DEM has no outlet");
        pitIds_.push_back(ids[i]);
        outlets_.push_back(p->outletRow * L.cols + p->outletCol);
        outletParcels_.push_back(p->outletParcel);
        widespread.push_back(0);
      }
      pitOf_[i] = it->second;
      const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(i) / stride, c = static_cast<std::ptrdiff_t>(i) % stride;
      if (r <= 1 || r >= s.Rows || c <= 1 || c >= s.Cols) widespread[static_cast<std::size_t>(it->second)] = 1;
    }
    ctx_.pit = pitOf_.data();
    side_.pitId = pitIds_.data();
    side_.outlet = outlets_.data();
    side_.outletParcel = outletParcels_.data();
    // The outlet of a pit that reaches beyond this tile may receive from cells of any tile along it.
    for (std::size_t k = 1; k < pitIds_.size(); ++k) {
      const std::ptrdiff_t o = side_.LocalOf(outlets_[k]);
      if (o >= 0 && widespread[k]) waitsForAll_[static_cast<std::size_t>(o)] = 1;
    }
    side_.holds = waitsForAll_.data();
  }

  RouteSetup setup_;
  std::int64_t index_;
  TileData data_;
  routing::Context ctx_;
  std::vector<routing::RoutedCell> cells_;
  routing::TileSide side_;
  std::vector<std::int32_t> pitOf_;
  std::vector<std::int64_t> pitIds_{-1}, outlets_{-1};
  std::vector<std::int16_t> outletParcels_{0};
  std::vector<std::uint8_t> waitsForAll_;
  std::vector<Halo> halo_;
  std::vector<Wait> waits_;
  std::size_t haloNext_ = 0, waitNext_ = 0;
  std::vector<EdgeTransfer> pending_;  // a heap, earliest giver on top
  std::int64_t k_ = 0;
  std::int64_t replayTo_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t blocker_ = -2;
  std::vector<EdgeTransfer> out_, late_, held_;
  std::vector<PitShare> pitShares_;
};

}  // namespace hilvan::tiled
