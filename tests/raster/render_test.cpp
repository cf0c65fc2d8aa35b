// Pictures of rasters: colours, nodata, scaling, the legend, and the PNG file.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "png_support.h"
#include "raster/error.h"
#include "raster/palettes.h"
#include "raster/render.h"
#include "test_files.h"

namespace hilvan {
namespace {

using testing::GridOf;
using testing::ReadPng;
using testing::TempDir;

constexpr std::uint32_t kOpaque = 0xFF;

// 0xRRGGBBAA of an opaque palette entry.
std::uint32_t Opaque(int palette, std::size_t entry) { return (PaletteColours(palette).at(entry) << 8) | kOpaque; }

TEST(RenderRaster, StretchesValuesOverThePaletteAndLeavesNodataTransparent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 10 is the smallest data value, 20 the largest: -9999 is flagged as nodata, NaN and inf hold no value.
  const Rraster grid = GridOf(2, 4, {10, 20, 15, -9999, nan, 12.5f, inf, 17.5f});
  const std::vector<std::uint8_t> noData = {0, 0, 0, 1, 0, 0, 0, 0};

  const ValueRange range = DataRange(grid, 2, 4, noData);
  ASSERT_TRUE(range.any);
  EXPECT_EQ(range.min, 10.0);
  EXPECT_EQ(range.max, 20.0);

  for (const int palette : {5, 6}) {
    SCOPED_TRACE(palette);
    const std::size_t last = PaletteColours(palette).size() - 1;
    const RgbaPicture p = DrawRaster(grid, 2, 4, noData, ScaleFor(grid, 2, 4, noData, range, Stretch::MinMax), palette,
                                     {4, 2});
    ASSERT_EQ(p.width, 4);
    ASSERT_EQ(p.height, 2);
    EXPECT_EQ(p.Pixel(0, 0), Opaque(palette, 0));
    EXPECT_EQ(p.Pixel(1, 0), Opaque(palette, last));
    EXPECT_EQ(p.Pixel(2, 0), Opaque(palette, static_cast<std::size_t>(0.5 * last + 0.5)));
    EXPECT_EQ(p.Pixel(1, 1), Opaque(palette, static_cast<std::size_t>(0.25 * last + 0.5)));
    EXPECT_EQ(p.Pixel(3, 1), Opaque(palette, static_cast<std::size_t>(0.75 * last + 0.5)));
    for (const int x : {3, 0, 2}) EXPECT_EQ(p.Pixel(x, x == 3 ? 0 : 1) & 0xFF, 0u) << "cell " << x;
  }

  // Without the mask -9999 is a value like any other.
  EXPECT_EQ(DataRange(grid, 2, 4, {}).min, -9999.0);
  // A mask that does not fit the raster is refused rather than read past its end.
  EXPECT_THROW(DataRange(grid, 2, 4, std::vector<std::uint8_t>(3)), Error);
}

TEST(RenderRaster, ConstantAndEmptyRasters) {
  const Rraster constant = GridOf(2, 2, {7, 7, 7, 7});
  const ValueRange range = DataRange(constant, 2, 2, {});
  EXPECT_TRUE(range.any);
  EXPECT_EQ(range.min, 7.0);
  EXPECT_EQ(range.max, 7.0);
  const RgbaPicture p = DrawRaster(constant, 2, 2, {}, ScaleFor(constant, 2, 2, {}, range, Stretch::MinMax), 5, {2, 2});
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(p.Pixel(x, y), Opaque(5, 0));

  // Every cell nodata: no range, a transparent picture, and a legend that says so.
  const std::vector<std::uint8_t> all = {1, 1, 1, 1};
  EXPECT_FALSE(DataRange(constant, 2, 2, all).any);
  RenderOptions options;
  const RgbaPicture empty = RenderRaster(constant, 2, 2, all, options);
  EXPECT_EQ(empty.Pixel(0, 0) & 0xFF, 0u);
  EXPECT_EQ(empty.Pixel(1, 1) & 0xFF, 0u);
}

TEST(RenderRaster, ScalesToTheWidthKeepingTheProportions) {
  struct Case {
    std::int32_t rows, cols;
    std::optional<std::int32_t> width;
    std::int32_t expectWidth, expectHeight;
  };
  const std::vector<Case> cases = {
      {120, 160, std::nullopt, 160, 120},  // one pixel a cell
      {2000, 10, std::nullopt, 10, 2000},  // at the default limit, still one pixel a cell
      {3000, 4500, std::nullopt, 2000, 1333},
      {8000, 8000, std::nullopt, 2000, 2000},
      {32767, 3, std::nullopt, 1, 2000},    // never thinner than a pixel
      {100, 400, 200, 200, 50},
      {3, 2, 5, 5, 8},                      // 7.5 rounds up
      {8000, 8000, 300, 300, 300},
      {10, 10, 1000, 1000, 1000},           // scaled up on request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    const PictureSize size = RasterPictureSize(c.rows, c.cols, c.width);
    EXPECT_EQ(size.width, c.expectWidth);
    EXPECT_EQ(size.height, c.expectHeight);
  }
  EXPECT_THROW(RasterPictureSize(32767, 10, 10000), Error);  // 32767 pixels high
  EXPECT_THROW(RasterPictureSize(0, 10, std::nullopt), Error);
}

TEST(RenderRaster, NearestCellFillsEachPixel) {
  // Four quadrants of distinct values: doubled, each cell becomes a 2 x 2 block; halved, each
  // pixel shows one cell of its block, never a blend.
  const Rraster grid = GridOf(2, 2, {0, 1, 2, 3});
  const ValueRange range = DataRange(grid, 2, 2, {});
  const RgbaPicture big =
      DrawRaster(grid, 2, 2, {}, ScaleFor(grid, 2, 2, {}, range, Stretch::MinMax), 1, RasterPictureSize(2, 2, 4));
  ASSERT_EQ(big.height, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const std::size_t cell = static_cast<std::size_t>((y / 2) * 2 + x / 2);
      EXPECT_EQ(big.Pixel(x, y), Opaque(1, cell * 85)) << x << "," << y;
    }

  const Rraster fine = GridOf(4, 4, {0, 0, 9, 9, 0, 0, 9, 9, 3, 3, 6, 6, 3, 3, 6, 6});
  const RgbaPicture small = DrawRaster(fine, 4, 4, {}, ScaleFor(fine, 4, 4, {}, DataRange(fine, 4, 4, {}), Stretch::MinMax),
                                       2, RasterPictureSize(4, 4, 2));
  ASSERT_EQ(small.height, 2);
  EXPECT_EQ(small.Pixel(0, 0), Opaque(2, 0));
  EXPECT_EQ(small.Pixel(1, 0), Opaque(2, 15));
  EXPECT_EQ(small.Pixel(0, 1), Opaque(2, 5));
  EXPECT_EQ(small.Pixel(1, 1), Opaque(2, 10));
}

// Where the legend strip of a picture `rasterHeight` high shows the given colour.
bool LegendHas(const RgbaPicture& p, std::int32_t rasterHeight, std::uint32_t rgba) {
  for (std::int32_t y = rasterHeight; y < p.height; ++y)
    for (std::int32_t x = 0; x < p.width; ++x)
      if (p.Pixel(x, y) == rgba) return true;
  return false;
}

TEST(RenderRaster, LegendShowsTheColourBarTheRangeAndTheTitle) {
  const Rraster grid = GridOf(2, 3, {1, 2, 3, 4, 5, 6});
  RenderOptions options;
  options.palette = 5;
  options.title = "ls.rst";
  const RgbaPicture p = RenderRaster(grid, 2, 3, {}, options);
  // The legend needs more room than three cells: the picture grows, the raster stays at the top left.
  EXPECT_GT(p.width, 3);
  EXPECT_GT(p.height, 2);
  EXPECT_EQ(p.Pixel(0, 0), Opaque(5, 0));
  EXPECT_EQ(p.Pixel(2, 1), Opaque(5, 255));
  EXPECT_EQ(p.Pixel(3, 0) & 0xFF, 0u);  // beside a narrow raster: transparent
  for (const std::size_t entry : {0u, 255u}) EXPECT_TRUE(LegendHas(p, 2, Opaque(5, entry))) << entry;
  EXPECT_TRUE(LegendHas(p, 2, 0x000000FFu));  // the text
  EXPECT_EQ(p.Pixel(0, p.height - 1), 0xFFFFFFFFu);  // an opaque white strip

  // A title too long for the strip is left out, and the strip is lower by its line.
  options.title = std::string(500, 'x');
  const RgbaPicture untitled = RenderRaster(grid, 2, 3, {}, options);
  EXPECT_EQ(untitled.width, p.width);
  EXPECT_LT(untitled.height, p.height);

  // The same text drawn for another range leaves other pixels.
  const Rraster other = GridOf(2, 3, {1, 2, 3, 4, 5, 7});
  options.title = "ls.rst";
  const RgbaPicture q = RenderRaster(other, 2, 3, {}, options);
  EXPECT_EQ(q.width, p.width);
  EXPECT_NE(q.rgba, p.rgba);
}

TEST(RenderRaster, LegendNumbersAreShortAndLocaleFree) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},         {-0.0, "0"},     {143.736, "143.736"}, {143.73612, "143.736"}, {-2.5, "-2.5"},
      {1234567.0, "1.23457e+06"}, {0.000123456789, "0.000123457"}, {1e-7, "1e-07"},       {102.09, "102.09"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(LegendNumber(value), text);
}

TEST(RenderRaster, PercentilesInterpolateBetweenTheNearestRanks) {
  struct Case {
    std::vector<float> values;
    double fraction;
    double expect;
  };
  std::vector<float> hundred(101);
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<float>((i * 37) % 101);  // 0..100 shuffled
  const std::vector<Case> cases = {
      {{3, 1, 2}, 0.0, 1},     {{3, 1, 2}, 1.0, 3},    {{4, 1, 3, 2}, 0.5, 2.5}, {{10}, 0.98, 10},
      {hundred, 0.02, 2},      {hundred, 0.98, 98},    {{5, 5, 5, 9}, 0.98, 5 + 0.94 * 4},
      {{-1, -1, -1, -1}, 0.02, -1},
  };
  for (const auto& c : cases) {
    std::vector<float> values = c.values;
    EXPECT_DOUBLE_EQ(Percentile(values, c.fraction), c.expect) << c.values.size() << " values, " << c.fraction;
  }
}

// One row: -50, 1, 2, ..., 99, 1000, then a cell flagged nodata (-9999) and a NaN. Neither of the
// last two may count as a value, for the range or for the percentiles.
struct SkewedRow {
  static constexpr std::int32_t kCols = 103;
  Rraster grid;
  std::vector<std::uint8_t> noData = std::vector<std::uint8_t>(kCols, 0);
  SkewedRow() {
    grid.Resize(1, kCols);
    for (std::int32_t c = 0; c < 101; ++c) grid[1][c + 1] = static_cast<float>(c);
    grid[1][1] = -50;
    grid[1][101] = 1000;
    grid[1][102] = -9999;
    noData[101] = 1;
    grid[1][103] = std::numeric_limits<float>::quiet_NaN();
  }
};

TEST(RenderRaster, StretchesSpreadTheValuesOverThePalette) {
  const SkewedRow row;
  const ValueRange data = DataRange(row.grid, 1, SkewedRow::kCols, row.noData);
  ASSERT_EQ(data.min, -50.0);
  ASSERT_EQ(data.max, 1000.0);

  struct Case {
    const char* name;
    Stretch stretch;
    std::optional<ColourRange> range;
    double low, high;
    bool belowLow, aboveHigh;
    // Grey 256 entries of the cells holding -50, 2, 5, 26, 50, 99 and 1000.
    std::array<std::size_t, 7> entries;
    LegendTexts legend;
  };
  const std::vector<Case> cases = {
      {"minmax", Stretch::MinMax, std::nullopt, -50, 1000, false, false, {0, 13, 13, 18, 24, 36, 255},
       {"-50", "", "1000", ""}},
      // The 2nd and 98th percentiles of the 101 values are the 3rd and 99th smallest exactly.
      {"percent", Stretch::Percent, std::nullopt, 2, 98, true, true, {0, 0, 8, 64, 128, 255, 255},
       {"<=2", "", ">=98", "data -50 .. 1000"}},
      // log(v + 51) / log(1051); the middle colour belongs to -50 + sqrt(1051) - 1.
      {"log", Stretch::Log, std::nullopt, -50, 1000, false, false, {0, 146, 148, 159, 169, 184, 255},
       {"-50", "-18.5809", "1000", ""}},
      {"range", Stretch::MinMax, ColourRange{0, 10}, 0, 10, true, true, {0, 51, 128, 255, 255, 255, 255},
       {"<=0", "", ">=10", "data -50 .. 1000"}},
      // log(v + 1) / log(11) inside the range; the middle colour belongs to sqrt(11) - 1.
      {"log range", Stretch::Log, ColourRange{0, 10}, 0, 10, true, true, {0, 117, 191, 255, 255, 255, 255},
       {"<=0", "2.31662", ">=10", "data -50 .. 1000"}},
      // A range wider than the data clips nothing, but the legend still gives the data's own range.
      {"wide range", Stretch::MinMax, ColourRange{-100, 1100}, -100, 1100, false, false,
       {11, 22, 22, 27, 32, 42, 234}, {"-100", "", "1100", "data -50 .. 1000"}},
  };
  const std::array<std::int32_t, 7> cells = {0, 2, 5, 26, 50, 99, 100};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ColourScale scale = ScaleFor(row.grid, 1, SkewedRow::kCols, row.noData, data, c.stretch, c.range);
    EXPECT_DOUBLE_EQ(scale.low, c.low);
    EXPECT_DOUBLE_EQ(scale.high, c.high);
    EXPECT_EQ(scale.belowLow, c.belowLow);
    EXPECT_EQ(scale.aboveHigh, c.aboveHigh);

    const RgbaPicture p = DrawRaster(row.grid, 1, SkewedRow::kCols, row.noData, scale, 1, {SkewedRow::kCols, 1});
    for (std::size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ(p.Pixel(cells[i], 0), Opaque(1, c.entries[i])) << "cell " << cells[i];
    }
    EXPECT_EQ(p.Pixel(101, 0) & 0xFF, 0u);
    EXPECT_EQ(p.Pixel(102, 0) & 0xFF, 0u);

    const LegendTexts legend = LegendTextsOf(data, scale);
    EXPECT_EQ(legend.low, c.legend.low);
    EXPECT_EQ(legend.middle, c.legend.middle);
    EXPECT_EQ(legend.high, c.legend.high);
    EXPECT_EQ(legend.data, c.legend.data);

    // The whole picture grows until the data's range fits on the legend's text line.
    RenderOptions options;
    options.stretch = c.stretch;
    options.range = c.range;
    options.width = 20;
    const RgbaPicture whole = RenderRaster(row.grid, 1, SkewedRow::kCols, row.noData, options);
    EXPECT_GE(whole.width, static_cast<std::int32_t>(6 * legend.data.size() + 7));
  }
}

