#include "terrain/cell_order.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "raster/error.h"
#include "raster/huge_pages.h"
#include "terrain/row_blocks.h"

namespace hilvan {

namespace {

constexpr std::int32_t kLargestIndex = 32767;
// Ranges at least this long are shared between threads; shorter ones are sorted where they are.
constexpr std::int64_t kShareThreshold = 1 << 16;

struct Partitioned {
  std::int64_t i;
  std::int64_t j;
};

// What moves along with the keys: the row and column arrays of the interface, or both numbers
// packed into one 32-bit value, which halves the memory traffic of an exchange.
struct SeparateCells {
  std::int16_t* row;
  std::int16_t* col;
  void Swap(std::int64_t i, std::int64_t j) const {
    std::swap(row[i], row[j]);
    std::swap(col[i], col[j]);
  }
};

struct PackedCells {
  std::uint32_t* cell;
  void Swap(std::int64_t i, std::int64_t j) const { std::swap(cell[i], cell[j]); }
};

constexpr std::int64_t kScanBlock = 128;  // offsets within a block fit one byte

// One Hoare pass around the middle key; equal keys stop both scans and are exchanged.
//
// While the two scans are far apart, their stops are found a block at a time without branches:
// the stops of the upward scan are the keys not below the pivot, those of the downward scan the
// keys not above it, and the scan exchanges the k-th stop of one with the k-th stop of the other.
// As long as the blocks of the two sides do not overlap, every stop lies on a key nobody has
// moved yet, so the exchanges are exactly those of the plain loop. Near the meeting point the
// plain loop takes over from the state after the last exchange.
template <typename Cells>
inline Partitioned Partition(float* keys, const Cells& cells, std::int64_t lo, std::int64_t hi) {
  std::int64_t i = lo;
  std::int64_t j = hi;
  const float pivot = keys[(lo + hi) / 2];
  if (hi - lo + 1 >= 2 * kScanBlock) {
    std::uint8_t up[kScanBlock];
    std::uint8_t down[kScanBlock];
    int upCount = 0, upTaken = 0, downCount = 0, downTaken = 0;
    std::int64_t upBase = 0, downBase = 0;  // first position of the up block, last of the down block
    std::int64_t upNext = lo;               // first position no block has covered yet
    std::int64_t downNext = hi;             // last position no block has covered yet
    for (;;) {
      while (upTaken == upCount && downNext - upNext + 1 >= kScanBlock) {
        upBase = upNext;
        upCount = upTaken = 0;
        for (int t = 0; t < kScanBlock; ++t) {
          up[upCount] = static_cast<std::uint8_t>(t);
          upCount += !(keys[upBase + t] < pivot);
        }
        upNext += kScanBlock;
      }
      while (downTaken == downCount && downNext - upNext + 1 >= kScanBlock) {
        downBase = downNext;
        downCount = downTaken = 0;
        for (int t = 0; t < kScanBlock; ++t) {
          down[downCount] = static_cast<std::uint8_t>(t);
          downCount += !(keys[downBase - t] > pivot);
        }
        downNext -= kScanBlock;
      }
      if (upTaken == upCount || downTaken == downCount) break;
      const int pairs = std::min(upCount - upTaken, downCount - downTaken);
      for (int p = 0; p < pairs; ++p) {
        const std::int64_t a = upBase + up[upTaken + p];
        const std::int64_t b = downBase - down[downTaken + p];
        std::swap(keys[a], keys[b]);
        cells.Swap(a, b);
      }
      upTaken += pairs;
      downTaken += pairs;
      i = upBase + up[upTaken - 1] + 1;
      j = downBase - down[downTaken - 1] - 1;
    }
    // The plain loop checks this before its next round.
    if (i > j) return {i, j};
  }
  do {
    while (keys[i] < pivot) ++i;
    while (keys[j] > pivot) --j;
    if (i <= j) {
      std::swap(keys[i], keys[j]);
      cells.Swap(i, j);
      ++i;
      --j;
    }
  } while (i <= j);
  return {i, j};
}

// The two sub-ranges of a pass are disjoint, so the order in which they are sorted does not
// change the permutation: the smaller one recurses and the larger one loops, which bounds the
// stack by log2 of the length.
template <typename Cells>
void SortSequential(float* keys, const Cells& cells, std::int64_t lo, std::int64_t hi) {
  while (lo < hi) {
    const Partitioned p = Partition(keys, cells, lo, hi);
    const bool leftSmaller = (p.j - lo) < (hi - p.i);
    if (leftSmaller) {
      if (lo < p.j) SortSequential(keys, cells, lo, p.j);
      lo = p.i;
    } else {
      if (p.i < hi) SortSequential(keys, cells, p.i, hi);
      hi = p.j;
    }
  }
}

// A pool of threads that take disjoint ranges from a shared stack.
template <typename Cells>
class ParallelSort {
 public:
  ParallelSort(float* keys, const Cells& cells) : keys_(keys), cells_(cells) {}

