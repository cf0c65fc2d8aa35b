#pragma once
// Routing in the classic order, tile by tile on all cores, with the same bits. A cell's area is
// what its givers send it, added in the order the givers are routed, so a cell whose givers are
// all done can work out each giver's share itself, with the giver's own expressions, and add the
// shares in the givers' rank order (its place in the classic order). The grid is cut into square
// tiles, each swept in rank order by whichever worker holds it: inside a tile the givers push as
// in the classic pass, since a tile's own cells come in rank order; a cell on the tile's rim pulls
// instead, since some of its givers lie in other tiles, and the tile stops there while such a giver
// is not done, to go on once that tile has passed it. The globally earliest cell not yet routed
// has every giver done, so some tile can always go on. Private to the routing sources.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/page_block.h"
#include "terrain/routing_context.h"
#include "terrain/row_blocks.h"

namespace hilvan::routing {

// Grids of fewer cells than this keep the pass in elevation order; variables so that tests can
// take the pull on small grids, with tiny tiles and several threads.
inline std::atomic<std::int64_t> rankedPullFrom{1 << 18};
inline std::atomic<std::int32_t> rankedPullTileSide{0};  // a power of two; 0 for the default
inline std::atomic<unsigned> rankedPullThreads{0};       // 0 for as many as the run may use

// On how many threads a grid of n cells is routed by the pull; 0: by the pass in elevation order.
unsigned RankedPullThreads(std::int64_t n);

// Each worker's memo of own areas stays small enough to share the core's cache with its tile.
inline constexpr std::int64_t kPullMemoCells = 1 << 12;

// The bytes of the rank grid and the tiles' cell lists, which go into a block of at least this
// size when the caller hands one over.
std::size_t RankedPullBytes(const ProjectState& s);

// The tiles, the rank of every cell and the tiles' cells in rank order (built from s.Order).
class RankedTiles {
 public:
  RankedTiles(const ProjectState& s, std::int64_t n, unsigned threads, detail::PageBlock block);
  RankedTiles(const RankedTiles&) = delete;
  RankedTiles& operator=(const RankedTiles&) = delete;

  // Adds the givers' amounts into every cell of `area` (flat, border ring included), in the
  // classic order's bits. makeStep() gives each worker its step, which provides
  //   unsigned Givers(q, inside): bit i set where neighbour i of q gives to q (only bits of
  //     `inside`, the neighbours that are data cells, are asked for),
  //   void Share(c, send): c's routing step, calling send(i, x) with the amount x that c passes
  //     to its neighbour i, from the area c holds before its own share of the cell is added.
  // Data cells start from 0 (`area` must hold 0 there), border cells from what `area` holds.
  // Nothing else is added: the caller adds each routed cell's own share once the pass is done.
  template <typename MakeStep>
  void Run(const Context& ctx, float* area, StatusSink& status, MakeStep&& makeStep);

 private:
  struct Stop {
    std::int32_t tile = -1;  // the tile a giver lies in, -1 when the tile went to its end
    std::uint32_t rank = 0;  // the giver's rank
  };
  struct alignas(64) TileState {
    // The rank of the next cell the tile routes, 0 once it has ended: a cell of the tile is done
    // exactly when its rank is above this.
    std::atomic<std::uint32_t> standing{0};
    std::atomic<bool> held{false};  // a worker sweeps the tile
    // Where its last sweep stopped, for workers looking for a tile that can go on.
    std::atomic<std::int32_t> waitTile{-1};
    std::atomic<std::uint32_t> waitRank{0};
    std::int64_t at = 0;  // the next cell of its list, read and written by the holder only
  };

