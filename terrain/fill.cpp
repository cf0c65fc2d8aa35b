#include "terrain/fill.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "raster/error.h"

namespace hilvan {

namespace fill_detail {

namespace {

// Floats as unsigned keys in the same order (-0 just below +0, which compare equal anyway).
std::uint32_t KeyOf(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// A flood takes cells in ascending order of their filled elevations and never adds a cell below the
// last one taken, so a radix heap serves: a cell moves down at most 32 buckets, each a plain vector,
// which beats a binary heap's scattered swaps by far on grids of millions of cells.
class RadixQueue {
 public:
  struct Entry {
    std::uint32_t key;
    std::uint32_t cell;
  };
  bool Empty() const { return size_ == 0; }
  void Push(std::uint32_t key, std::uint32_t cell) {
    buckets_[BucketOf(key)].push_back({key, cell});
    ++size_;
  }
  Entry Pop() {
    if (buckets_[0].empty()) {
      std::size_t i = 1;
      while (buckets_[i].empty()) ++i;
      std::vector<Entry>& from = buckets_[i];
      std::uint32_t lowest = from.front().key;
      for (const Entry& e : from) lowest = e.key < lowest ? e.key : lowest;
      last_ = lowest;
      // Every entry goes to a lower bucket, as its highest bit differing from the new last key is lower.
      for (const Entry& e : from) buckets_[BucketOf(e.key)].push_back(e);
      from.clear();
    }
    const Entry e = buckets_[0].back();
    buckets_[0].pop_back();
    --size_;
    return e;
  }

 private:
  std::size_t BucketOf(std::uint32_t key) const {
    return key == last_ ? 0 : static_cast<std::size_t>(32 - std::countl_zero(key ^ last_));
  }
  std::array<std::vector<Entry>, 33> buckets_;
  std::uint32_t last_ = 0;
  std::size_t size_ = 0;
};

// The 8 neighbours of a cell of a window with its ring; those of a ring cell are checked against the
// window, as they may lie off the array.
class WindowCells {
 public:
  WindowCells(std::int32_t rows, std::int32_t cols)
      : rows_(rows), cols_(cols), stride_(static_cast<std::ptrdiff_t>(cols) + 2),
        step_{-stride_ - 1, -stride_, -stride_ + 1, -1, 1, stride_ - 1, stride_, stride_ + 1} {}
  // Calls visit(n) for the neighbours n of cell i inside the window.
  template <typename Visit>
  void Around(std::ptrdiff_t i, bool ring, Visit visit) const {
    if (!ring) {
      for (const std::ptrdiff_t s : step_) visit(i + s);
      return;
    }
    const std::ptrdiff_t r = i / stride_, c = i % stride_;
    for (int d = 0; d < 8; ++d) {
      const std::ptrdiff_t nr = r + kDr[d], nc = c + kDc[d];
      if (nr >= 1 && nr <= rows_ && nc >= 1 && nc <= cols_) visit(nr * stride_ + nc);
    }
  }

 private:
  static constexpr int kDr[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  static constexpr int kDc[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  std::int32_t rows_, cols_;
  std::ptrdiff_t stride_;
  std::array<std::ptrdiff_t, 8> step_;
};

}  // namespace

void FloodWindow(std::int32_t rows, std::int32_t cols, float* f, std::uint8_t* kind, const CancelFlag& cancel,
                 bool flat) {
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
  const std::ptrdiff_t height = static_cast<std::ptrdiff_t>(rows) + 2;
  const std::ptrdiff_t cells = stride * height;
  if (cells > static_cast<std::ptrdiff_t>(std::numeric_limits<std::uint32_t>::max()))
    throw Error("A window of " + std::to_string(rows) + " rows and " + std::to_string(cols) +
                " columns is too large to fill at once");
  const WindowCells window(rows, cols);

  RadixQueue queue;
  // Ring cells of other windows with known values start the flood like outlets at those values; they
  // are told apart from the window's own cells when taken, as their neighbours may lie off the array.
  for (std::ptrdiff_t r = 0; r < height; ++r) {
    const bool ringRow = r == 0 || r == height - 1;
    for (std::ptrdiff_t c = 0; c < stride; c += (ringRow || c == stride - 1) ? 1 : stride - 1) {
      const std::ptrdiff_t i = r * stride + c;
      if (kind[i] != kSource) continue;
      kind[i] = kRingSource;
      queue.Push(KeyOf(f[i]), static_cast<std::uint32_t>(i));
    }
  }
  // Outlets: the data cells beside a cell without data or beyond the grid keep their elevation.
  for (std::ptrdiff_t r = 0; r < height; ++r) {
    cancel.ThrowIfRequested();
    for (std::ptrdiff_t c = 0; c < stride; ++c) {
      const std::uint8_t k = kind[r * stride + c];
      if (k != kNoData && k != kOutside) continue;
      const bool ring = r == 0 || c == 0 || r == height - 1 || c == stride - 1;
      window.Around(r * stride + c, ring, [&](std::ptrdiff_t n) {
        if (kind[n] != kOpen) return;
        kind[n] = kReached;
        queue.Push(KeyOf(f[n]), static_cast<std::uint32_t>(n));
      });
    }
  }

  std::size_t taken = 0;
  while (!queue.Empty()) {
    if ((++taken & 0xFFFFF) == 0) cancel.ThrowIfRequested();
    const std::ptrdiff_t i = queue.Pop().cell;
    // Cells are taken in ascending order, so the first cell to reach a neighbour is its lowest
    // reached neighbour and settles it for good.
    const float above = flat ? f[i] : std::nextafter(f[i], std::numeric_limits<float>::infinity());
    const auto reach = [&](std::ptrdiff_t n) {
      if (kind[n] != kOpen) return;
      kind[n] = kReached;
      if (f[n] < above) f[n] = above;
      queue.Push(KeyOf(f[n]), static_cast<std::uint32_t>(n));
    };
    window.Around(i, kind[i] == kRingSource, reach);
  }
}

void UpdateWindow(std::int32_t rows, std::int32_t cols, float* f, std::uint8_t* kind, const float* z,
                  const std::vector<RingValue>& lowered, const CancelFlag& cancel) {
  const WindowCells window(rows, cols);
  RadixQueue queue;
  for (const RingValue& v : lowered) {
    f[v.cell] = v.value;
    kind[v.cell] = kRingSource;
    queue.Push(KeyOf(v.value), v.cell);
  }
  std::size_t taken = 0;
  while (!queue.Empty()) {
    if ((++taken & 0xFFFFF) == 0) cancel.ThrowIfRequested();
    const RadixQueue::Entry e = queue.Pop();
    const std::ptrdiff_t i = e.cell;
    // Cells come down more than once on the way; only their latest, lowest entry counts.
    if (e.key != KeyOf(f[i])) continue;
    const float above = std::nextafter(f[i], std::numeric_limits<float>::infinity());
    const auto lower = [&](std::ptrdiff_t n) {
      if (kind[n] != kOpen && kind[n] != kReached) return;
      const float value = z[n] < above ? above : z[n];
      if (kind[n] == kReached && !(value < f[n])) return;
      kind[n] = kReached;
      f[n] = value;
      queue.Push(KeyOf(value), static_cast<std::uint32_t>(n));
    };
    window.Around(i, kind[i] == kRingSource, lower);
  }
}

void FillGrid(Rraster& dem, std::span<const std::uint8_t> noData, const CancelFlag& cancel, bool flat) {
  const std::int32_t rows = dem.rows(), cols = dem.cols();
  if (dem.empty()) return;
  const std::size_t dataCells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (!noData.empty() && noData.size() != dataCells)
    throw Error("The nodata cells of the DEM do not match its " + std::to_string(rows) + " rows and " +
                std::to_string(cols) + " columns");
  // The grid's own border ring is the window's ring: beyond the grid. Its values are not read.
  std::vector<std::uint8_t> kind(dem.size(), kOutside);
  for (std::int32_t r = 1; r <= rows; ++r) {
    const float* z = dem[r];
    std::uint8_t* k = kind.data() + static_cast<std::ptrdiff_t>(r) * dem.stride();
    const std::uint8_t* flags = noData.empty() ? nullptr : noData.data() + static_cast<std::size_t>(r - 1) * cols;
    for (std::int32_t c = 1; c <= cols; ++c)
      k[c] = (flags != nullptr && flags[c - 1] != 0) || std::isnan(z[c]) ? kNoData : kOpen;
  }
  FloodWindow(rows, cols, dem.data(), kind.data(), cancel, flat);
}

}  // namespace fill_detail

void FillDepressions(Rraster& dem, std::span<const std::uint8_t> noData, const CancelFlag& cancel) {
  fill_detail::FillGrid(dem, noData, cancel, false);
}

void FillDepressions(ProjectState& s, const CancelFlag& cancel) {
  FillDepressions(s.Dem, s.DemNoData, cancel);
  FillBorder(s, s.Dem);
}

}  // namespace hilvan
