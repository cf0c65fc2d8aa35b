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
#include "terrain/tiled/layout.h"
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
  void Receive(const EdgeTransfer& e);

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
  void Advance(Progress& next, std::int64_t shareEvery, const std::function<void(Progress&)>& share);

  // Cells routed so far.
  std::int64_t Routed() const { return static_cast<std::int64_t>(data_.s.Rows) * data_.s.Cols - k_; }

  // Where the sweep stands, to set the tile aside and rebuild it later with ReplayTo.
  std::int64_t Position() const { return k_; }
  // A tile rebuilt after it was set aside at `position`: the sweep up to there sends nothing again.
  void ReplayTo(std::int64_t position) { replayTo_ = position; }

  // Bytes the tile holds while it waits.
  std::uint64_t Bytes() const;

  std::int64_t Blocker() const { return blocker_; }
  // The cell of another tile it waits on, when Blocker() is a tile.
  const Wait& Waiting() const { return waits_[waitNext_]; }

  // The tile's areas, row by row, once finished.
  std::vector<float> Areas() const;

  std::vector<EdgeTransfer> TakeOut() { return std::exchange(out_, {}); }
  std::vector<EdgeTransfer> TakeLate() { return std::exchange(late_, {}); }
  std::vector<PitShare> TakePitShares() { return std::exchange(pitShares_, {}); }
  // The pits that lie wholly inside the tile, away from its edge, ascending: their shares all come
  // from this tile's sweep, in the order of their givers.
  const std::vector<std::int64_t>& PitsWithin() const { return pitsWithin_; }

 private:
  struct Halo {
    float z;
    std::int64_t position;
    std::ptrdiff_t local;
  };

  // Heap order: the amount whose giver comes later sinks.
  static bool Later(const EdgeTransfer& a, const EdgeTransfer& b) { return GiverBefore(b, a); }

  // Local numbers 1.. for the pits of the tile and its halo.
  void SetUpPits();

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
  std::vector<std::int64_t> pitsWithin_;  // ids, ascending
};

}  // namespace hilvan::tiled
