#include "terrain/cell_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "raster/error.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

using Cells = std::vector<std::pair<int, int>>;

Cells OrderOf(const ProjectState& s) {
  Cells out;
  for (std::size_t k = 1; k < s.Order.row.size(); ++k) out.emplace_back(s.Order.row[k], s.Order.col[k]);
  return out;
}

ProjectState Sorted(std::int32_t rows, std::int32_t cols, const std::vector<float>& z) {
  ProjectState s = test::MakeState(rows, cols, 1.0, z, {});
  SortCells(s, s.Dem);
  return s;
}

TEST(SortCells, EqualElevationsComeOutInTheQuicksortsOrder) {
  EXPECT_EQ(OrderOf(Sorted(1, 3, {5, 5, 5})), (Cells{{1, 3}, {1, 2}, {1, 1}}));
  EXPECT_EQ(OrderOf(Sorted(2, 2, {5, 5, 5, 5})), (Cells{{2, 1}, {2, 2}, {1, 1}, {1, 2}}));
  const ProjectState one = Sorted(1, 1, {7});
  EXPECT_EQ(OrderOf(one), (Cells{{1, 1}}));
  EXPECT_EQ(one.Order.row[0], 0);
  EXPECT_EQ(one.Order.col[0], 0);
}

TEST(SortCells, AscendingAndDescendingInputsComeOutAscending) {
  EXPECT_EQ(OrderOf(Sorted(2, 3, {1, 2, 3, 4, 5, 6})), (Cells{{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}));
  EXPECT_EQ(OrderOf(Sorted(2, 3, {6, 5, 4, 3, 2, 1})), (Cells{{2, 3}, {2, 2}, {2, 1}, {1, 3}, {1, 2}, {1, 1}}));
}

TEST(SortCells, RowsOrColumnsBeyond16BitsAreARangeError) {
  for (const auto& [rows, cols] : {std::pair{32768, 1}, std::pair{1, 32768}}) {
    ProjectState s;
    s.Rows = rows;
    s.Cols = cols;
    AllocRraster(s, s.Dem);
    try {
      SortCells(s, s.Dem);
      ADD_FAILURE() << "no error for " << rows << " x " << cols;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Range check error");
    }
  }
}

// The procedure written out as plainly as possible, recursing into both halves.
void ReferenceSort(std::vector<float>& k, std::vector<std::int16_t>& r, std::vector<std::int16_t>& c, std::int64_t lo,
                   std::int64_t hi) {
  std::int64_t i = lo, j = hi;
  const float pivot = k[(lo + hi) / 2];
  do {
    while (k[i] < pivot) i = i + 1;
    while (k[j] > pivot) j = j - 1;
    if (i <= j) {
      std::swap(k[i], k[j]);
      std::swap(r[i], r[j]);
      std::swap(c[i], c[j]);
      i = i + 1;
      j = j - 1;
    }
  } while (!(i > j));
  if (lo < j) ReferenceSort(k, r, c, lo, j);
  if (i < hi) ReferenceSort(k, r, c, i, hi);
}

TEST(QuickSortCells, GivesTheSamePermutationAsThePlainRecursion) {
  std::mt19937 random(20261216);
  struct Input {
    const char* name;
    std::int64_t n;
    int distinct;  // 0: continuous values
    int shape;     // 0 random, 1 ascending, 2 descending, 3 all equal
  };
  // Sizes both below and far above the point where threads share the work.
  const std::vector<Input> inputs = {
      {"random small", 1000, 0, 0},    {"few values", 5000, 7, 0},      {"random large", 400000, 0, 0},
      {"many equal large", 400000, 40, 0}, {"ascending large", 300000, 0, 1}, {"descending large", 300000, 0, 2},
      {"all equal large", 200000, 0, 3},
      {"two values, two scan blocks", 256, 2, 0}, {"two values", 3001, 2, 0},
  };
  for (const auto& in : inputs) {
    std::vector<float> keys(in.n + 1);
    std::vector<std::int16_t> row(in.n + 1), col(in.n + 1);
    std::uniform_real_distribution<float> any(0.0f, 1000.0f);
    std::uniform_int_distribution<int> few(0, in.distinct > 0 ? in.distinct - 1 : 0);
    for (std::int64_t i = 1; i <= in.n; ++i) {
      switch (in.shape) {
        case 1: keys[i] = static_cast<float>(i); break;
        case 2: keys[i] = static_cast<float>(in.n - i); break;
        case 3: keys[i] = 3.5f; break;
        default: keys[i] = in.distinct > 0 ? static_cast<float>(few(random)) : any(random);
      }
      row[i] = static_cast<std::int16_t>(i % 32749);
      col[i] = static_cast<std::int16_t>(i / 32749);
    }
    auto refKeys = keys;
    auto refRow = row;
    auto refCol = col;
    ReferenceSort(refKeys, refRow, refCol, 1, in.n);
    QuickSortCells(keys.data(), row.data(), col.data(), 1, in.n);
    EXPECT_EQ(keys, refKeys) << in.name;
    EXPECT_TRUE(row == refRow && col == refCol) << in.name;
  }
}

TEST(SortCells, LargeGridMatchesThePlainRecursionOnRowsAndColumns) {
  // 400 x 300 heights of 1 cm steps with many repeats, sorted through the threaded path.
  const std::int32_t rows = 400, cols = 300;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> step(0, 900);
  std::vector<float> z;
  for (std::int32_t i = 0; i < rows * cols; ++i) z.push_back(static_cast<float>(step(random)) / 100.0f + 50.0f);
  const ProjectState s = Sorted(rows, cols, z);
  std::vector<float> keys(1, 0.0f);
  std::vector<std::int16_t> row(1, 0), col(1, 0);
  for (std::int32_t r = 1; r <= rows; ++r) {
    for (std::int32_t c = 1; c <= cols; ++c) {
      keys.push_back(z[(r - 1) * cols + (c - 1)]);
      row.push_back(static_cast<std::int16_t>(r));
      col.push_back(static_cast<std::int16_t>(c));
    }
  }
  ReferenceSort(keys, row, col, 1, rows * cols);
  EXPECT_TRUE(s.Order.row == row && s.Order.col == col);
}

}  // namespace
}  // namespace hilvan
