#include "terrain/tiled/sweep.h"

namespace hilvan::tiled {

// An amount from another tile: added in its giver's turn, or kept aside when its receiver comes
// earlier in the order than its giver.
void TileRun::Receive(const EdgeTransfer& e) {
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

// Routes as far as `next` (what every tile has routed) allows. The tile it waits on, or -1 for
// every tile (a pit's outlet), is in Blocker() when it stops short.
// Every `shareEvery` cells it calls share(next), which hands on what the sweep sent and how
// far it came, and refreshes `next`: tiles that wait on this one go on meanwhile.
void TileRun::Advance(Progress& next, std::int64_t shareEvery, const std::function<void(Progress&)>& share) {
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
    const double own = OwnAreaOf(ctx_, setup_.pit, s.Slope.data()[c]);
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

// Bytes the tile holds while it waits.
std::uint64_t TileRun::Bytes() const {
  const ProjectState& s = data_.s;
  const auto of = [](const auto& v) { return static_cast<std::uint64_t>(v.capacity() * sizeof(v[0])); };
  return s.Dem.size() * (sizeof(float) * 3 + sizeof(std::int16_t)) + of(s.Order.row) + of(s.Order.col) +
         of(data_.state) + of(cells_) + of(pitOf_) + of(waitsForAll_) + of(halo_) + of(waits_) + of(pending_) +
         of(out_) + of(late_) + of(held_) + of(pitShares_);
}

// The tile's areas, row by row, once finished.
std::vector<float> TileRun::Areas() const {
  const ProjectState& s = data_.s;
  std::vector<float> area(static_cast<std::size_t>(s.Rows) * static_cast<std::size_t>(s.Cols));
  std::size_t i = 0;
  for (std::int32_t r = 1; r <= s.Rows; ++r)
    for (std::int32_t c = 1; c <= s.Cols; ++c) area[i++] = cells_[ctx_.Index(r, c)].area;
  return area;
}

// Local numbers 1.. for the pits of the tile and its halo.
void TileRun::SetUpPits() {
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
    if (!widespread[k]) pitsWithin_.push_back(pitIds_[k]);
  }
  std::sort(pitsWithin_.begin(), pitsWithin_.end());
  side_.holds = waitsForAll_.data();
}

}  // namespace hilvan::tiled