TEST(RenderRaster, StretchesOfAConstantRasterAndOfOneOutlier) {
  // A constant raster: every stretch has nothing to spread and gives the first colour; a range
  // places the value inside it.
  const Rraster constant = GridOf(2, 2, {7, 7, 7, 7});
  const ValueRange flat = DataRange(constant, 2, 2, {});
  for (const Stretch stretch : {Stretch::MinMax, Stretch::Percent, Stretch::Log}) {
    SCOPED_TRACE(StretchName(stretch));
    const ColourScale scale = ScaleFor(constant, 2, 2, {}, flat, stretch);
    EXPECT_EQ(DrawRaster(constant, 2, 2, {}, scale, 1, {2, 2}).Pixel(1, 1), Opaque(1, 0));
    const LegendTexts legend = LegendTextsOf(flat, scale);
    EXPECT_EQ(legend.low, "7");
    EXPECT_EQ(legend.high, "7");
    EXPECT_EQ(legend.middle, "");
    EXPECT_EQ(legend.data, "");
  }
  const ColourScale ranged = ScaleFor(constant, 2, 2, {}, flat, Stretch::MinMax, ColourRange{0, 10});
  EXPECT_EQ(DrawRaster(constant, 2, 2, {}, ranged, 1, {2, 2}).Pixel(0, 0), Opaque(1, 179));

  // Fifty cells of 5 and one of 100: the percentiles both fall on 5, the 5s take the first colour
  // and the outlier the last, and the legend says the outlier lies beyond.
  Rraster outlier;
  outlier.Resize(1, 51);
  for (std::int32_t c = 1; c <= 51; ++c) outlier[1][c] = 5;
  outlier[1][26] = 100;
  const ValueRange data = DataRange(outlier, 1, 51, {});
  for (const Stretch stretch : {Stretch::MinMax, Stretch::Percent, Stretch::Log}) {
    SCOPED_TRACE(StretchName(stretch));
    const ColourScale scale = ScaleFor(outlier, 1, 51, {}, data, stretch);
    const RgbaPicture p = DrawRaster(outlier, 1, 51, {}, scale, 1, {51, 1});
    EXPECT_EQ(p.Pixel(0, 0), Opaque(1, 0));
    EXPECT_EQ(p.Pixel(50, 0), Opaque(1, 0));
    EXPECT_EQ(p.Pixel(25, 0), Opaque(1, 255));
  }
  const LegendTexts legend = LegendTextsOf(data, ScaleFor(outlier, 1, 51, {}, data, Stretch::Percent));
  EXPECT_EQ(legend.low, "5");
  EXPECT_EQ(legend.high, ">=5");
  EXPECT_EQ(legend.data, "data 5 .. 100");

  // No data at all: the legend says so whatever the stretch.
  const std::vector<std::uint8_t> all(4, 1);
  const ValueRange none = DataRange(constant, 2, 2, all);
  EXPECT_EQ(LegendTextsOf(none, ScaleFor(constant, 2, 2, all, none, Stretch::Percent)).low, "no data");
}

