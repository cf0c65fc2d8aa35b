/*
 * Turns a raster file into a picture and reports the result in one line. Render settles the output
 * name, then either hands over to RenderFigure or draws the plain picture with its legend itself.
 * Both paths read through ReadForPicture, which fills a ProjectState with the header values and a
 * grid with the cells; everything later works from that pair. The plain path derives the data
 * range first, the colour scale from it, and then the pixels, while the figure path collects its
 * choices into options and leaves the drawing to WriteFigure.
 */
#include "cli/render_command.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "raster/error.h"
#include "raster/formats.h"
#include "raster/gdal_raster.h"
#include "raster/readers.h"
#include "raster/palettes.h"
#include "raster/project_state.h"
#include "raster/render.h"

namespace hilvan::cli {

namespace {

// Accepts the text only when from_chars uses up every character, so "12x", "12 " and "+12" give
// nothing. Parsing ignores the locale, which keeps "." the decimal separator. "inf" and "nan" do
// parse, and the isfinite test is what refuses them; "1e999" fails earlier through the error code.
std::optional<double> FiniteNumber(std::string_view text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// "stretch percent, colours 0.12 to 9.5": how values became colours, with the colour range when
// it is not the data's.
std::string StretchSummary(const RenderArgs& args, const ValueRange& data, const ColourScale& scale) {
  std::string text = "stretch ";
  // With a range given by hand the colours no longer run from the data's minimum to its maximum,
  // so the name of the MinMax stretch would mislead here.
  if (args.range && args.stretch == Stretch::MinMax) {
    text += "linear";
  } else {
    text += StretchName(args.stretch);
  }
  // Without data cells min and max mean nothing, so they are compared only when there are some.
  if (data.any && (scale.low != data.min || scale.high != data.max)) {
    text += ", colours " + LegendNumber(scale.low) + " to " + LegendNumber(scale.high);
  }
  return text;
}

}  // namespace

// Splits at the first comma and needs both halves to be complete numbers: "0,25" gives 0 and 25,
// while "1,2,3" fails because "2,3" is not a number. Equal or reversed bounds fail too. A missing
// comma and each failed test end at the same throw.
ColourRange ColourRangeOf(const std::string& text) {
  const auto comma = text.find(',');
  const std::string_view all(text);
  if (comma != std::string::npos) {
    const auto low = FiniteNumber(all.substr(0, comma));
    const auto high = FiniteNumber(all.substr(comma + 1));
    // The span must be finite too: it divides every value's place on the scale.
    if (low && high && *low < *high && std::isfinite(*high - *low)) return {*low, *high};
  }
  throw UsageError("--range must be LOW,HIGH: two numbers with LOW below HIGH, such as 0,25 or -1.5,2e3 (not '" +
                   text + "')");
}

namespace {

// Reads the raster to draw; a GIS raster larger than `longest` pixels on a side (or than the
// width asked for) is sampled as it is read, so a picture of a huge raster needs the memory of the
// picture only. Returns the sample's size when it was sampled.
std::optional<PictureSize> ReadForPicture(const std::filesystem::path& input, std::optional<std::int32_t> width,
                                          ProjectState& state, Rraster& grid) {
  std::optional<PictureSize> sampled;
  ReadNamingFile(input, [&] {
    if (ReadingFormatOf(input) == RasterFormat::GeoTiff) {
      // The size is asked for before any cell is loaded, because it decides how large a sample to
      // read.
      const auto [rows, cols] = GdalRasterSize(input);
      const PictureSize want = RasterPictureSize(rows, cols, width);
      if (LoadGdalSample(input, want.height, want.width, state, grid)) {
        // Set only after the sample has loaded. When LoadGdalSample returns false, control falls
        // through to the full read below and the caller gets no size.
        sampled = want;
        return;
      }
    }
    LoadAnyRaster(input, state, grid);
  });
  return sampled;
}

// Draws the figure in three steps: read the raster, settle the options, describe the grid's
// position on the ground. Options given on the command line win over the defaults, which follow
// from the quantity, itself given or guessed from the input's name.
int RenderFigure(const RenderArgs& args, const std::filesystem::path& input, const std::filesystem::path& output) {
  const auto format = FigureFormatOf(output);  // the command line has refused any other extension
  if (!format) throw UsageError("a figure is written as .png, .svg or .pdf (not '" + output.string() + "')");
  ProjectState state;
  Rraster grid;
  // No width is passed, so --width does not affect how the raster is sampled; it only reaches the
  // figure as widthPx below.
  ReadForPicture(input, std::nullopt, state, grid);

  const Quantity quantity = args.quantity ? *args.quantity : GuessQuantity(input);
  const Look look = DefaultLook(quantity);
  FigureOptions options;
  // Palette and stretch fall back separately, so giving one still leaves the other to the
  // quantity's default look.
  options.palette = args.paletteGiven ? args.palette : look.palette;
  options.stretch = args.stretchGiven ? args.stretch : look.stretch;
  // A range by hand replaces the percentiles (a log stretch keeps its shape across it).
  if (args.range && options.stretch == Stretch::Percent) options.stretch = Stretch::MinMax;
  options.range = args.range;
  options.title = args.title ? *args.title : input.filename().string();
  options.quantity = quantity;
  options.legend = args.legend;
  options.widthMm = args.widthMm;
  options.dpi = args.dpi;
  options.widthPx = args.width;
  options.hillshade = args.hillshade;

  FigureRaster raster;
  // A pointer to the local grid, not a copy, so grid must stay alive and filled until WriteFigure
  // returns.
  raster.grid = &grid;
  raster.rows = state.Rows;
  raster.cols = state.Cols;
  raster.noData = state.DemNoData;
  raster.minX = state.MinX;
  raster.maxY = state.MaxY;
  const double w = state.MaxX - state.MinX, h = state.MaxY - state.MinY;
  // The cell size comes from the edges and the number of columns held: 1000 units across 500
  // columns make cells 2 wide. Edges that span nothing, or are reversed, give 1 instead of a zero
  // or negative size. Width and height are worked out separately, so cells need not be square.
  raster.cellWidth = w > 0.0 ? w / state.Cols : 1.0;
  raster.cellHeight = h > 0.0 ? h / state.Rows : 1.0;
  raster.coordinateSystem = state.CoordinateSystem;
  // Needed only for the closing message; WriteFigure gets the raster and options, not this size.
  const FigureSize size = FigureSizeOf(raster, options);
  WriteFigure(output, *format, raster, options);

  if (!args.quiet) {
    // A PNG is reported in pixels, the other formats in millimetres. Points divided by 72 are
    // inches, and times 254 they are tenths of a millimetre, so rounding there and dividing by 10
    // leaves one decimal: 453.5 points give 1599.8, then 1600, then 160 mm.
    const std::string dimensions =
        *format == FigureFormat::Png
            ? std::to_string(size.widthPx) + " x " + std::to_string(size.heightPx) + " pixels"
            : LegendNumber(std::round(size.widthPt / 72.0 * 254.0) / 10.0) + " x " +
                  LegendNumber(std::round(size.heightPt / 72.0 * 254.0) / 10.0) + " mm";
    // Palette numbers start at 1 and the list of names at 0, hence the subtraction.
    std::printf("%s: figure of %s, %s, stretch %s, palette %s\n", output.string().c_str(), dimensions.c_str(),
                std::string(QuantityName(quantity)).c_str(), std::string(StretchName(options.stretch)).c_str(),
                std::string(PaletteNames()[static_cast<std::size_t>(options.palette - 1)]).c_str());
  }
  return 0;
}

}  // namespace

int Render(const RenderArgs& args) {
  const std::filesystem::path input = args.input;
  std::filesystem::path output = args.output;
  // Done before the check against the inputs, so the name checked is the name that gets written.
  if (!output.has_extension()) output += ".png";
  const RasterFiles inputs[] = {InputFilesOf(input)};
  RefuseOutputOntoInputs({output, std::nullopt}, inputs);
  if (args.figure) return RenderFigure(args, input, output);

  ProjectState state;
  Rraster grid;
  const std::optional<PictureSize> sampled = ReadForPicture(input, args.width, state, grid);

  // A sample was read at a size worked out from the full raster, so that size is kept; otherwise
  // it is worked out from the rows and columns loaded.
  const PictureSize size = sampled ? *sampled : RasterPictureSize(state.Rows, state.Cols, args.width);
  // Covers the cells in grid, so for a sampled raster this is the range of the sample, and
  // extremes in skipped cells do not appear in the legend or the message.
  const ValueRange data = DataRange(grid, state.Rows, state.Cols, state.DemNoData);
  const ColourScale scale = ScaleFor(grid, state.Rows, state.Cols, state.DemNoData, data, args.stretch, args.range);
  const RgbaPicture picture =
      WithLegend(DrawRaster(grid, state.Rows, state.Cols, state.DemNoData, scale, args.palette, size), data, scale,
                 args.palette, input.filename().string());
  // The picture is complete and the grid is not used again, so its memory is given back before the
  // PNG is written. Code that needs cell values must come before this line.
  grid.Release();
  WritePng(output, picture);

  if (!args.quiet) {
    // A raster with nothing but nodata is still drawn and written; only the wording of the message
    // changes.
    const std::string values =
        data.any ? "values " + LegendNumber(data.min) + " to " + LegendNumber(data.max) : "no data cells";
    std::printf("%s: %d x %d pixels, %s, %s, palette %s\n", output.string().c_str(), picture.width, picture.height,
                values.c_str(), StretchSummary(args, data, scale).c_str(),
                std::string(PaletteNames()[static_cast<std::size_t>(args.palette - 1)]).c_str());
  }
  return 0;
}

// The two side limits are spliced in from their constants and follow them. Other figures, such as
// the 160 mm width, 150 dpi and the percentiles, are plain text and have to be edited by hand when
// the defaults change. Adjacent literals join before any + applies, so each + has a std::string on
// one side.
std::string RenderHelpText() {
  return "Usage: hilvan-cli render --in FILE --out FILE.png|FILE.svg|FILE.pdf [OPTIONS]\n\n"
         "Draws a raster as a PNG picture (8-bit RGBA) with a colour legend below it: the\n"
         "palette's colour bar with the bounds of the colour range under its ends, and a line\n"
         "with the raster's file name (when there is room for it) and, when the colour range\n"
         "is not the data's, the data's smallest and largest value (\"data 0 .. 107.5\").\n\n"
         "  --in FILE       the raster: Idrisi16 (.img), Idrisi32 (.rst), Surfer ASCII\n"
         "                  grid (.grd), or any single-band raster GDAL reads (GeoTIFF,\n"
         "                  ...), of real or integer values\n"
         "  --out FILE      the picture to write; a name without extension gets \".png\".\n"
         "                  An existing file is replaced.\n"
         "  --palette P     the colours, by name or number (default \"Idrisi 256\"):\n"
         "                    1 \"Grey 256\", 2 \"Grey 16\", 3 \"Alt 256\", 4 \"Composit\",\n"
         "                    5 \"Idrisi 256\", 6 \"Idrisi 16\", 7 \"IBM 16\",\n"
         "                    8 \"Viridis\", 9 \"Cividis\" (both even in lightness and\n"
         "                    readable by the colour-blind), 10 \"Terrain\"\n"
         "                  the same palettes as the desktop viewer. Any case, with a blank\n"
         "                  or a hyphen between the words: --palette idrisi-16, --palette 6\n"
         "  --width N       make the raster part N pixels wide (1 to " +
         std::to_string(kLongestSide) +
         "), keeping\n"
         "                  its proportions (nearest cell, no smoothing). Without it\n"
         "                  every cell is one pixel, except that a raster longer than\n"
         "                  " +
         std::to_string(kDefaultLongestSide) + " cells on a side is scaled down to " +
         std::to_string(kDefaultLongestSide) +
         " pixels on its\n"
         "                  longer side.\n"
         "  --stretch S     how values are spread over the palette's colours:\n"
         "                    minmax   linearly from the smallest to the largest value,\n"
         "                             as the desktop viewer does (the default)\n"
         "                    percent  linearly from the 2nd to the 98th percentile of\n"
         "                             the values, so that a few extreme cells do not\n"
         "                             leave the rest in a handful of colours\n"
         "                    log      by log(value - smallest + 1): suits skewed rasters\n"
         "                             such as upslope areas and LS factors; the legend\n"
         "                             adds the value of the bar's middle colour\n"
         "  --range LOW,HIGH\n"
         "                  the colour range by hand, e.g. --range 0,20 (\".\" as decimal\n"
         "                  separator, LOW below HIGH): linear across it, or by\n"
         "                  log(value - LOW + 1) with --stretch log. Not with percent.\n"
         "  --quiet         print nothing when done\n\n"
         "Figures, to go into a paper or a talk (always for --out FILE.svg or FILE.pdf; for\n"
         "a PNG with --figure): a title, the map with square cells, a colour bar with ticks\n"
         "and the quantity's unit, a north arrow, a scale bar and the name of the coordinate\n"
         "system; the background and nodata cells are transparent.\n"
         "  --figure        draw a figure into the PNG rather than the picture above\n"
         "  --title TEXT    the figure's title (default: the file name)\n"
         "  --quantity Q    what the raster holds: ls (dimensionless), area (upslope\n"
         "                  area, m\u00B2), elevation (the coordinate system's unit, else m)\n"
         "                  or other. Default: guessed from the file name (\"ls\", \"upslope\"\n"
         "                  or \"area\", \"dem\" as a word of it). It also chooses the\n"
         "                  palette and stretch not given: LS viridis, percent; area\n"
         "                  viridis, log; elevation terrain, minmax; other grey, minmax\n"
         "  --legend TEXT   the colour bar's caption instead of the quantity's\n"
         "  --figure-width MM\n"
         "                  the width on paper, 20 to 2000 mm (default 160)\n"
         "  --dpi N         PNG pixels per inch at that width (default 150); --width N\n"
         "                  sets the PNG's width in pixels instead\n"
         "  --hillshade     shade the colours by the relief lit from the north-west\n\n"
         "Cells beyond the colour range take its end colours, and the legend marks such an\n"
         "end \"<=\" or \">=\". A raster of one value takes the palette's first colour. Nodata\n"
         "cells, and cells holding no finite number, are transparent.\n"
         "A raster narrower than its legend is drawn at the left of a wider picture,\n"
         "transparent beside it.\n"
         "When done, one line names the picture, its size, the value range, the stretch\n"
         "(with the colour range when it is not the values') and the palette.\n";
}

}  // namespace hilvan::cli
