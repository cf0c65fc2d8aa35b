#include "terrain/ls_factor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "raster/error.h"
#include "terrain_fixture.h"

namespace hilvan {
namespace {

using test::RecordingStatus;

// A state of rows x cols cells that all carry the given slope, aspect and upslope area.
struct LsSetup {
  ProjectState s;
  Rraster area;
  Rraster ls;
};

LsSetup Uniform(std::int32_t rows, std::int32_t cols, double d, float theta, float alpha, float a) {
  LsSetup u;
  u.s.Rows = rows;
  u.s.Cols = cols;
  u.s.Resolution = d;
  AllocGraster(u.s, u.s.Parcels);
  AllocRraster(u.s, u.s.Slope);
  AllocRraster(u.s, u.s.Aspect);
  AllocRraster(u.s, u.area);
  AllocRraster(u.s, u.ls);
  for (std::int32_t r = 1; r <= rows; ++r) {
    for (std::int32_t c = 1; c <= cols; ++c) {
      u.s.Parcels[r][c] = 1;
      u.s.Slope[r][c] = theta;
      u.s.Aspect[r][c] = alpha;
      u.area[r][c] = a;
    }
  }
  return u;
}

ModelOptions Options(const std::string& which) {
  ModelOptions o;
  o.WS78 = which == "ws";
  o.MC89 = which.rfind("mc", 0) == 0;
  o.BETA1 = which == "mc-low";
  o.BETA3 = which == "mc-high";
  o.GO91 = which == "go";
  o.NE97 = which.rfind("ne", 0) == 0;
  o.NESEWS78 = which == "ne-ws";
  return o;
}

float OneCell(const std::string& equation, float theta, float alpha, float a) {
  LsSetup u = Uniform(1, 1, 10.0, theta, alpha, a);
  RecordingStatus status;
  CalcLS(u.s, ChoiceOf(Options(equation)).ls, u.area, u.ls, status);
  return u.ls[1][1];
}

TEST(CalcLS, WorkedExamples) {
  struct Case {
    const char* equation;
    float theta, alpha, area;
    double ls;
  };
  const std::vector<Case> cases = {
      // 10 % gradient, diagonal flow, A = 500.
      {"ws", 0.0996687f, 0.7853982f, 500, 2.3185},
      {"mc-moderate", 0.0996687f, 0.7853982f, 500, 2.3809},
      {"mc-low", 0.0996687f, 0.7853982f, 500, 1.9249},
      {"mc-high", 0.0996687f, 0.7853982f, 500, 2.8954},
      {"go", 0.0996687f, 0.7853982f, 500, 3.1289},
      {"ne-ws", 0.0996687f, 0.7853982f, 500, 2.2689},
      {"ne-mc", 0.0996687f, 0.7853982f, 500, 2.3194},
      // A flat cell, flow along an axis, A = 50.
      {"ws", 0, 0, 50, 0.066067},
      {"mc-moderate", 0, 0, 50, 0.03},
      {"go", 0, 0, 50, 0.0},
      {"ne-mc", 0, 0, 50, 0.049090},
      // McCool just below a slope length of 5: the short-slope steepness.
      {"mc-moderate", 0.0996687f, 0, 40, 0.97105},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(OneCell(c.equation, c.theta, c.alpha, c.area), c.ls, 5e-5 * (1 + c.ls))
        << c.equation << ", theta " << c.theta << ", A " << c.area;
  }
}

// The formulas written out directly, with the exponent class taken from arctan as written.
double Pow(double b, double e) { return e == 0 ? 1 : b == 0 ? 0 : std::exp(e * std::log(b)); }

double ReferenceLS(bool nearing, double theta, double alpha, double a, double d) {
  const double at = std::atan(theta);
  double m;
  if (nearing) {
    m = at >= 0.05 ? 0.5 : at > 0.03 ? 0.4 : at >= 0.01 ? 0.3 : 0.2;
  } else {
    m = at >= 0.05 ? 0.5 : at >= 0.035 ? 0.4 : at >= 0.01 ? 0.3 : 0.2;
  }
  const double x = std::fabs(std::sin(alpha)) + std::fabs(std::cos(alpha));
  const double l = (Pow(a + d * d, m + 1) - Pow(a, m + 1)) / (Pow(d, m + 2) * Pow(x, m) * Pow(22.13, m));
  const double st = std::sin(theta);
  const double sf = nearing ? 17 / (1 + Pow(2.718281828, 2.3 - 6.1 * st)) - 1.5 : 65.41 * (st * st) + 4.56 * st + 0.065;
  return sf * l;
}

// A grid where a few slopes and aspects recur with ever new areas, as on real terrain: every cell
// must come out exactly as the same cell computed alone.
TEST(CalcLS, RecurringSlopesAndAspectsGiveEachCellItsOwnResult) {
  const float slopes[] = {0.0f, 0.0099f, 0.01f, 0.035f, 0.05f, 0.0996687f, 0.6f};
  const float aspects[] = {0.0f, 0.7853982f, 2.0f, 3.3f, 5.9f};
  const std::int32_t rows = 30, cols = 35;
  for (const char* equation : {"ws", "mc", "mc-low", "mc-high", "go", "ne-ws", "ne-mc"}) {
    LsSetup u = Uniform(rows, cols, 10.0, 0.0f, 0.0f, 0.0f);
    for (std::int32_t r = 1; r <= rows; ++r) {
      for (std::int32_t c = 1; c <= cols; ++c) {
        const std::int32_t i = (r - 1) * cols + (c - 1);
        u.s.Slope[r][c] = slopes[i % 7];
        u.s.Aspect[r][c] = aspects[(i / 7) % 5];
        u.area[r][c] = 1.0f + static_cast<float>(i) * 3.7f;
        if (i % 11 == 0) u.s.Parcels[r][c] = 0;
      }
    }
    RecordingStatus status;
    CalcLS(u.s, ChoiceOf(Options(equation)).ls, u.area, u.ls, status);
    // The same with the LS written over the areas, as a run does.
    Rraster inPlace;
    AllocRraster(u.s, inPlace);
    std::copy(u.area.data(), u.area.data() + u.area.size(), inPlace.data());
    CalcLS(u.s, ChoiceOf(Options(equation)).ls, inPlace, inPlace, status);
    for (std::int32_t r = 1; r <= rows; ++r) {
      for (std::int32_t c = 1; c <= cols; ++c) {
        const float expected = u.s.Parcels[r][c] == 0
                                   ? 0.0f
                                   : OneCell(equation, u.s.Slope[r][c], u.s.Aspect[r][c], u.area[r][c]);
        ASSERT_EQ(u.ls[r][c], expected) << equation << " at " << r << "," << c;
        ASSERT_EQ(inPlace[r][c], expected) << equation << " in place at " << r << "," << c;
      }
    }
  }
}

TEST(CalcLS, ExponentClassesSwitchExactlyAtTheirArctanBounds) {
  for (const double bound : {0.05, 0.035, 0.03, 0.01}) {
    float theta = static_cast<float>(std::tan(bound));
    for (int i = 0; i < 8; ++i) theta = std::nextafter(theta, 0.0f);
    for (int i = 0; i < 16; ++i, theta = std::nextafter(theta, 1.0f)) {
      for (const bool nearing : {false, true}) {
        const float got = OneCell(nearing ? "ne-ws" : "ws", theta, 0.5f, 800);
        EXPECT_EQ(got, static_cast<float>(ReferenceLS(nearing, theta, 0.5f, 800, 10.0)))
            << (nearing ? "nearing" : "wischmeier-smith") << ", theta " << theta;
      }
    }
  }
}

TEST(CalcLS, LastSelectedEquationWinsAndNoneMeansWischmeierSmith) {
  LsSetup both = Uniform(2, 2, 10.0, 0.0996687f, 0.7853982f, 500);
  ModelOptions o = Options("go");
  o.WS78 = true;
  RecordingStatus status;
  CalcLS(both.s, ChoiceOf(o).ls, both.area, both.ls, status);
  EXPECT_EQ(both.ls[2][2], OneCell("go", 0.0996687f, 0.7853982f, 500));

  LsSetup none = Uniform(2, 2, 10.0, 0.0996687f, 0.7853982f, 500);
  RecordingStatus quiet;
  CalcLS(none.s, ChoiceOf(ModelOptions{}).ls, none.area, none.ls, quiet);
  EXPECT_EQ(none.ls[2][2], OneCell("ws", 0.0996687f, 0.7853982f, 500));
}

TEST(CalcLS, CellsOutsideParcelsAndTheBorderKeepZero) {
  LsSetup u = Uniform(2, 3, 10.0, 0.2f, 1.0f, 300);
  u.s.Parcels[1][2] = 0;
  RecordingStatus status;
  CalcLS(u.s, ChoiceOf(Options("ws")).ls, u.area, u.ls, status);
  EXPECT_EQ(u.ls[1][2], 0.0f);
  EXPECT_GT(u.ls[1][1], 0.0f);
  EXPECT_EQ(u.ls[0][1], 0.0f);
  EXPECT_EQ(u.ls[2][4], 0.0f);
}

TEST(CalcLS, ProgressPerRowRoundsHalfToEven) {
  struct Case {
    std::int32_t rows;
    std::vector<int> percents;
  };
  const std::vector<Case> cases = {
      {1, {100}},
      {3, {33, 67, 100}},
      {8, {12, 25, 38, 50, 62, 75, 88, 100}},
  };
  for (const auto& c : cases) {
    LsSetup u = Uniform(c.rows, 4, 10.0, 0.1f, 0.3f, 200);
    RecordingStatus status;
    CalcLS(u.s, ChoiceOf(Options("ws")).ls, u.area, u.ls, status);
    std::vector<std::string> want;
    for (int p : c.percents) want.push_back("Calculating LS: " + std::to_string(p) + "% done");
    want.push_back("");
    EXPECT_EQ(status.texts, want) << c.rows << " rows";
    EXPECT_EQ(status.messageRounds, c.rows);
  }
}

TEST(CalcLS, LargeGridsComputeEveryRowOnceWithTextsInOrder) {
  // 700 rows go in blocks over threads; the texts still come once each, in order, and the
  // message loop runs once per row. Of two equation flags only the chosen equation runs.
  LsSetup u = Uniform(700, 120, 10.0, 0.15f, 2.0f, 900);
  u.area[350][60] = 2000;
  RecordingStatus status;
  ModelOptions o = Options("mc-moderate");
  o.WS78 = true;
  CalcLS(u.s, ChoiceOf(o).ls, u.area, u.ls, status);
  EXPECT_EQ(status.messageRounds, 700);
  ASSERT_EQ(status.texts.size(), 102u);  // 0..100, then the empty text
  EXPECT_EQ(status.texts[0], "Calculating LS: 0% done");
  EXPECT_EQ(status.texts[100], "Calculating LS: 100% done");
  EXPECT_EQ(status.texts[101], "");
  const float typical = u.ls[1][1];
  for (std::int32_t r = 1; r <= 700; ++r) {
    for (std::int32_t c = 1; c <= 120; ++c) {
      if (r != 350 || c != 60) {
        ASSERT_EQ(u.ls[r][c], typical) << r << "," << c;
      }
    }
  }
  EXPECT_GT(u.ls[350][60], typical);
}

TEST(CalcLS, NegativeAreaIsAFloatingPointError) {
  LsSetup u = Uniform(2, 2, 10.0, 0.1f, 0.3f, 200);
  u.area[2][1] = -50;
  RecordingStatus status;
  EXPECT_THROW(CalcLS(u.s, ChoiceOf(Options("ws")).ls, u.area, u.ls, status), Error);
}

// A negative base of a power is flagged wherever it turns up: in the area of one cell whose slope
// and aspect every other cell shares, or in one slope, which only some equations raise to a
// power. The grid is large enough to be split over the cores.
TEST(CalcLS, FloatingPointErrorsEndTheEquationsThatMeetThem) {
  struct Case {
    const char* equation;
    bool negativeSlopeFails;
  };
  const Case cases[] = {{"ws", false}, {"mc", true},    {"mc-low", true}, {"go", true},
                        {"ne-ws", false}, {"ne-mc", true}};
  for (const Case& c : cases) {
    for (const bool slope : {false, true}) {
      LsSetup u = Uniform(300, 120, 10.0, 0.1f, 0.3f, 200);
      if (slope) {
        u.s.Slope[150][7] = -0.1f;
      } else {
        u.area[300][120] = -50;
      }
      RecordingStatus status;
      const bool fails = !slope || c.negativeSlopeFails;
      try {
        CalcLS(u.s, ChoiceOf(Options(c.equation)).ls, u.area, u.ls, status);
        EXPECT_FALSE(fails) << c.equation << (slope ? ", negative slope" : ", negative area");
      } catch (const Error& e) {
        EXPECT_TRUE(fails) << c.equation << (slope ? ", negative slope" : ", negative area");
        EXPECT_STREQ(e.what(), "Invalid floating point operation");
      }
    }
  }
}

}  // namespace
}  // namespace hilvan