  bool Done(std::int32_t t, std::uint32_t rank) const {
    return rank > tile_[static_cast<std::size_t>(t)].standing.load(std::memory_order_acquire);
  }
  // Whether tile t has not ended and may go on as far as its last sweep knew.
  bool MayGoOn(std::int32_t t) const {
    const TileState& s = tile_[static_cast<std::size_t>(t)];
    if (s.standing.load(std::memory_order_relaxed) == 0 || s.held.load(std::memory_order_relaxed)) return false;
    const std::int32_t u = s.waitTile.load(std::memory_order_relaxed);
    return u < 0 || Done(u, s.waitRank.load(std::memory_order_relaxed));
  }
  // Sweeps tile t unless it has ended, waits, or another worker holds it; whether it went on.
  template <typename Step>
  bool TrySweep(const Context& ctx, std::int32_t t, float* area, Step& step);
  // Adds the givers of q into area[q] in their rank order; false when ready(i, rank) turns a
  // giver down (then nothing is written).
  template <typename Step, typename Ready>
  bool PullCell(const Context& ctx, std::ptrdiff_t q, unsigned inside, float start, float* area, Step& step,
                Ready&& ready) const;
  // Sweeps tile t from where it stands until it ends or waits; returns where it stopped.
  template <typename Step>
  Stop Sweep(const Context& ctx, std::int32_t t, float* area, Step& step);
  // Worker w's share of the tiles, swept until all have ended.
  template <typename Step>
  void Work(unsigned w, const Context& ctx, float* area, Step& step, StatusSink& status);
  template <typename Step>
  void PullBorderRing(const Context& ctx, float* area, Step& step) const;

