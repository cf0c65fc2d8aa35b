#include "terrain/tiled/process_run.h"

namespace hilvan::tiled {

// Pits tile by tile: found across the tiles before the sweep, summed after it. No process holds
// the pits of the whole grid: each keeps those its own tiles touch.

// The owner of a pit is the process whose tile holds its first cell, which holds the pit's record.
// A pit wholly inside a tile takes amounts only from that tile, so its shares never travel.
void Run::SumPits() {
  const PitDirectory& pits = *setup_.pits;
  const auto ownerOf = [&](std::int64_t id) { return static_cast<std::size_t>(OwnerOf(L_.TileOf(id))); };
  const auto me = static_cast<std::size_t>(rank_);
  std::vector<PitShare> shares;
  std::vector<std::vector<PitShare>> away(static_cast<std::size_t>(size_));
  for (const std::int64_t t : owned_) {
    for (const PitShare& p : std::exchange(tiles_[t].pitShares, {})) {
      const std::size_t owner = ownerOf(p.pit);
      (owner == me ? shares : away[owner]).push_back(p);
    }
  }
  // Each process asks the owners for the averages of the pits it holds and does not own.
  std::vector<std::vector<std::int64_t>> asked(static_cast<std::size_t>(size_));
  for (const StablePit& p : pits.Pits()) {
    const std::size_t owner = ownerOf(p.id);
    if (owner != me) asked[owner].push_back(p.id);
  }
  std::vector<std::vector<std::byte>> out(static_cast<std::size_t>(size_));
  for (std::size_t p = 0; p < out.size(); ++p) {
    Writer w;
    w.PutVector(away[p]);
    w.PutVector(asked[p]);
    std::vector<PitShare>().swap(away[p]);
    out[p] = w.Take();
  }
  std::vector<std::vector<std::int64_t>> asks;  // of this process, by asker
  for (const auto& bytes : ex_.AllToAll(std::move(out))) {
    Reader r(bytes);
    for (const PitShare& p : r.GetVector<PitShare>()) shares.push_back(p);
    asks.push_back(r.GetVector<std::int64_t>());
  }
  std::sort(shares.begin(), shares.end(), [](const PitShare& a, const PitShare& b) {
    return a.pit != b.pit ? a.pit < b.pit : GiverBefore(a, b);
  });
  const auto keep = [&](std::int64_t id, double inflow) {
    const StablePit* pit = pits.Find(id);
    if (!pit) throw Error("An unknown pit received flow (an internal fault)");
    pitAverage_.push_back({id, PitAverage(inflow, pit->cellCount)});
  };
  for (std::size_t k = 0; k < shares.size();) {
    const std::int64_t id = shares[k].pit;
    double inflow = 0.0;
    for (; k < shares.size() && shares[k].pit == id; ++k) inflow += shares[k].amount;
    keep(id, inflow);
  }
  std::vector<PitShare>().swap(shares);
  // A pit wholly inside a tile belongs to that tile's process, which summed it as it swept.
  for (const std::int64_t t : owned_) {
    TileState& st = tiles_[t];
    for (std::size_t k = 0; k < st.pitsWithin.size(); ++k) keep(st.pitsWithin[k], st.inflowWithin[k]);
    std::vector<std::int64_t>().swap(st.pitsWithin);
    std::vector<double>().swap(st.inflowWithin);
  }
  std::sort(pitAverage_.begin(), pitAverage_.end(),
            [](const KnownAverage& a, const KnownAverage& b) { return a.id < b.id; });
  // The averages asked of this process (0 for a pit into which nothing was routed).
  std::vector<std::vector<std::byte>> answers(static_cast<std::size_t>(size_));
  for (std::size_t p = 0; p < answers.size(); ++p) {
    std::vector<KnownAverage> known;
    for (const std::int64_t id : asks[p]) known.push_back({id, AverageOf(id)});
    Writer w;
    w.PutVector(known);
    answers[p] = w.Take();
  }
  for (const auto& bytes : ex_.AllToAll(std::move(answers))) {
    Reader r(bytes);
    for (const KnownAverage& a : r.GetVector<KnownAverage>()) pitAverage_.push_back(a);
  }
  std::sort(pitAverage_.begin(), pitAverage_.end(),
            [](const KnownAverage& a, const KnownAverage& b) { return a.id < b.id; });
}

std::optional<PitDirectory> FindPits(InputRasters& in, const Layout& L, const Blocks& blocks, Exchange& ex,
                                     std::int32_t workers) {
  const int rank = ex.Rank(), size = ex.Size();
  const std::vector<std::int64_t> owned = TilesOf(FirstTiles(L, blocks, size), rank, size);
  std::vector<TilePits> mine(owned.size());
  std::string failure;
  try {
    std::mutex m;
    std::size_t next = 0;
    const auto tiles = static_cast<unsigned>(
        std::max<std::int32_t>(1, std::min<std::int32_t>(workers, static_cast<std::int32_t>(owned.size()))));
    detail::OnWorkers(tiles, [&](unsigned) {
                        const detail::ThreadsHere share(static_cast<unsigned>(workers) / tiles);
                        for (;;) {
                          std::size_t k;
                          {
                            std::lock_guard lock(m);
                            if (next >= owned.size()) return;
                            k = next++;
                          }
                          TileData data = ReadTile(in, L.Of(owned[k]));
                          mine[k] = SummarizeTilePits(ViewOf(data, L.rows, L.cols, owned[k]));
                        }
                      });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ex.Agree(failure);
  // Process 0 joins the rings of every tile; the pits wholly inside a tile stay with its owner.
  std::uint8_t withoutOutlet = 0;
  std::vector<std::vector<std::byte>> rings(static_cast<std::size_t>(size));
  {
    Writer w;
    for (const TilePits& t : mine) {
      withoutOutlet |= static_cast<std::uint8_t>(
          std::any_of(t.pits.begin(), t.pits.end(), [](const StablePit& p) { return p.outletRow < 0; }));
      TilePits ring;
      ring.tileIndex = t.tileIndex;
      ring.gridRows = t.gridRows;
      ring.gridCols = t.gridCols;
      ring.tile = t.tile;
      ring.components = t.components;
      ring.edge = t.edge;
      w.PutVector(SerializeTilePits(ring));
    }
    w.Put(withoutOutlet);
    rings[0] = w.Take();
  }
  std::vector<std::vector<std::byte>> parts(static_cast<std::size_t>(size));
  failure.clear();
  auto received = ex.AllToAll(std::move(rings));
  if (rank == 0) {
    try {
      std::vector<std::vector<std::int32_t>> of(static_cast<std::size_t>(size));  // tiles of each process
      std::vector<TilePits> all;
      for (std::size_t p = 0; p < received.size(); ++p) {
        Reader r(received[p]);
        while (r.Left() > 1) {
          all.push_back(DeserializeTilePits(r.GetVector<std::byte>()));
          of[p].push_back(all.back().tileIndex);
        }
        withoutOutlet |= r.Get<std::uint8_t>();
        std::vector<std::byte>().swap(received[p]);
      }
      const PitJoin join(std::move(all));
      withoutOutlet |= static_cast<std::uint8_t>(join.AnyWithoutOutlet());
      for (std::size_t p = 0; p < parts.size(); ++p) {
        Writer w;
        w.Put(withoutOutlet);
        const std::vector<std::byte> part = join.PartFor(of[p]);
        w.bytes.insert(w.bytes.end(), part.begin(), part.end());
        parts[p] = w.Take();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  ex.Agree(failure);
  const auto back = ex.AllToAll(std::move(parts));
  const std::span<const std::byte> part(back[0]);
  if (part.empty()) throw Error("The pits of the tiles were not joined (an internal fault)");
  if (part[0] != std::byte{0}) return std::nullopt;
  return PitDirectory(std::move(mine), part.subspan(1));
}

}  // namespace hilvan::tiled
