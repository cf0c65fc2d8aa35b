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
  if (args.range && args.stretch == Stretch::MinMax) {
    text += "linear";
  } else {
    text += StretchName(args.stretch);
  }
  if (data.any && (scale.low != data.min || scale.high != data.max)) {
    text += ", colours " + LegendNumber(scale.low) + " to " + LegendNumber(scale.high);
  }
  return text;
}

}  // namespace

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

int Render(const RenderArgs& args) {
  const std::filesystem::path input = args.input;
  std::filesystem::path output = args.output;
  if (!output.has_extension()) output += ".png";
  const RasterFiles inputs[] = {InputFilesOf(input)};
  RefuseOutputOntoInputs({output, std::nullopt}, inputs);

  ProjectState state;
  Rraster grid;
  std::optional<PictureSize> sampled;
  ReadNamingFile(input, [&] {
    // A GIS raster larger than the picture is sampled as it is read: a picture of a huge raster
    // then needs the memory of the picture only.
    if (ReadingFormatOf(input) == RasterFormat::GeoTiff) {
      const auto [rows, cols] = GdalRasterSize(input);
      const PictureSize want = RasterPictureSize(rows, cols, args.width);
      if (LoadGdalSample(input, want.height, want.width, state, grid)) {
        sampled = want;
        return;
      }
    }
    LoadAnyRaster(input, state, grid);
  });

  const PictureSize size = sampled ? *sampled : RasterPictureSize(state.Rows, state.Cols, args.width);
  const ValueRange data = DataRange(grid, state.Rows, state.Cols, state.DemNoData);
  const ColourScale scale = ScaleFor(grid, state.Rows, state.Cols, state.DemNoData, data, args.stretch, args.range);
  const RgbaPicture picture =
      WithLegend(DrawRaster(grid, state.Rows, state.Cols, state.DemNoData, scale, args.palette, size), data, scale,
                 args.palette, input.filename().string());
  grid.Release();
  WritePng(output, picture);

  if (!args.quiet) {
    const std::string values =
        data.any ? "values " + LegendNumber(data.min) + " to " + LegendNumber(data.max) : "no data cells";
    std::printf("%s: %d x %d pixels, %s, %s, palette %s\n", output.string().c_str(), picture.width, picture.height,
                values.c_str(), StretchSummary(args, data, scale).c_str(),
                std::string(PaletteNames()[static_cast<std::size_t>(args.palette - 1)]).c_str());
  }
  return 0;
}

std::string RenderHelpText() {
  return "Usage: hilvan-cli render --in FILE --out FILE.png [OPTIONS]\n\n"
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
         "                    5 \"Idrisi 256\", 6 \"Idrisi 16\", 7 \"IBM 16\"\n"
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
         "Cells beyond the colour range take its end colours, and the legend marks such an\n"
         "end \"<=\" or \">=\". A raster of one value takes the palette's first colour. Nodata\n"
         "cells, and cells holding no finite number, are transparent.\n"
         "A raster narrower than its legend is drawn at the left of a wider picture,\n"
         "transparent beside it.\n"
         "When done, one line names the picture, its size, the value range, the stretch\n"
         "(with the colour range when it is not the values') and the palette.\n";
}

}  // namespace hilvan::cli
