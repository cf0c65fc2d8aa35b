#include "terrain/cell_order.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Runs of equal keys are common (heights come rounded), and a pass over a range whose keys are
// all equal exchanges lo<->hi, lo+1<->hi-1, ... and splits it into its lower floor(m/2) and upper
// floor(m/2) keys (an odd middle stays). The resulting permutation depends on the length alone,
// so such ranges are rearranged directly, moving the cells only: the keys are bitwise equal.
constexpr int kTieTableLength = 64;  // permutations up to this length are tabulated

struct TieTable {
  // source[start[m] + t]: offset whose cell ends at offset t in a range of m equal keys.
  std::uint8_t source[kTieTableLength * (kTieTableLength + 1) / 2] = {};
  std::uint16_t start[kTieTableLength + 1] = {};
};

constexpr void ArrangeTiesIn(std::uint8_t* a, int m) {
  while (m >= 2) {
    for (int x = 0, y = m - 1; x < y; ++x, --y) std::swap(a[x], a[y]);
    const int half = m / 2;
    ArrangeTiesIn(a, half);
    a += m - half;
    m = half;
  }
}

constexpr TieTable MakeTieTable() {
  TieTable t;
  int at = 0;
  for (int m = 1; m <= kTieTableLength; ++m) {
    t.start[m] = static_cast<std::uint16_t>(at);
    for (int x = 0; x < m; ++x) t.source[at + x] = static_cast<std::uint8_t>(x);
    ArrangeTiesIn(t.source + at, m);
    at += m;
  }
  return t;
}

constexpr TieTable kTies = MakeTieTable();

inline std::uint32_t Bits(float key) { return std::bit_cast<std::uint32_t>(key); }

// True when keys[lo..hi] are bitwise equal. Equal bits compare neither below nor above each
// other (whatever the value, NaN included), so the pass treats them exactly as equal keys;
// +0 and -0 are left to the ordinary pass since it would exchange their differing bits.
inline bool AllSame(const float* keys, std::int64_t lo, std::int64_t hi) {
  const std::uint32_t first = Bits(keys[lo]);
  std::int64_t t = lo + 1;
  constexpr int kChunk = 16;
  for (; t + kChunk - 1 <= hi; t += kChunk) {
    std::uint32_t differ = 0;
    for (int u = 0; u < kChunk; ++u) differ |= Bits(keys[t + u]) ^ first;
    if (differ != 0) return false;
  }
  for (; t <= hi; ++t) {
    if (Bits(keys[t]) != first) return false;
  }
  return true;
}

// What moves along with the keys: the row and column arrays of the interface, or both numbers
// packed into one 32-bit value, which halves the memory traffic of an exchange.
struct SeparateCells {
  std::int16_t* row;
  std::int16_t* col;
  void Swap(std::int64_t i, std::int64_t j) const {
    std::swap(row[i], row[j]);
    std::swap(col[i], col[j]);
  }
  void Reverse(std::int64_t lo, std::int64_t hi) const {
    std::reverse(row + lo, row + hi + 1);
    std::reverse(col + lo, col + hi + 1);
  }
  void Gather(std::int64_t lo, int m, const std::uint8_t* source) const {
    std::int16_t r[kTieTableLength], c[kTieTableLength];
    std::copy(row + lo, row + lo + m, r);
    std::copy(col + lo, col + lo + m, c);
    for (int t = 0; t < m; ++t) {
      row[lo + t] = r[source[t]];
      col[lo + t] = c[source[t]];
    }
  }
};

struct PackedCells {
  std::uint32_t* cell;
  void Swap(std::int64_t i, std::int64_t j) const { std::swap(cell[i], cell[j]); }
  void Reverse(std::int64_t lo, std::int64_t hi) const { std::reverse(cell + lo, cell + hi + 1); }
  void Gather(std::int64_t lo, int m, const std::uint8_t* source) const {
    std::uint32_t c[kTieTableLength];
    std::copy(cell + lo, cell + lo + m, c);
    for (int t = 0; t < m; ++t) cell[lo + t] = c[source[t]];
  }
};

