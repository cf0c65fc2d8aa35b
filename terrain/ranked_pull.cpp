#include "terrain/ranked_pull.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace hilvan::routing {

namespace {

// Tiles of 128 x 128 cells: their areas, heights, plans and ranks fit in a core's second-level
// cache, and a 4000 x 4000 grid has about a thousand of them to share.
constexpr int kDefaultShift = 7;

int ShiftOf(std::int32_t side) {
  int shift = 0;
  while (shift < 15 && (std::int32_t{1} << (shift + 1)) <= side) ++shift;
  return shift;
}

}  // namespace

unsigned RankedPullThreads(std::int64_t n) {
  if (n < rankedPullFrom.load()) return 0;
  if (const unsigned asked = rankedPullThreads.load(); asked > 0) return asked;
  // On one or two cores the pass in elevation order, which prepares each cell on a second
  // thread, is as fast, and does not suffer when the system holds a worker back.
  // WorkerCount counts the cores the process was given, not every core of the machine.
  const unsigned threads = detail::WorkerCount();
  return threads > 2 ? threads : 0;
}

std::size_t RankedPullBytes(const ProjectState& s) {
  return s.Dem.size() * sizeof(std::uint32_t) + static_cast<std::size_t>(s.Rows) * s.Cols * sizeof(std::uint32_t);
}

RankedTiles::RankedTiles(const ProjectState& s, std::int64_t n, unsigned threads, detail::PageBlock block)
    : rows_(s.Rows), cols_(s.Cols), stride_(s.Dem.stride()), n_(n), threads_(std::max(1u, threads)),
      block_(std::move(block)), progress_(n) {
  const std::int32_t side = rankedPullTileSide.load();
  shift_ = side > 0 ? ShiftOf(side) : kDefaultShift;
  const std::int32_t tileSide = std::int32_t{1} << shift_;
  across_ = (cols_ + tileSide - 1) / tileSide;
  tiles_ = across_ * ((rows_ + tileSide - 1) / tileSide);
  threads_ = std::min(threads_, static_cast<unsigned>(tiles_));
  if (block_.size() < RankedPullBytes(s)) block_ = detail::PageBlock(RankedPullBytes(s));
  rank_ = reinterpret_cast<std::uint32_t*>(block_.data());
  cells_ = rank_ + s.Dem.size();
  nextShown_ = n;
  tile_ = std::vector<TileState>(static_cast<std::size_t>(tiles_));

  // The rank grid, and each tile's cells by descending rank: a counting sort by tile of the
  // order, in parts of the order from the top, each part counted and then placed by one worker.
  const std::int16_t* row = s.Order.row.data();
  const std::int16_t* col = s.Order.col.data();
  const unsigned parts = std::max(1u, std::min<unsigned>(detail::WorkerCount(), static_cast<unsigned>((n + 65535) / 65536)));
  const auto partEnd = [&](unsigned p) { return n - n * static_cast<std::int64_t>(p) / parts; };  // highest k of part p
  std::vector<std::vector<std::int64_t>> counts(parts, std::vector<std::int64_t>(static_cast<std::size_t>(tiles_), 0));
  detail::OnWorkers(parts, [&](unsigned p) {
    std::vector<std::int64_t>& count = counts[p];
    for (std::int64_t k = partEnd(p); k > partEnd(p + 1); --k) {
      rank_[static_cast<std::ptrdiff_t>(row[k]) * stride_ + col[k]] = static_cast<std::uint32_t>(k);
      ++count[static_cast<std::size_t>(TileOf(row[k], col[k]))];
    }
  });
  begin_.assign(static_cast<std::size_t>(tiles_) + 1, 0);
  for (std::size_t t = 0; t < static_cast<std::size_t>(tiles_); ++t) {
    std::int64_t at = begin_[t];
    for (unsigned p = 0; p < parts; ++p) at += std::exchange(counts[p][t], at);  // counts become starts
    begin_[t + 1] = at;
  }
  detail::OnWorkers(parts, [&](unsigned p) {
    std::vector<std::int64_t>& next = counts[p];
    for (std::int64_t k = partEnd(p); k > partEnd(p + 1); --k) {
      const auto t = static_cast<std::size_t>(TileOf(row[k], col[k]));
      cells_[next[t]++] = static_cast<std::uint32_t>(row[k]) << 16 | static_cast<std::uint32_t>(col[k]);
    }
  });
  for (std::size_t t = 0; t < static_cast<std::size_t>(tiles_); ++t) {
    const std::uint32_t first = cells_[begin_[t]];
    tile_[t].at = begin_[t];
    tile_[t].standing.store(rank_[static_cast<std::ptrdiff_t>(first >> 16) * stride_ + (first & 0xFFFFu)],
                            std::memory_order_relaxed);
  }
}

void RankedTiles::Pause(int idleRounds) {
  // A short spin covers the common wait, on a neighbour a few cells behind; after that the core
  // goes to whoever else needs it.
  if (idleRounds < 8) {
    for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } else {
    std::this_thread::yield();
  }
}

void RankedTiles::ReportProgress(StatusSink& status) {
  // The percentages of the pass in elevation order, each shown once before its first cell.
  const std::int64_t k = n_ - routed_.load(std::memory_order_relaxed);
  while (nextShown_ >= 1 && nextShown_ >= k) {
    UpslopeProgress::Show(status, progress_.Percent(nextShown_));
    nextShown_ = progress_.LastWithSamePercent(nextShown_) - 1;
  }
}

}  // namespace hilvan::routing