  void Run(std::int64_t lo, std::int64_t hi, unsigned threads) {
    pending_.push_back({lo, hi});
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back([this] { Work(); });
    Work();
    for (auto& t : pool) t.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Range {
    std::int64_t lo;
    std::int64_t hi;
  };

  void Work() {
    for (;;) {
      Range r;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !pending_.empty() || busy_ == 0; });
        if (pending_.empty()) return;
        r = pending_.back();
        pending_.pop_back();
        ++busy_;
      }
      try {
        Sort(r);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      ready_.notify_all();
    }
  }

  void Sort(Range r) {
    while (r.hi - r.lo >= kShareThreshold) {
      const Partitioned p = Partition(keys_, cells_, r.lo, r.hi);
      Range left{r.lo, p.j};
      Range right{p.i, r.hi};
      if (left.hi - left.lo < right.hi - right.lo) std::swap(left, right);
      // Hand the larger part to whoever is idle and keep partitioning the smaller one.
      if (left.lo < left.hi) {
        {
          std::lock_guard lock(mutex_);
          pending_.push_back(left);
        }
        ready_.notify_one();
      }
      r = right;
    }
    if (r.lo < r.hi) SortSequential(keys_, cells_, r.lo, r.hi);
  }

  float* keys_;
  Cells cells_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Range> pending_;
  unsigned busy_ = 0;
  std::exception_ptr failure_;
};

template <typename Cells>
void Sort(float* keys, const Cells& cells, std::int64_t lo, std::int64_t hi) {
  if (lo >= hi) return;
  const unsigned threads = detail::WorkerCount();
  if (threads <= 1 || hi - lo < kShareThreshold) {
    SortSequential(keys, cells, lo, hi);
    return;
  }
  ParallelSort<Cells>(keys, cells).Run(lo, hi, threads);
}

}  // namespace

void QuickSortCells(float* keys, std::int16_t* row, std::int16_t* col, std::int64_t lo, std::int64_t hi) {
  Sort(keys, SeparateCells{row, col}, lo, hi);
}

void SortCells(ProjectState& s, const Rraster& grid) {
  if (s.Rows > kLargestIndex || s.Cols > kLargestIndex) throw Error("Range check error");
  const std::int64_t n = static_cast<std::int64_t>(s.Rows) * s.Cols;
  const std::size_t length = static_cast<std::size_t>(n) + 1;
  // The old order goes first, and the keys before the new one is unpacked, so that no more than
  // 8 bytes per cell are held at any time.
  s.Order.Release();
  try {
    std::unique_ptr<std::uint32_t[]> cells(new std::uint32_t[length]);
    {
      std::unique_ptr<float[]> keys(new float[length]);
      detail::AdviseHugePages(cells.get(), length * sizeof(std::uint32_t));
      detail::AdviseHugePages(keys.get(), length * sizeof(float));
      keys[0] = 0.0f;
      cells[0] = 0;
      std::int64_t i = 0;
      for (std::int32_t r = 1; r <= s.Rows; ++r) {
        const float* g = grid[r];
        for (std::int32_t c = 1; c <= s.Cols; ++c) {
          ++i;
          keys[i] = g[c];
          cells[i] = static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(c);
        }
      }
      Sort(keys.get(), PackedCells{cells.get()}, 1, n);
    }
    s.Order.row.reserve(length);
    s.Order.col.reserve(length);
    detail::AdviseHugePages(s.Order.row.data(), length * sizeof(std::int16_t));
    detail::AdviseHugePages(s.Order.col.data(), length * sizeof(std::int16_t));
    s.Order.row.resize(length);
    s.Order.col.resize(length);
    std::int16_t* row = s.Order.row.data();
    std::int16_t* col = s.Order.col.data();
    for (std::size_t i = 1; i < length; ++i) {
      row[i] = static_cast<std::int16_t>(cells[i] >> 16);
      col[i] = static_cast<std::int16_t>(cells[i] & 0xFFFFu);
    }
  } catch (const std::bad_alloc&) {
    s.Order.Release();
    throw Error("Not enough memory to sort " + std::to_string(n) + " cells");
  }
}

}  // namespace hilvan