// Gives the cells of m >= 2 equal keys from lo on the order the recursion would give them.
template <typename Cells>
void ArrangeTies(const Cells& cells, std::int64_t lo, std::int64_t m) {
  while (m > kTieTableLength) {
    cells.Reverse(lo, lo + m - 1);
    const std::int64_t half = m / 2;
    ArrangeTies(cells, lo, half);
    lo += m - half;
    m = half;
  }
  if (m >= 2) cells.Gather(lo, static_cast<int>(m), kTies.source + kTies.start[m]);
}

constexpr int kScanBlock = 64;  // one bit per key of a block
constexpr int kScanGroup = 4;   // blocks are whole groups of keys compared at once

// Bit t is set where keys[first + t] (t < width) stops the upward scan: not below the pivot,
// NaN included.
inline std::uint64_t UpStops(const float* keys, std::int64_t first, int width, float pivot) {
  std::uint64_t stops = 0;
#if defined(__SSE2__)
  const __m128 p = _mm_set1_ps(pivot);
  for (int t = 0; t < width; t += kScanGroup) {
    const __m128 k = _mm_loadu_ps(keys + first + t);
    stops |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpnlt_ps(k, p))) << t;
  }
#else
  for (int t = 0; t < width; ++t) stops |= static_cast<std::uint64_t>(!(keys[first + t] < pivot)) << t;
#endif
  return stops;
}

// Bit t is set where keys[last - t] (t < width) stops the downward scan: not above the pivot.
inline std::uint64_t DownStops(const float* keys, std::int64_t last, int width, float pivot) {
  std::uint64_t stops = 0;
#if defined(__SSE2__)
  const __m128 p = _mm_set1_ps(pivot);
  for (int t = 0; t < width; t += kScanGroup) {
    __m128 k = _mm_loadu_ps(keys + last - t - (kScanGroup - 1));
    k = _mm_shuffle_ps(k, k, _MM_SHUFFLE(0, 1, 2, 3));
    stops |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpngt_ps(k, p))) << t;
  }
#else
  for (int t = 0; t < width; ++t) stops |= static_cast<std::uint64_t>(!(keys[last - t] > pivot)) << t;
#endif
  return stops;
}

// Both kinds of stop among keys[first .. first + length - 1], length <= 64: bit t of `up` where
// the key stops the upward scan, of `down` where it stops the downward one. Every key stops at
// least one of the two scans.
inline void MeetingStops(const float* keys, std::int64_t first, int length, float pivot, std::uint64_t& up,
                         std::uint64_t& down) {
  up = 0;
  down = 0;
  int t = 0;
#if defined(__SSE2__)
  const __m128 p = _mm_set1_ps(pivot);
  for (; t + kScanGroup <= length; t += kScanGroup) {
    const __m128 k = _mm_loadu_ps(keys + first + t);
    up |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpnlt_ps(k, p))) << t;
    down |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpngt_ps(k, p))) << t;
  }
#endif
  for (; t < length; ++t) {
    up |= static_cast<std::uint64_t>(!(keys[first + t] < pivot)) << t;
    down |= static_cast<std::uint64_t>(!(keys[first + t] > pivot)) << t;
  }
}

inline int HighestBit(std::uint64_t bits) { return 63 - std::countl_zero(bits); }

// Bits lo..hi of a word (lo <= hi < 64).
inline std::uint64_t BitsBetween(int lo, int hi) {
  return (~std::uint64_t{0} >> (63 - hi)) & (~std::uint64_t{0} << lo);
}

// Width of the next block when `gap` keys are left between the two sides: at most one block,
// whole groups only, 0 when not even one group is left.
inline int BlockWidth(std::int64_t gap) {
  return gap >= kScanBlock ? kScanBlock : static_cast<int>(gap) & ~(kScanGroup - 1);
}

