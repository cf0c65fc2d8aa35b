/*
 * Exercises allocation, filling, border handling and release of the raster grids, whose data cells
 * at rows 1..Rows and columns 1..Cols sit inside a ring one cell wide. The shape comes from the
 * ProjectState, so it is set before allocating, and cells are touched only after that. Numbering
 * the data cells in row order makes an expected value show which cell it came from.
 */
#include <gtest/gtest.h>

#include "raster/project_state.h"

namespace hilvan {
namespace {

ProjectState Sized(int rows, int cols) {
  ProjectState s;
  s.Rows = rows;
  s.Cols = cols;
  return s;
}

// Cell (r, c) receives (r - 1) * Cols + c, so g[2][3] of a 3 x 4 grid holds 7. The border stays
// untouched.
void FillOneToN(const ProjectState& s, Rraster& g) {
  float v = 1;
  for (int r = 1; r <= s.Rows; ++r)
    for (int c = 1; c <= s.Cols; ++c) g[r][c] = v++;
}

TEST(Grid, AllocGivesBorderedZeroGrid) {
  ProjectState s = Sized(3, 4);
  Rraster g;
  EXPECT_TRUE(g.empty());
  AllocRraster(s, g);
  ASSERT_EQ(g.size(), 5u * 6u);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 6; ++c) EXPECT_EQ(g[r][c], 0.0f);
}

TEST(Grid, FillBorderCopiesNearestDataCell) {
  ProjectState s = Sized(3, 4);
  Rraster g;
  AllocRraster(s, g);
  FillOneToN(s, g);
  FillBorder(s, g);
  // The doubled end values are the corners, which take the nearest corner data cell.
  const float top[] = {1, 1, 2, 3, 4, 4};
  const float bottom[] = {9, 9, 10, 11, 12, 12};
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(g[0][c], top[c]);
    EXPECT_EQ(g[4][c], bottom[c]);
  }
  const float west[] = {1, 5, 9};
  const float east[] = {4, 8, 12};
  for (int r = 1; r <= 3; ++r) {
    EXPECT_EQ(g[r][0], west[r - 1]);
    EXPECT_EQ(g[r][5], east[r - 1]);
  }
}

TEST(Grid, FillBorderOfOneCellGridCopiesItEverywhere) {
  ProjectState s = Sized(1, 1);
  Rraster g;
  AllocRraster(s, g);
  g[1][1] = 7.5f;
  FillBorder(s, g);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(g[r][c], 7.5f);
}

TEST(Grid, ClearKeepsBorderAndZeroBorderKeepsData) {
  ProjectState s = Sized(2, 2);
  Rraster r;
  AllocRraster(s, r);
  FillOneToN(s, r);
  FillBorder(s, r);
  ClearRraster(s, r);
  EXPECT_EQ(r[1][1], 0.0f);
  EXPECT_EQ(r[2][2], 0.0f);
  EXPECT_EQ(r[0][0], 1.0f);
  EXPECT_EQ(r[3][3], 4.0f);

  Graster g;
  AllocGraster(s, g);
  // Covers the border too, so the zeros expected there can only come from ZeroBorder.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) g[i][j] = 9;
  ZeroBorder(s, g);
  EXPECT_EQ(g[0][0], 0);
  EXPECT_EQ(g[0][2], 0);
  EXPECT_EQ(g[2][3], 0);
  EXPECT_EQ(g[1][1], 9);
  ClearGraster(s, g);
  EXPECT_EQ(g[1][2], 0);
}

TEST(Grid, ReallocationKeepsSurvivingCellsAndReleaseEmpties) {
  ProjectState s = Sized(3, 4);
  Rraster g;
  FreeRraster(g);  // releasing an empty grid does nothing
  AllocRraster(s, g);
  FillOneToN(s, g);
  s.Rows = 2;
  s.Cols = 2;
  AllocRraster(s, g);
  EXPECT_EQ(g.size(), 16u);
  EXPECT_EQ(g[1][1], 1.0f);
  EXPECT_EQ(g[1][2], 2.0f);
  EXPECT_EQ(g[2][1], 5.0f);
  // 11 was data cell (3, 3) of the 3 x 4 grid; in the 2 x 2 shape that position is a border
  // corner.
  EXPECT_EQ(g[3][3], 11.0f);  // a position of both shapes keeps its value
  FreeRraster(g);
  EXPECT_TRUE(g.empty());
  AllocRraster(s, g);
  EXPECT_EQ(g[1][1], 0.0f);
}

TEST(Grid, ImpossibleSizeIsAClearError) {
  // About 4e18 cells, though each side plus its border still fits an int.
  ProjectState s = Sized(2000000000, 2000000000);
  Rraster g;
  try {
    AllocRraster(s, g);
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Not enough memory"), std::string::npos);
  }
  EXPECT_TRUE(g.empty());
}

}  // namespace
}  // namespace hilvan