  // Rows and columns from a cell to its neighbours, in the order of Context::neighbour.
  static constexpr int kRowStep[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  static constexpr int kColStep[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

  std::int32_t TileOf(std::int32_t r, std::int32_t c) const { return ((r - 1) >> shift_) * across_ + ((c - 1) >> shift_); }
  // The neighbours of (r, c) that are data cells, as bits in the order of Context::neighbour.
  unsigned Inside(std::int32_t r, std::int32_t c) const;
  void ReportProgress(StatusSink& status);
  // For a worker that found nothing to sweep.
  static void Pause(int idleRounds);

  std::int32_t rows_;
  std::int32_t cols_;
  std::ptrdiff_t stride_;
  std::int64_t n_;
  int shift_;
  std::int32_t across_;
  std::int32_t tiles_;
  unsigned threads_;
  detail::PageBlock block_;
  std::uint32_t* rank_ = nullptr;   // per flat index: the cell's place k in s.Order (k = n is routed first)
  std::uint32_t* cells_ = nullptr;  // per tile, from begin_[t]: its cells as row << 16 | column, rank descending
  std::vector<std::int64_t> begin_;  // tiles_ + 1 entries
  std::vector<TileState> tile_;
  std::atomic<std::int64_t> routed_{0};
  std::atomic<std::int32_t> ended_{0};  // tiles
  std::atomic<bool> abandoned_{false};
  std::int64_t nextShown_ = 0;  // the k of the next percentage to show
  UpslopeProgress progress_;
};

// Adds each routed cell's own share (half its cell area) once the pull is done, as the cell's
// routing step ends in the pass in elevation order: routed(c) says whether c is routed.
template <typename Routed>
void AddOwnShares(const ProjectState& s, const Context& ctx, float* area, Routed&& routed) {
  detail::ForRowRanges(1, s.Rows, s.Cols, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t r = first; r <= last; ++r) {
      for (std::ptrdiff_t c = ctx.Index(r, 1); c <= ctx.Index(r, s.Cols); ++c) {
        if (routed(c)) Accumulate(area[c], ctx.halfCellArea);
      }
    }
  });
}

inline unsigned RankedTiles::Inside(std::int32_t r, std::int32_t c) const {
  // Bits of the neighbours NW, N, NE, W, E, SW, S, SE that lie in the row above, below, and the
  // column to the west and east.
  unsigned in = 0xFF;
  if (r == 1) in &= ~0x07u;
  if (r == rows_) in &= ~0xE0u;
  if (c == 1) in &= ~0x29u;
  if (c == cols_) in &= ~0x94u;
  return in;
}

template <typename Step, typename Ready>
bool RankedTiles::PullCell(const Context& ctx, std::ptrdiff_t q, unsigned inside, float start, float* area, Step& step,
                           Ready&& ready) const {
  std::uint32_t ranks[8];
  int from[8];
  int m = 0;
  for (unsigned g = step.Givers(q, inside); g != 0; g &= g - 1) {
    const int i = std::countr_zero(g);
    const std::uint32_t r = rank_[q + ctx.neighbour[i]];
    if (!ready(i, r)) return false;
    int j = m++;
    for (; j > 0 && ranks[j - 1] < r; --j) {
      ranks[j] = ranks[j - 1];
      from[j] = from[j - 1];
    }
    ranks[j] = r;
    from[j] = i;
  }
  float a = start;
  for (int j = 0; j < m; ++j) {
    const int to = 7 - from[j];  // q, seen from the giver
    double passed = 0.0;
    step.Share(q + ctx.neighbour[from[j]], [&](int i, double x) {
      if (i == to) passed = x;
    });
    Accumulate(a, passed);
  }
  area[q] = a;
  return true;
}

template <typename Step>
RankedTiles::Stop RankedTiles::Sweep(const Context& ctx, std::int32_t t, float* area, Step& step) {
  const std::size_t ti = static_cast<std::size_t>(t);
  std::int64_t at = tile_[ti].at;
  const std::int64_t end = begin_[ti + 1];
  const std::int64_t first = at;
  const std::int32_t side = std::int32_t{1} << shift_;
  const std::int32_t r0 = (t / across_) * side + 1, c0 = (t % across_) * side + 1;
  const std::int32_t r1 = std::min(rows_, r0 + side - 1), c1 = std::min(cols_, c0 + side - 1);
  std::atomic<std::uint32_t>& standing = tile_[ti].standing;
  // Only rim cells give to other tiles, so the tile's standing is told after each rim cell and at
  // the end of the sweep; in between it lags behind, which only makes others wait a little longer.
  const auto rankAt = [&](std::int64_t a) {
    return a < end ? rank_[ctx.Index(static_cast<std::int32_t>(cells_[a] >> 16), static_cast<std::int32_t>(cells_[a] & 0xFFFFu))] : 0u;
  };
  Stop stop;
  while (at < end) {
    const std::uint32_t cell = cells_[at];
    const auto r = static_cast<std::int32_t>(cell >> 16);
    const auto c = static_cast<std::int32_t>(cell & 0xFFFFu);
    const std::ptrdiff_t q = ctx.Index(r, c);
    // A cell on the tile's rim pulls what its givers send, some of which lie in other tiles; a
    // cell inside has had it pushed by its givers, all in this tile and routed before it.
    const bool rim = r == r0 || r == r1 || c == c0 || c == c1;
    if (rim) {
      const bool pulled = PullCell(ctx, q, Inside(r, c), 0.0f, area, step, [&](int i, std::uint32_t giverRank) {
        const std::int32_t u = TileOf(r + kRowStep[i], c + kColStep[i]);
        if (u == t || Done(u, giverRank)) return true;
        stop = {u, giverRank};
        return false;
      });
      if (!pulled) break;
    }
    step.Share(q, [&](int i, double x) {
      const std::int32_t rr = r + kRowStep[i], cc = c + kColStep[i];
      if (rr > r0 && rr < r1 && cc > c0 && cc < c1) Accumulate(area[q + ctx.neighbour[i]], x);
    });
    ++at;
    if (rim) standing.store(rankAt(at), std::memory_order_release);
  }
  standing.store(rankAt(at), std::memory_order_release);
  tile_[ti].at = at;
  routed_.fetch_add(at - first, std::memory_order_relaxed);
  return stop;
}

template <typename Step>
void RankedTiles::PullBorderRing(const Context& ctx, float* area, Step& step) const {
  // The ring only receives, from edge cells that are all done by now.
  const auto ring = [&](std::int32_t r, std::int32_t c) {
    unsigned inside = 0;
    for (int i = 0; i < 8; ++i) {
      const std::int32_t rr = r + kRowStep[i], cc = c + kColStep[i];
      if (rr >= 1 && rr <= rows_ && cc >= 1 && cc <= cols_) inside |= 1u << i;
    }
    const std::ptrdiff_t q = ctx.Index(r, c);
    if (inside != 0) PullCell(ctx, q, inside, area[q], area, step, [](int, std::uint32_t) { return true; });
  };
  for (std::int32_t c = 0; c <= cols_ + 1; ++c) {
    ring(0, c);
    ring(rows_ + 1, c);
  }
  for (std::int32_t r = 1; r <= rows_; ++r) {
    ring(r, 0);
    ring(r, cols_ + 1);
  }
}

template <typename Step>
bool RankedTiles::TrySweep(const Context& ctx, std::int32_t t, float* area, Step& step) {
  TileState& s = tile_[static_cast<std::size_t>(t)];
  if (!MayGoOn(t) || s.held.exchange(true, std::memory_order_acquire)) return false;
  const std::int64_t before = s.at;
  bool moved = false;
  if (s.standing.load(std::memory_order_relaxed) != 0) {
    const Stop stop = Sweep(ctx, t, area, step);
    s.waitTile.store(stop.tile, std::memory_order_relaxed);
    s.waitRank.store(stop.rank, std::memory_order_relaxed);
    moved = s.at != before;
    if (stop.tile < 0) ended_.fetch_add(1, std::memory_order_relaxed);
  }
  s.held.store(false, std::memory_order_release);
  return moved;
}

template <typename Step>
void RankedTiles::Work(unsigned w, const Context& ctx, float* area, Step& step, StatusSink& status) {
  // Each worker goes round its own tiles, every threads_-th one, so that neighbouring tiles, which
  // wait on each other, go to different workers. When none of them can go on, it takes another
  // worker's tile that can, so that a worker the system holds back holds back only the tile it
  // sweeps. The tile holding the earliest cell not yet routed can always go on.
  std::vector<std::int32_t> mine;
  for (auto t = static_cast<std::int32_t>(w); t < tiles_; t += static_cast<std::int32_t>(threads_)) mine.push_back(t);
  std::int32_t look = static_cast<std::int32_t>(static_cast<std::int64_t>(tiles_) * w / threads_);
  int idleRounds = 0;
  while (ended_.load(std::memory_order_relaxed) < tiles_) {
    bool moved = false;
    for (std::size_t j = 0; j < mine.size();) {
      moved = TrySweep(ctx, mine[j], area, step) || moved;
      if (tile_[static_cast<std::size_t>(mine[j])].standing.load(std::memory_order_relaxed) == 0) {
        mine[j] = mine.back();
        mine.pop_back();
      } else {
        ++j;
      }
    }
    for (std::int32_t j = 0; !moved && j < tiles_; ++j) {
      look = look + 1 < tiles_ ? look + 1 : 0;
      moved = TrySweep(ctx, look, area, step);
    }
    if (w == 0) ReportProgress(status);
    if (abandoned_.load(std::memory_order_relaxed)) return;
    idleRounds = moved ? 0 : idleRounds + 1;
    if (idleRounds > 0) Pause(idleRounds);
  }
}

template <typename MakeStep>
void RankedTiles::Run(const Context& ctx, float* area, StatusSink& status, MakeStep&& makeStep) {
  detail::OnWorkers(threads_, [&](unsigned w) {
    try {
      auto step = makeStep();
      if (w == 0) ReportProgress(status);
      Work(w, ctx, area, step, status);
    } catch (...) {
      // The others stop at their next round rather than wait for tiles this worker holds.
      abandoned_.store(true);
      throw;
    }
  });
  ReportProgress(status);
  auto step = makeStep();
  PullBorderRing(ctx, area, step);
}

}  // namespace hilvan::routing