TEST(WritePng, WritesAnRgbaPictureThatReadsBack) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Rraster grid = GridOf(3, 4, {1, 2, 3, 4, 5, nan, 7, 8, 9, 10, 11, 12});
  RenderOptions options;
  options.title = "small.rst";
  const RgbaPicture picture = RenderRaster(grid, 3, 4, {}, options);

  testing::WriteBytes(dir.path() / "p.png", "an older file");
  WritePng(dir.path() / "p.png", picture);
  EXPECT_EQ(dir.Names(), std::set<std::string>{"p.png"});  // replaced, no temporary left behind
  const RgbaPicture back = ReadPng(dir / "p.png");
  EXPECT_EQ(back.width, picture.width);
  EXPECT_EQ(back.height, picture.height);
  EXPECT_EQ(back.rgba, picture.rgba);
  EXPECT_EQ(back.Pixel(0, 0), Opaque(5, 0));
  EXPECT_EQ(back.Pixel(3, 2), Opaque(5, 255));
  EXPECT_EQ(back.Pixel(1, 1) & 0xFF, 0u);

  // A folder that does not exist: an error naming the file, nothing written.
  try {
    WritePng(dir.path() / "missing" / "p.png", picture);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/p.png"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dir.Names(), std::set<std::string>{"p.png"});
}

