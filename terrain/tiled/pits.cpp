#include "terrain/tiled/process_run.h"

namespace hilvan::tiled {

// Pits tile by tile: found across the tiles before the sweep, summed after it.

// Sums the pit inflows in the order of their givers, at the process that owns each pit, and
// gives every process the average of every pit its tiles hold.
void Run::SumPits() {
  std::map<std::int64_t, std::vector<PitShare>> byPitOut;
  for (const std::int64_t t : owned_)
    for (const PitShare& p : tiles_[t].pitShares) byPitOut[p.pit].push_back(p);
  std::vector<std::vector<PitShare>> perRank(static_cast<std::size_t>(size_));
  for (auto& [id, shares] : byPitOut)
    for (const PitShare& p : shares) perRank[static_cast<std::size_t>(id % size_)].push_back(p);
  std::vector<std::vector<std::byte>> out(static_cast<std::size_t>(size_));
  for (int p = 0; p < size_; ++p) {
    Writer w;
    w.PutVector(perRank[static_cast<std::size_t>(p)]);
    out[static_cast<std::size_t>(p)] = std::move(w.bytes);
  }
  const auto in = ex_.AllToAll(std::move(out));
  std::map<std::int64_t, std::vector<PitShare>> byPit;
  for (const auto& bytes : in) {
    Reader r(bytes);
    for (const PitShare& p : r.GetVector<PitShare>()) byPit[p.pit].push_back(p);
  }
  struct Average {
    std::int64_t id;
    float value;
  };
  std::vector<Average> mine;
  for (auto& [id, shares] : byPit) {
    std::sort(shares.begin(), shares.end(), GiverBefore<PitShare>);
    double inflow = 0.0;
    for (const PitShare& p : shares) inflow += p.amount;
    const StablePit* pit = setup_.pits->Find(id);
    if (!pit) throw Error("An unknown pit received flow (an internal fault)");
    mine.push_back({id, PitAverage(inflow, pit->cellCount)});
  }
  std::vector<std::vector<std::byte>> everyone(static_cast<std::size_t>(size_));
  for (int p = 0; p < size_; ++p) {
    Writer w;
    w.PutVector(mine);
    everyone[static_cast<std::size_t>(p)] = std::move(w.bytes);
  }
  for (const auto& bytes : ex_.AllToAll(std::move(everyone))) {
    Reader r(bytes);
    for (const Average& a : r.GetVector<Average>()) pitAverage_[a.id] = a.value;
  }
}

// Finds the pits of the whole grid: each process summarizes its tiles, every process merges all.
std::optional<PitDirectory> FindPits(InputRasters& in, const Layout& L, Exchange& ex, std::int32_t workers) {
  const int rank = ex.Rank(), size = ex.Size();
  std::vector<std::int64_t> owned;
  for (std::int64_t t = rank; t < L.Count(); t += size) owned.push_back(t);
  std::vector<std::vector<std::byte>> mine(owned.size());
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
                          mine[k] = SerializeTilePits(SummarizeTilePits(ViewOf(data, L.rows, L.cols, owned[k])));
                        }
                      });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ex.Agree(failure);
  Writer w;
  for (const auto& b : mine) w.PutVector(b);
  std::vector<std::vector<std::byte>> out(static_cast<std::size_t>(size), w.bytes);
  std::vector<TilePits> all;
  for (const auto& bytes : ex.AllToAll(std::move(out))) {
    Reader r(bytes);
    while (r.More()) {
      const auto b = r.GetVector<std::byte>();
      all.push_back(DeserializeTilePits(b));
    }
  }
  return PitDirectory(std::move(all));
}

}  // namespace hilvan::tiled