// Finishes a pass among the untouched keys[first .. first + length - 1] (length <= 64) in which
// both scans stand at the ends, by pairing the lowest remaining up-stop with the highest
// remaining down-stop, with no branch per key. After an exchange each scan stops, at the latest,
// on the key the other has just put down, so no stop is looked for outside these keys; only the
// first stops must be found among them, else this returns false and changes nothing.
template <typename Cells>
inline bool FinishInWord(float* keys, const Cells& cells, std::int64_t first, int length, float pivot,
                         Partitioned& done) {
  std::uint64_t u = 0, d = 0;
  MeetingStops(keys, first, length, pivot, u, d);
  if (u == 0 || d == 0) return false;
  int x = std::countr_zero(u);
  int y = HighestBit(d);
  for (;;) {
    if (x > y) {
      done = {first + x, first + y};
      return true;
    }
    if (x == y) {  // a key equal to the pivot meets itself
      done = {first + x + 1, first + y - 1};
      return true;
    }
    std::swap(keys[first + x], keys[first + y]);
    cells.Swap(first + x, first + y);
    if (x + 1 > y - 1) {
      done = {first + x + 1, first + y - 1};
      return true;
    }
    const std::uint64_t between = BitsBetween(x + 1, y - 1);
    const std::uint64_t nextUp = u & between;
    const std::uint64_t nextDown = d & between;
    const int nextX = nextUp != 0 ? std::countr_zero(nextUp) : y;
    const int nextY = nextDown != 0 ? HighestBit(nextDown) : x;
    x = nextX;
    y = nextY;
  }
}