TEST(WritePng, LargePictureNeedingMoreThanTheFirstGuess) {
  // Noise does not compress: the encoder asks for more room than the first guess.
  RgbaPicture noise;
  noise.width = 300;
  noise.height = 200;
  noise.rgba.resize(300 * 200 * 4);
  std::uint32_t state = 12345;
  for (auto& b : noise.rgba) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  TempDir dir;
  WritePng(dir.path() / "noise.png", noise);
  const RgbaPicture back = ReadPng(dir / "noise.png");
  EXPECT_EQ(back.width, 300);
  EXPECT_EQ(back.rgba, noise.rgba);
}

}  // namespace
}  // namespace hilvan

// ---- Figures ----

namespace hilvan {
namespace {

using testing::ReadPng;

// A skewed 40 x 60 raster as LS maps are: most cells small, a long tail, a nodata block.
struct SkewedRaster {
  Rraster grid;
  std::vector<std::uint8_t> noData;
  FigureRaster raster;
  SkewedRaster() : noData(40 * 60, 0) {
    grid.Resize(40, 60);
    for (int r = 1; r <= 40; ++r) {
      for (int c = 1; c <= 60; ++c) {
        grid[r][c] = static_cast<float>(std::exp((r + c) / 20.0) * 0.05);
        if (r >= 10 && r <= 20 && c >= 5 && c <= 15) {
          grid[r][c] = -9999.0f;
          noData[static_cast<std::size_t>((r - 1) * 60 + (c - 1))] = 1;
        }
      }
    }
    raster.grid = &grid;
    raster.rows = 40;
    raster.cols = 60;
    raster.noData = noData;
    raster.minX = 1000;
    raster.maxY = 5000;
    raster.cellWidth = raster.cellHeight = 20;
  }
  // The pixel of the PNG at the centre of cell (row, col), both from 1.
  static std::pair<int, int> PixelOf(const FigureSize& size, int row, int col) {
    return {static_cast<int>(size.mapX + (col - 0.5) / 60 * size.mapWidth),
            static_cast<int>(size.mapY + (row - 0.5) / 40 * size.mapHeight)};
  }
};

// Regenerate the reference pictures with HILVAN_UPDATE_FIGURES=1 after a change meant to alter them.
TEST(Figure, MatchesItsReferencePictureForEachStretch) {
  const SkewedRaster skewed;
  const std::filesystem::path folder = std::filesystem::path(HILVAN_RASTER_TEST_DATA) / "figures";
  for (const Stretch stretch : {Stretch::MinMax, Stretch::Percent, Stretch::Log}) {
    SCOPED_TRACE(StretchName(stretch));
    FigureOptions options;
    options.palette = kViridis;
    options.stretch = stretch;
    options.title = "Skewed map";
    options.quantity = Quantity::LsFactor;
    options.widthPx = 480;
    const FigureSize size = FigureSizeOf(skewed.raster, options);
    const RgbaPicture figure = DrawFigure(skewed.raster, options);
    ASSERT_EQ(figure.width, 480);
    ASSERT_EQ(figure.height, size.heightPx);
    // Nodata cells are transparent, data cells opaque; the margins are transparent too.
    const auto [nx, ny] = SkewedRaster::PixelOf(size, 15, 10);
    EXPECT_EQ(figure.Pixel(nx, ny) & 0xFF, 0u);
    const auto [dx, dy] = SkewedRaster::PixelOf(size, 30, 40);
    EXPECT_EQ(figure.Pixel(dx, dy) & 0xFF, 0xFFu);
    EXPECT_EQ(figure.Pixel(1, figure.height - 2) & 0xFF, 0u);

    const std::filesystem::path reference = folder / ("figure-" + std::string(StretchName(stretch)) + ".png");
    if (std::getenv("HILVAN_UPDATE_FIGURES")) WritePng(reference, figure);
    const RgbaPicture want = ReadPng(reference);
    ASSERT_EQ(want.width, figure.width);
    ASSERT_EQ(want.height, figure.height);
    // Fonts may be drawn a shade differently from one library version to the next: a few pixels
    // may differ a little, the map and the colour bar not at all.
    std::size_t off = 0;
    for (std::size_t i = 0; i < want.rgba.size(); ++i)
      if (std::abs(int{want.rgba[i]} - int{figure.rgba[i]}) > 24) ++off;
    EXPECT_LT(off, want.rgba.size() / 200) << off << " bytes differ from " << reference;
    for (const auto& [row, col] : {std::pair{2, 2}, std::pair{25, 30}, std::pair{40, 60}}) {
      const auto [x, y] = SkewedRaster::PixelOf(size, row, col);
      EXPECT_EQ(figure.Pixel(x, y), want.Pixel(x, y)) << row << "," << col;
    }
  }
  // The stretches differ where it matters: the middle of the tail is lighter with percent and log.
  FigureOptions options;
  options.palette = kViridis;
  options.widthPx = 480;
  const FigureSize size = FigureSizeOf(skewed.raster, options);
  const auto [x, y] = SkewedRaster::PixelOf(size, 20, 30);
  auto grey = [&](Stretch s) {
    options.stretch = s;
    const std::uint32_t p = DrawFigure(skewed.raster, options).Pixel(x, y);
    return ((p >> 24) & 0xFF) + ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF);
  };
  EXPECT_LT(grey(Stretch::MinMax), grey(Stretch::Log));
  EXPECT_LT(grey(Stretch::MinMax), grey(Stretch::Percent));
}

TEST(Figure, CaptionsUnitsNamesAndGuesses) {
  const std::string utm =
      R"(PROJCS["ETRS89 / UTM zone 31N",GEOGCS["ETRS89",DATUM["European_Terrestrial_Reference_System_1989",)"
      R"(SPHEROID["GRS 1980",6378137,298.257222101]],UNIT["degree",0.0174532925199433]],)"
      R"(PROJECTION["Transverse_Mercator"],UNIT["metre",1]])";
  const std::string feet = R"w(PROJCS["NAD83 / Texas Central (ftUS)",GEOGCS["NAD83",UNIT["degree",0.0174]],)w"
                           R"w(UNIT["US survey foot",0.3048006096012192]])w";
  const std::string geographic = R"(GEOGCS["WGS 84",DATUM["WGS_1984"],UNIT["degree",0.0174532925199433]])";
  EXPECT_EQ(CoordinateSystemName(utm), "ETRS89 / UTM zone 31N");
  EXPECT_EQ(CoordinateSystemName(""), "");
  EXPECT_EQ(LegendCaption(Quantity::LsFactor, utm), "LS factor (dimensionless)");
  EXPECT_EQ(LegendCaption(Quantity::UpslopeArea, ""), "Upslope area (m\u00B2)");
  EXPECT_EQ(LegendCaption(Quantity::Elevation, utm), "Elevation (m)");
  EXPECT_EQ(LegendCaption(Quantity::Elevation, feet), "Elevation (ft)");
  EXPECT_EQ(LegendCaption(Quantity::Elevation, geographic), "Elevation (m)");
  EXPECT_EQ(LegendCaption(Quantity::Other, utm), "Value");

  const std::pair<const char*, Quantity> guesses[] = {
      {"ls_gt.tif", Quantity::LsFactor},      {"LS-WS.rst", Quantity::LsFactor},
      {"upslope.tif", Quantity::UpslopeArea}, {"run1_area.grd", Quantity::UpslopeArea},
      {"dem.rst", Quantity::Elevation},       {"my DEM 2024.tif", Quantity::Elevation},
      {"slope.tif", Quantity::Other},         {"parcels.rst", Quantity::Other}};
  for (const auto& [name, quantity] : guesses) EXPECT_EQ(GuessQuantity(name), quantity) << name;
  EXPECT_EQ(DefaultLook(Quantity::LsFactor).stretch, Stretch::Percent);
  EXPECT_EQ(DefaultLook(Quantity::UpslopeArea).stretch, Stretch::Log);
  EXPECT_EQ(DefaultLook(Quantity::Elevation).palette, kTerrain);

  EXPECT_EQ(FigureFormatOf("a.PNG"), FigureFormat::Png);
  EXPECT_EQ(FigureFormatOf("a.svg"), FigureFormat::Svg);
  EXPECT_EQ(FigureFormatOf("a.Pdf"), FigureFormat::Pdf);
  EXPECT_EQ(FigureFormatOf("a.tif"), std::nullopt);
}

}  // namespace
}  // namespace hilvan
