/*
 * Checks that the sort puts cells in ascending elevation and leaves equal keys in exactly the
 * order a simple recursive quicksort gives them. Small grids go through Sorted and OrderOf and are
 * compared with orders written out by hand. Larger and stranger inputs are sorted twice from the
 * same start, once by the tested code and once by reference::QuickSortCells, and the two
 * permutations must agree. Keys, rows and columns count from 1, so slot 0 is a filler throughout.
 * The generators have fixed seeds, so a failing input comes back on the next run.
 */
#include "terrain/cell_order.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "raster/error.h"
#include "reference_model.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

using Cells = std::vector<std::pair<int, int>>;

Cells OrderOf(const ProjectState& s) {
  // Starts at 1 because slot 0 holds no cell; an empty order gives an empty list.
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
  // The sort is not stable, and these orders pin down how it treats ties. With four equal keys the
  // first partition turns 1 2 3 4 into 4 3 2 1, then each half is reversed again to 3 4 1 2, which
  // are the cells (2,1), (2,2), (1,1), (1,2).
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
  // 32768 is one more than a 16-bit signed row or column can hold. Each dimension is exceeded on
  // its own, so a check on just one of them would fail here.
  for (const auto& [rows, cols] : {std::pair{32768, 1}, std::pair{1, 32768}}) {
    ProjectState s;
    s.Rows = rows;
    s.Cols = cols;
    AllocRraster(s, s.Dem);
    try {
      SortCells(s, s.Dem);
      // Does not end the test, so the second shape is still tried.
      ADD_FAILURE() << "no error for " << rows << " x " << cols;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Range check error");
    }
  }
}