// One Hoare pass around the middle key; equal keys stop both scans and are exchanged.
//
// The stops of the upward scan are the keys not below the pivot, those of the downward scan the
// keys not above it, and the pass exchanges the k-th stop of one with the k-th stop of the other.
// So the stops are found a block at a time without branches, as bit masks, and paired from the
// two masks. As long as the blocks of the two sides do not overlap, every stop lies on a key
// nobody has moved yet, so the exchanges are exactly those of the plain loop. Once fewer keys
// than a group are left between the sides, the scans are finished from where they stand.
template <typename Cells>
inline Partitioned Partition(float* keys, const Cells& cells, std::int64_t lo, std::int64_t hi) {
  const float pivot = keys[(lo + hi) / 2];
  bool exchanged = false;
  std::uint64_t up = 0, down = 0;  // stops not yet exchanged
  std::int64_t upFirst = 0;        // position of bit 0 of `up`
  std::int64_t downLast = 0;       // position of bit 0 of `down`
  std::int64_t upNext = lo;        // first position no block has covered yet
  std::int64_t downNext = hi;      // last position no block has covered yet
  for (;;) {
    while (up == 0) {
      const int width = BlockWidth(downNext - upNext + 1);
      if (width == 0) break;
      upFirst = upNext;
      up = UpStops(keys, upFirst, width, pivot);
      upNext += width;
    }
    while (down == 0) {
      const int width = BlockWidth(downNext - upNext + 1);
      if (width == 0) break;
      downLast = downNext;
      down = DownStops(keys, downLast, width, pivot);
      downNext -= width;
    }
    if (up == 0 || down == 0) break;
    exchanged = true;
    do {
      const std::int64_t a = upFirst + std::countr_zero(up);
      const std::int64_t b = downLast - std::countr_zero(down);
      std::swap(keys[a], keys[b]);
      cells.Swap(a, b);
      up &= up - 1;
      down &= down - 1;
    } while (up != 0 && down != 0);
  }
  // Each scan goes on from its next known stop, or from the first key no block has covered.
  std::int64_t i = up != 0 ? upFirst + std::countr_zero(up) : upNext;
  std::int64_t j = down != 0 ? downLast - std::countr_zero(down) : downNext;
  // After exchanges block by block, the keys from i to j are untouched: the rest of one block and
  // the few keys no block covered, where the scans meet. (Short ranges that never got that far
  // measured faster with the plain loop.)
  if (exchanged && j - i + 1 <= 64 && i < j) {
    Partitioned done;
    if (FinishInWord(keys, cells, i, static_cast<int>(j - i + 1), pivot, done)) return done;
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

// Two keys: the pass exchanges them unless the upper one is above the lower.
template <typename Cells>
inline void SortTwo(float* keys, const Cells& cells, std::int64_t lo) {
  if (!(keys[lo + 1] > keys[lo])) {
    std::swap(keys[lo], keys[lo + 1]);
    cells.Swap(lo, lo + 1);
  }
}

// Three keys a, p, c around the middle p, as the pass and its recursion treat them: a stops the
// upward scan unless a < p, c the downward one unless c > p, and p stops both.
template <typename Cells>
inline void SortThree(float* keys, const Cells& cells, std::int64_t lo) {
  const float p = keys[lo + 1];
  const bool aBelow = keys[lo] < p;
  const bool cAbove = keys[lo + 2] > p;
  auto swap = [&](std::int64_t x, std::int64_t y) {
    std::swap(keys[x], keys[y]);
    cells.Swap(x, y);
  };
  if (aBelow) {
    if (!cAbove) {
      swap(lo + 1, lo + 2);  // then [lo, lo + 1] is left
      SortTwo(keys, cells, lo);
    }
  } else if (cAbove) {
    swap(lo, lo + 1);  // then [lo + 1, lo + 2] is left
    SortTwo(keys, cells, lo + 1);
  } else {
    swap(lo, lo + 2);  // the second round stops both scans on p, which stays
  }
}

// The two sub-ranges of a pass are disjoint, so the order in which they are sorted does not
// change the permutation: the smaller one recurses and the larger one loops, which bounds the
// stack by log2 of the length.
template <typename Cells>
void SortSequential(float* keys, const Cells& cells, std::int64_t lo, std::int64_t hi, const CancelFlag& cancel) {
  while (lo < hi) {
    // A cancel is heard at the large ranges only: each of those costs far more than the check.
    if (hi - lo >= kShareThreshold) cancel.ThrowIfRequested();
    if (hi - lo == 1) {
      SortTwo(keys, cells, lo);
      return;
    }
    if (hi - lo == 2) {
      SortThree(keys, cells, lo);
      return;
    }
    if (AllSame(keys, lo, hi)) {
      ArrangeTies(cells, lo, hi - lo + 1);
      return;
    }
    const Partitioned p = Partition(keys, cells, lo, hi);
    const bool leftSmaller = (p.j - lo) < (hi - p.i);
    if (leftSmaller) {
      if (lo < p.j) SortSequential(keys, cells, lo, p.j, cancel);
      lo = p.i;
    } else {
      if (p.i < hi) SortSequential(keys, cells, p.i, hi, cancel);
      hi = p.j;
    }
  }
}

// Workers that take disjoint ranges from a shared stack and push the larger part of each split.
template <typename Cells>
class ParallelSort {
 public:
  ParallelSort(float* keys, const Cells& cells, const CancelFlag& cancel)
      : keys_(keys), cells_(cells), cancel_(cancel) {}

  void Run(std::int64_t lo, std::int64_t hi, unsigned threads) {
    pending_.push_back({lo, hi});
    // Work() keeps a failure to itself until every range is done, so that no worker waits on a
    // range a failed one would have pushed.
    detail::OnWorkers(threads, [this](unsigned) { Work(); });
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
      cancel_.ThrowIfRequested();
      if (AllSame(keys_, r.lo, r.hi)) {
        ArrangeTies(cells_, r.lo, r.hi - r.lo + 1);
        return;
      }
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
    if (r.lo < r.hi) SortSequential(keys_, cells_, r.lo, r.hi, cancel_);
  }

  float* keys_;
  Cells cells_;
  const CancelFlag& cancel_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Range> pending_;
  unsigned busy_ = 0;
  std::exception_ptr failure_;
};

template <typename Cells>
void Sort(float* keys, const Cells& cells, std::int64_t lo, std::int64_t hi,
          const CancelFlag& cancel = CancelFlag::Never()) {
  if (lo >= hi) return;
  const unsigned threads = detail::WorkerCount();
  if (threads <= 1 || hi - lo < kShareThreshold) {
    SortSequential(keys, cells, lo, hi, cancel);
    return;
  }
  ParallelSort<Cells>(keys, cells, cancel).Run(lo, hi, threads);
}

}  // namespace

void QuickSortCells(float* keys, std::int16_t* row, std::int16_t* col, std::int64_t lo, std::int64_t hi) {
  Sort(keys, SeparateCells{row, col}, lo, hi);
}

void SortCells(ProjectState& s, const Rraster& grid, const CancelFlag& cancel) {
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
      // Rows are packed in parallel: the pages are first touched here, which is much of the cost.
      float* k = keys.get();
      std::uint32_t* packed = cells.get();
      detail::ForRowRanges(1, s.Rows, s.Cols, [&](std::int32_t first, std::int32_t last) {
        std::int64_t i = static_cast<std::int64_t>(first - 1) * s.Cols;
        for (std::int32_t r = first; r <= last; ++r) {
          const float* g = grid[r];
          for (std::int32_t c = 1; c <= s.Cols; ++c) {
            ++i;
            k[i] = g[c];
            packed[i] = static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(c);
          }
        }
      });
      Sort(keys.get(), PackedCells{cells.get()}, 1, n, cancel);
    }
    s.Order.row.reserve(length);
    s.Order.col.reserve(length);
    detail::AdviseHugePages(s.Order.row.data(), length * sizeof(std::int16_t));
    detail::AdviseHugePages(s.Order.col.data(), length * sizeof(std::int16_t));
    s.Order.row.resize(length);
    s.Order.col.resize(length);
    std::int16_t* row = s.Order.row.data();
    std::int16_t* col = s.Order.col.data();
    const std::uint32_t* packed = cells.get();
    detail::ForRowRanges(1, s.Rows, s.Cols, [&](std::int32_t first, std::int32_t last) {
      const std::int64_t end = static_cast<std::int64_t>(last) * s.Cols;
      for (std::int64_t i = static_cast<std::int64_t>(first - 1) * s.Cols + 1; i <= end; ++i) {
        row[i] = static_cast<std::int16_t>(packed[i] >> 16);
        col[i] = static_cast<std::int16_t>(packed[i] & 0xFFFFu);
      }
    });
  } catch (const std::bad_alloc&) {
    s.Order.Release();
    throw Error("Not enough memory to sort " + std::to_string(n) + " cells");
  }
}

