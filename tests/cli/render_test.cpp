// `hilvan-cli render` as a user runs it: pictures of real files, palettes, widths, errors.
#include <algorithm>
#include <cstdlib>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "png_support.h"
#include "raster/gdal_raster.h"
#include "raster/palettes.h"
#include "raster/project_state.h"
#include "raster/render.h"
#include "raster/writers.h"

namespace hilvan::testing {
namespace {

using CliRender = CliTest;

// A pixel's colour as 0xRRGGBB and its opacity, straight from the bytes the file holds.
std::uint32_t Rgb(const RgbaPicture& png, int x, int y) {
  const std::uint8_t* p = &png.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(png.width) + x) * 4];
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
std::uint8_t Alpha(const RgbaPicture& png, int x, int y) {
  return png.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(png.width) + x) * 4 + 3];
}

TEST_F(CliRender, DrawsADemAndAParcelMapWithALegend) {
  Generate(30, 40, "d.rst", "p.rst");
  auto r = Cli({"render", "--in", "d.rst", "--out", "d.png"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("d.png: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Idrisi 256"), std::string::npos) << r.out;
  RgbaPicture png = ReadPng(Dir() / "d.png");
  EXPECT_GE(png.width, 40);
  EXPECT_GT(png.height, 30);  // the legend below the raster
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(Alpha(png, x, y), 255) << x << "," << y;
  EXPECT_EQ(Rgb(png, 0, png.height - 1), 0xFFFFFFu);

  // The parcel map holds integers: drawn as they are, and quietly.
  r = Cli({"render", "--in", "p.rst", "--out", "p", "--quiet"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  png = ReadPng(Dir() / "p.png");  // a name without extension gets ".png"
  EXPECT_GT(png.height, 30);
}

TEST_F(CliRender, PaletteByNameOrNumberAndWidth) {
  Generate(30, 40, "d.rst", "p.rst");
  for (const std::string palette : {"grey-256", "GREY 256", "1"}) {
    SCOPED_TRACE(palette);
    const auto r = Cli({"render", "--in", "d.rst", "--out", "g.png", "--palette", palette, "--quiet"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const RgbaPicture png = ReadPng(Dir() / "g.png");
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const std::uint32_t c = Rgb(png, x, y);
        ASSERT_EQ(c, (c & 0xFF) * 0x010101u) << "not grey at " << x << "," << y;
      }
  }
  // Idrisi 16: every raster pixel is one of its sixteen colours.
  ASSERT_EQ(Cli({"render", "--in", "d.rst", "--out", "i.png", "--palette", "idrisi-16"}).exitStatus, 0);
  const RgbaPicture idrisi = ReadPng(Dir() / "i.png");
  const auto& sixteen = PaletteColours(6);
  for (int x = 0; x < 40; ++x) EXPECT_NE(std::find(sixteen.begin(), sixteen.end(), Rgb(idrisi, x, 10)), sixteen.end());

  // Four times wider keeps the proportions: 160 x 120 pixels of raster above the legend.
  ASSERT_EQ(Cli({"render", "--in", "d.rst", "--out", "w.png", "--width", "160"}).exitStatus, 0);
  const RgbaPicture wide = ReadPng(Dir() / "w.png");
  EXPECT_EQ(wide.width, 160);
  EXPECT_GT(wide.height, 120);
  EXPECT_EQ(Alpha(wide, 159, 119), 255);
  EXPECT_EQ(Rgb(wide, 0, 0), Rgb(wide, 3, 3));  // one cell, a 4 x 4 block
}

// Results with cells outside the study area mark them in every format the program writes: the
// picture leaves them out of the range and draws them transparent.
// Square cells of `size` from the south-west corner (x, y), -9999 marking the cells flagged in `noData`.
Georeference WithNoData(double size, double x, double y, int rows, int cols, const std::vector<std::uint8_t>& noData) {
  Georeference geo;
  geo.Resolution = size;
  geo.MinX = x;
  geo.MaxX = x + size * cols;
  geo.MinY = y;
  geo.MaxY = y + size * rows;
  geo.NoData = -9999.0;
  geo.NoDataCells = noData;
  return geo;
}

TEST_F(CliRender, NodataCellsOfEveryWrittenFormatAreTransparent) {
  // A 3 x 4 raster whose middle cells are nodata.
  Rraster grid;
  grid.Resize(3, 4);
  std::vector<std::uint8_t> noData(12, 0);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) grid[r][c] = static_cast<float>(r * 10 + c);
  for (const int i : {5, 6}) {
    noData[static_cast<std::size_t>(i)] = 1;
    grid[2][i - 3] = -9999.0f;
  }
  const Georeference geo = WithNoData(10, 0, 0, 3, 4, noData);
  WriteGeoTiff(4, 3, (Dir() / "n.tif").string(), grid, geo);
  WriteIdrisi32(4, 3, (Dir() / "n.rst").string(), grid, geo);
  WriteIdrisi16(4, 3, (Dir() / "n.img").string(), grid, geo);
  WriteSurferGrid(4, 3, (Dir() / "n.grd").string(), grid, geo);

  for (const char* file : {"n.tif", "n.rst", "n.img", "n.grd"}) {
    SCOPED_TRACE(file);
    const auto r = Cli({"render", "--in", file, "--out", "n.png"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("values 11 to 34"), std::string::npos) << r.out;  // the nodata value is not a value
    const RgbaPicture png = ReadPng(Dir() / "n.png");
    EXPECT_EQ(Alpha(png, 1, 1), 0);
    EXPECT_EQ(Alpha(png, 2, 1), 0);
    EXPECT_EQ(Alpha(png, 0, 1), 255);
    EXPECT_EQ(Rgb(png, 0, 0), PaletteColours(5).front());
    EXPECT_EQ(Rgb(png, 3, 2), PaletteColours(5).back());
  }
}

TEST_F(CliRender, RefusesWhatItCannotDo) {
  Generate(5, 5, "d.rst", "p.rst");
  const std::vector<std::vector<std::string>> usage = {
      {"render", "--in", "d.rst"},
      {"render", "--out", "x.png"},
      {"render", "--in", "d.rst", "--out", "x.png", "--palette", "rainbow"},
      {"render", "--in", "d.rst", "--out", "x.png", "--palette", "11"},
      // Figure options without a figure, and a figure in a format it is not written in.
      {"render", "--in", "d.rst", "--out", "x.png", "--title", "T"},
      {"render", "--in", "d.rst", "--out", "x.tif", "--figure"},
      {"render", "--in", "d.rst", "--out", "x.pdf", "--quantity", "slope"},
      {"render", "--in", "d.rst", "--out", "x.pdf", "--dpi", "0"},
      {"render", "--in", "d.rst", "--out", "x.png", "--width", "0"},
      {"render", "--in", "d.rst", "--out", "x.png", "--width", "wide"},
      {"render", "--in", "d.rst", "--out", "x.png", "--width", "20001"},
      {"render", "--in", "d.rst", "--out", "x.png", "stray"},
  };
  for (const auto& args : usage) {
    SCOPED_TRACE(args.back());
    const auto r = Cli(args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find("hilvan-cli: "), std::string::npos) << r.err;
  }
  EXPECT_NE(Cli(usage[2]).err.find("Grey 256, Grey 16, Alt 256, Composit, Idrisi 256, Idrisi 16, IBM 16"),
            std::string::npos);

  // A missing input: status 1, the reader's message naming the file, no picture.
  auto r = Cli({"render", "--in", "nothere.rst", "--out", "x.png"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("nothere"), std::string::npos) << r.err;
  // A picture that cannot be written: status 1, naming it.
  r = Cli({"render", "--in", "d.rst", "--out", "no/such/folder/x.png"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("no/such/folder/x.png"), std::string::npos) << r.err;
  // Too tall at the width asked for.
  Generate(2000, 1, "tall.rst", "tallp.rst");
  r = Cli({"render", "--in", "tall.rst", "--out", "x.png", "--width", "20"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("40000"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Dir() / "x.png"));
}

// A skewed raster on disk, one row of 101 cells: -50, 1, 2, ..., 99, 1000.
void WriteSkewedRow(const fs::path& file) {
  Rraster grid;
  grid.Resize(1, 101);
  for (int c = 0; c < 101; ++c) grid[1][c + 1] = static_cast<float>(c);
  grid[1][1] = -50;
  grid[1][101] = 1000;
  Georeference geo;
  geo.Resolution = 10;
  geo.MaxX = 1010;
  geo.MaxY = 10;
  WriteIdrisi32(101, 1, file.string(), grid, geo);
}

TEST_F(CliRender, StretchesAndRangesOfASkewedRaster) {
  WriteSkewedRow(Dir() / "s.rst");
  struct Case {
    std::vector<std::string> options;
    std::string summary;
    // Grey 256 entries of the cells holding -50, 2, 50 and 1000.
    std::array<std::uint32_t, 4> entries;
  };
  const std::vector<Case> cases = {
      {{}, "values -50 to 1000, stretch minmax, palette Grey 256", {0, 13, 24, 255}},
      {{"--stretch", "percent"}, "values -50 to 1000, stretch percent, colours 2 to 98, palette", {0, 0, 128, 255}},
      {{"--stretch", "log"}, "values -50 to 1000, stretch log, palette", {0, 146, 169, 255}},
      {{"--range", "0,10"}, "stretch linear, colours 0 to 10, palette", {0, 51, 255, 255}},
      {{"--stretch", "log", "--range=0,10"}, "stretch log, colours 0 to 10, palette", {0, 117, 255, 255}},
      {{"--range", "-100,1.1e3"}, "stretch linear, colours -100 to 1100, palette", {11, 22, 32, 234}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"render", "--in", "s.rst", "--out", "s.png", "--palette", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.summary);
    const auto r = Cli(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    const RgbaPicture png = ReadPng(Dir() / "s.png");
    ASSERT_GE(png.width, 101);
    const std::array<int, 4> cells = {0, 2, 50, 100};
    for (std::size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ(Rgb(png, cells[i], 0), c.entries[i] * 0x010101u) << "cell " << cells[i];
    }
  }

  // The demo's LS map: most cells low, a few very high. The 2-98 percent stretch uses far more of
  // the palette than min..max does.
  Generate(40, 50, "d.rst", "p.rst");
  ASSERT_EQ(Cli({"ls", "--dem", "d.rst", "--parcels", "p.rst", "--out", "ls.rst", "--quiet"}).exitStatus, 0);
  const auto distinct = [&](const std::string& stretch) {
    EXPECT_EQ(Cli({"render", "--in", "ls.rst", "--out", "ls.png", "--stretch", stretch, "--quiet"}).exitStatus, 0);
    const RgbaPicture png = ReadPng(Dir() / "ls.png");
    std::set<std::uint32_t> colours;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 50; ++x) colours.insert(Rgb(png, x, y));
    return colours.size();
  };
  EXPECT_GT(distinct("percent"), distinct("minmax"));
}

// The range is read the same way whatever the user's decimal separator.
TEST_F(CliRender, RangeNumbersIgnoreTheLocale) {
  const auto env = DecimalCommaLocale();
  if (env.empty()) GTEST_SKIP() << "no locale with a decimal comma is installed and localedef could not make one";
  WriteSkewedRow(Dir() / "s.rst");
  const auto r = Cli({"render", "--in", "s.rst", "--out", "s.png", "--range", "0.5,10.5"}, env);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("colours 0.5 to 10.5"), std::string::npos) << r.out;
  EXPECT_EQ(Cli({"render", "--in", "s.rst", "--out", "s.png", "--range", "0,5,10,5"}, env).exitStatus, 2);
}

TEST_F(CliRender, RefusesABadStretchOrRange) {
  WriteSkewedRow(Dir() / "s.rst");
  const std::vector<std::vector<std::string>> usage = {
      {"--stretch", "linear"}, {"--stretch", "Percent"}, {"--range", "5,5"},    {"--range", "10,0"},
      {"--range", "1"},        {"--range", "1,"},        {"--range", ",2"},     {"--range", "1;2"},
      {"--range", "a,b"},      {"--range", "0,nan"},     {"--range", "-inf,0"}, {"--range", "1,2,3"},
      {"--range", " 1,2"},     {"--range", "0,1e999"},   {"--range", "-1e308,1e308"},
      {"--range", "0,10", "--stretch", "percent"},
  };
  for (const auto& options : usage) {
    std::vector<std::string> args = {"render", "--in", "s.rst", "--out", "x.png"};
    args.insert(args.end(), options.begin(), options.end());
    SCOPED_TRACE(options[1]);
    const auto r = Cli(args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find(options.front() == "--stretch" ? "--stretch must be one of minmax, percent, log"
                                                         : "--range"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(Dir() / "x.png"));
}

TEST_F(CliRender, HelpExplainsTheOptions) {
  EXPECT_NE(Cli({"--help"}).out.find("  render "), std::string::npos);
  const auto r = Cli({"render", "--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, Cli({"help", "render"}).out);
  for (const char* word : {"--in", "--out", "--palette", "--width", "--stretch", "minmax", "percent", "log",
                           "--range LOW,HIGH", "\"<=\"", "--quiet", "Grey 256", "Idrisi 256", "IBM 16", "2000",
                           "transparent", "legend", "--figure", "--title", "--quantity", "--dpi",
                           "--figure-width", "--hillshade", "Viridis", "Cividis", ".svg", ".pdf"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

// Runs a shell command in the test's folder; its exit status.
int Shell(const fs::path& dir, const std::string& command) {
  return std::system(("cd '" + dir.string() + "' && " + command + " >figure.log 2>&1").c_str());
}

TEST_F(CliRender, FiguresAsPngSvgAndPdf) {
  // An LS-like raster with a nodata block, in a projected coordinate system.
  Rraster grid;
  grid.Resize(30, 40);
  std::vector<std::uint8_t> noData(30 * 40, 0);
  for (int r = 1; r <= 30; ++r) {
    for (int c = 1; c <= 40; ++c) {
      const bool hole = r <= 10 && c <= 10;
      grid[r][c] = hole ? -9999.0f : static_cast<float>(r * c) / 100.0f;
      noData[static_cast<std::size_t>((r - 1) * 40 + (c - 1))] = hole ? 1 : 0;
    }
  }
  Georeference geo = WithNoData(5, 150000, 160000, 30, 40, noData);
  geo.CoordinateSystem = R"(PROJCS["UTM 31",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,)"
                         R"(298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],)"
                         R"(PROJECTION["Transverse_Mercator"],PARAMETER["central_meridian",3],)"
                         R"(PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],UNIT["metre",1]])";
  WriteGeoTiff(40, 30, (Dir() / "ls_run.tif").string(), grid, geo);

  // PNG: the width asked for, transparent where the raster holds no data.
  auto r = Cli({"render", "--in", "ls_run.tif", "--out", "f.png", "--figure", "--width", "600"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("f.png: figure of 600 x "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ls, stretch percent, palette Viridis"), std::string::npos) << r.out;
  const RgbaPicture png = ReadPng(Dir() / "f.png");
  EXPECT_EQ(png.width, 600);
  FigureRaster raster;
  raster.grid = &grid;
  raster.rows = 30;
  raster.cols = 40;
  raster.cellWidth = raster.cellHeight = 5;
  FigureOptions options;
  options.title = "ls_run.tif";
  options.widthPx = 600;
  const FigureSize size = FigureSizeOf(raster, options);
  EXPECT_EQ(png.height, size.heightPx);
  const int holeX = static_cast<int>(size.mapX + size.mapWidth * 5 / 40);
  const int holeY = static_cast<int>(size.mapY + size.mapHeight * 5 / 30);
  EXPECT_EQ(Alpha(png, holeX, holeY), 0);
  EXPECT_EQ(Alpha(png, static_cast<int>(size.mapX + size.mapWidth * 0.75), holeY), 255);

  // SVG and PDF from the same drawing: well-formed, at the width on paper asked for.
  r = Cli({"render", "--in", "ls_run.tif", "--out", "f.svg", "--title", "Plot 7", "--figure-width", "120"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("figure of 120 x "), std::string::npos) << r.out;
  EXPECT_EQ(Shell(Dir(), "python3 -c \"import xml.etree.ElementTree as E; r = E.parse('f.svg').getroot(); "
                         "assert r.tag.endswith('svg'), r.tag; assert r.get('width').startswith('340.15'), r.get('width')\""),
            0)
      << ReadFile(Dir() / "figure.log");
  r = Cli({"render", "--in", "ls_run.tif", "--out", "f.pdf", "--quantity", "area", "--quiet"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(Shell(Dir(), "pdfinfo f.pdf"), 0) << ReadFile(Dir() / "figure.log");
  const std::string info = ReadFile(Dir() / "figure.log");
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
  EXPECT_NE(info.find("Page size:       453.543 x "), std::string::npos) << info;  // 160 mm
  EXPECT_NE(info.find("Title:           ls_run.tif"), std::string::npos) << info;
  // The texts are in the drawing: the caption with the unit and the coordinate system's name.
  ASSERT_EQ(Shell(Dir(), "pdftotext f.pdf -"), 0);
  const std::string words = ReadFile(Dir() / "figure.log");
  EXPECT_NE(words.find("Upslope area (m\u00B2)"), std::string::npos) << words;
  EXPECT_NE(words.find("WGS 84 / UTM zone 31N"), std::string::npos) << words;  // as GDAL names it
  EXPECT_NE(words.find("50 m"), std::string::npos) << words;  // the scale bar: a quarter of 200 m
}

}  // namespace
}  // namespace hilvan::testing