// Sorts keys[1..n] with QuickSortCells and with the plain recursion and reports where they part:
// the cells must come out in the same order and the keys with the same bits (NaN and -0 included).
::testing::AssertionResult SortsLikeThePlainRecursion(const std::vector<float>& input) {
  // Slot 0 does not count as a key, so an input of one element is an empty sort.
  const std::int64_t n = static_cast<std::int64_t>(input.size()) - 1;
  std::vector<float> keys = input;
  std::vector<std::int16_t> row(input.size()), col(input.size());
  for (std::int64_t i = 1; i <= n; ++i) {
    // Gives every key a distinct row and column pair within 16 bits, so that swapped equal keys
    // show up. Key 400000 becomes row 7012, column 12.
    row[i] = static_cast<std::int16_t>(i % 32749);
    col[i] = static_cast<std::int16_t>(i / 32749);
  }
  // Both sorts work in place, so the copies must be taken before either runs.
  auto refKeys = keys;
  auto refRow = row;
  auto refCol = col;
  if (n >= 1) reference::QuickSortCells(refKeys, refRow, refCol, 1, n);
  QuickSortCells(keys.data(), row.data(), col.data(), 1, n);
  for (std::int64_t i = 1; i <= n; ++i) {
    // Compares bits because == would call two identical NaNs different and would let 0 and -0 pass
    // as the same.
    if (row[i] != refRow[i] || col[i] != refCol[i] || std::bit_cast<std::uint32_t>(keys[i]) != std::bit_cast<std::uint32_t>(refKeys[i])) {
      return ::testing::AssertionFailure() << "first difference at " << i << " of " << n;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(QuickSortCells, GivesTheSamePermutationAsThePlainRecursion) {
  std::mt19937 random(20261216);
  std::uniform_real_distribution<float> anyValue(0.0f, 1000.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Input {
    const char* name;
    std::int64_t n;
    std::function<float(std::int64_t)> key;
  };
  auto fewValues = [&](int distinct) {
    // Holds distinct by value, since the parameter is gone once fewValues returns, but random by
    // reference, so that all inputs draw from one sequence. Adding or moving an input therefore
    // changes the keys of the random ones after it.
    return [&random, distinct](std::int64_t) { return static_cast<float>(std::uniform_int_distribution<int>(0, distinct - 1)(random)); };
  };
  // Sizes both below and far above the point where threads share the work; runs of equal keys
  // shorter and longer than the tabulated ones, inside larger sorts and alone.
  const std::vector<Input> inputs = {
      {"random small", 1000, [&](std::int64_t) { return anyValue(random); }},
      {"few values", 5000, fewValues(7)},
      {"random large", 400000, [&](std::int64_t) { return anyValue(random); }},
      {"many equal large", 400000, fewValues(40)},
      {"ascending large", 300000, [](std::int64_t i) { return static_cast<float>(i); }},
      {"descending large", 300000, [](std::int64_t i) { return static_cast<float>(-i); }},
      {"all equal large", 200001, [](std::int64_t) { return 3.5f; }},
      {"all equal, threaded, even", 150000, [](std::int64_t) { return -2.0f; }},
      {"runs of 1 to 300 equal keys", 30000, [](std::int64_t i) { return static_cast<float>((i * 7919) % 157); }},
      {"two values, two scan blocks", 256, fewValues(2)},
      {"two values", 3001, fewValues(2)},
      {"two values, threaded", 200000, fewValues(2)},
      {"mostly one value", 5000, [&](std::int64_t) { return random() % 50 == 0 ? 1.0f : 2.0f; }},
      // Bitwise different keys that compare equal, and keys that compare with nothing.
      {"signed zeros", 3000, [&](std::int64_t) { return random() % 2 ? 0.0f : -0.0f; }},
      {"zeros and NaN among values", 3000, [&](std::int64_t) {
         // Of the eight picks, 0 to 2 give NaN, -0 and 0, and 3 to 7 give ordinary values.
         const int pick = static_cast<int>(random() % 8);
         return pick == 0 ? nan : pick == 1 ? -0.0f : pick == 2 ? 0.0f : static_cast<float>(pick);
       }},
      {"all NaN", 500, [nan](std::int64_t) { return nan; }},
  };
  for (const auto& in : inputs) {
    std::vector<float> keys(in.n + 1);
    for (std::int64_t i = 1; i <= in.n; ++i) keys[i] = in.key(i);
    EXPECT_TRUE(SortsLikeThePlainRecursion(keys)) << in.name;
  }
}

TEST(QuickSortCells, EveryShortLengthMatchesThePlainRecursion) {
  // Every length across the block and table sizes, with equal, two-valued, few-valued and
  // distinct keys.
  std::mt19937 random(5);
  // Begins at 0, where the keys hold just the filler slot and the tested sort must cope with an
  // empty range.
  for (std::int64_t n = 0; n <= 300; ++n) {
    for (int distinct : {1, 2, 3, 1000000}) {
      std::vector<float> keys(n + 1);
      for (std::int64_t i = 1; i <= n; ++i) keys[i] = static_cast<float>(random() % distinct);
      EXPECT_TRUE(SortsLikeThePlainRecursion(keys)) << n << " keys of " << distinct << " values";
    }
  }
}

TEST(SortCells, LargeGridMatchesThePlainRecursionOnRowsAndColumns) {
  // 400 x 300 cells, sorted through the threaded path: heights of 1 cm steps with many repeats,
  // and a flat grid.
  const std::int32_t rows = 400, cols = 300;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> step(0, 900);
  for (const bool flat : {false, true}) {
    std::vector<float> z;
    // 901 possible heights from 50 to 59 over 120000 cells, so a height occurs about 133 times on
    // average and ties decide much of the order.
    for (std::int32_t i = 0; i < rows * cols; ++i) z.push_back(flat ? 50.0f : static_cast<float>(step(random)) / 100.0f + 50.0f);
    const ProjectState s = Sorted(rows, cols, z);
    // The reference arrays start with a zero filler because the vectors are compared whole below,
    // slot 0 included.
    std::vector<float> keys(1, 0.0f);
    std::vector<std::int16_t> row(1, 0), col(1, 0);
    for (std::int32_t r = 1; r <= rows; ++r) {
      for (std::int32_t c = 1; c <= cols; ++c) {
        keys.push_back(z[(r - 1) * cols + (c - 1)]);
        row.push_back(static_cast<std::int16_t>(r));
        col.push_back(static_cast<std::int16_t>(c));
      }
    }
    reference::QuickSortCells(keys, row, col, 1, rows * cols);
    EXPECT_TRUE(s.Order.row == row && s.Order.col == col) << (flat ? "flat" : "1 cm steps");
  }
}

}  // namespace
}  // namespace hilvan