void SortCellsStable(ProjectState& s, const Rraster& grid, const CancelFlag& cancel) {
  if (s.Rows > kLargestIndex || s.Cols > kLargestIndex) throw Error("Range check error");
  const std::int64_t n = static_cast<std::int64_t>(s.Rows) * s.Cols;
  const std::size_t length = static_cast<std::size_t>(n) + 1;
  s.Order.Release();
  try {
    // Height key above, the complement of the position below: unique keys, so any sort gives the
    // one order.
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(n));
    detail::ForRowRanges(1, s.Rows, s.Cols, [&](std::int32_t first, std::int32_t last) {
      std::int64_t i = static_cast<std::int64_t>(first - 1) * s.Cols;
      for (std::int32_t r = first; r <= last; ++r) {
        const float* g = grid[r];
        for (std::int32_t c = 1; c <= s.Cols; ++c, ++i) {
          keys[static_cast<std::size_t>(i)] = StableHeightKey(g[c]) << 32 | (~static_cast<std::uint32_t>(i));
        }
      }
    });
    cancel.ThrowIfRequested();
    if (n >= kShareThreshold && detail::WorkerCount() > 1) {
      // Two halves on two cores, then one merge.
      const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(n / 2);
      detail::OnWorkers(2u, [&](unsigned w) {
        if (w == 0) {
          std::sort(keys.begin(), middle);
        } else {
          std::sort(middle, keys.end());
        }
      });
      cancel.ThrowIfRequested();
      std::inplace_merge(keys.begin(), middle, keys.end());
    } else {
      std::sort(keys.begin(), keys.end());
    }
    s.Order.row.resize(length);
    s.Order.col.resize(length);
    std::int16_t* row = s.Order.row.data();
    std::int16_t* col = s.Order.col.data();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::int64_t pos = ~static_cast<std::uint32_t>(keys[k]);
      row[k + 1] = static_cast<std::int16_t>(pos / s.Cols + 1);
      col[k + 1] = static_cast<std::int16_t>(pos % s.Cols + 1);
    }
  } catch (const std::bad_alloc&) {
    s.Order.Release();
    throw Error("Not enough memory to sort " + std::to_string(n) + " cells");
  }
}

}  // namespace hilvan
