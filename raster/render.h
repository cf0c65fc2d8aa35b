#pragma once
// Pictures of rasters: a grid coloured with one of the palettes, a legend strip with the
// palette's colour bar, the colour range and the file name, written as an RGBA PNG.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "raster/grid.h"

namespace hilvan {

// 8-bit RGBA pixels, row by row from the top, four bytes a pixel.
struct RgbaPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;

  // 0xRRGGBBAA of the pixel at column x, row y (both from 0).
  std::uint32_t Pixel(std::int32_t x, std::int32_t y) const;
};

// The smallest and largest value among the cells that hold one: not marked as nodata and finite.
struct ValueRange {
  double min = 0.0;
  double max = 0.0;
  bool any = false;  // false when no cell holds a value
};

// `noData` is empty (every cell is data) or rows x cols flags, row by row from the north,
// 1 for a nodata cell.
ValueRange DataRange(const Rraster& grid, std::int32_t rows, std::int32_t cols, std::span<const std::uint8_t> noData);

// Without a width, a picture has one pixel per cell unless its longer side would pass this; then
// it is scaled down to it.
constexpr std::int32_t kDefaultLongestSide = 2000;
// No side of a picture may be longer than this.
constexpr std::int32_t kLongestSide = 20000;

// The size of the raster part of a picture: `width` pixels wide with the raster's proportions,
// or the default above. Throws Error when a side would pass kLongestSide.
struct PictureSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
PictureSize RasterPictureSize(std::int32_t rows, std::int32_t cols, std::optional<std::int32_t> width);

// How values are spread over the palette.
//   MinMax:  linearly from the smallest to the largest value (as the desktop viewer does).
//   Percent: linearly from the 2nd to the 98th percentile, so that a few extreme cells do not
//            squeeze the rest into a handful of colours; cells beyond take the end colours.
//   Log:     by log(value - smallest + 1), for skewed rasters such as areas and LS factors.
enum class Stretch { MinMax, Percent, Log };

// "minmax", "percent" or "log".
std::string_view StretchName(Stretch stretch);

// A colour range given by hand: `low` takes the palette's first entry, `high` its last.
struct ColourRange {
  double low = 0.0;
  double high = 0.0;
};

// Where each value falls along the palette.
struct ColourScale {
  double low = 0.0;   // the value of the first entry
  double high = 0.0;  // the value of the last entry
  bool logarithmic = false;
  // Some data cell lies below `low` or above `high` and takes the end colour.
  bool belowLow = false;
  bool aboveHigh = false;

  // 0 at `low`, 1 at `high`, clamped to 0..1. With low == high: 1 above it, else 0 (a constant
  // raster takes the first entry).
  double Position(double value) const;
  // The value at a position 0..1 along the palette (the inverse of Position inside the range).
  double ValueAt(double position) const;
};

// The percentile `fraction` (0..1) of the values, interpolated linearly between the two nearest
// ranks (rank fraction x (n - 1) from 0). Reorders `values`; they must not be empty.
double Percentile(std::vector<float>& values, double fraction);

// The scale of a stretch over the data cells of a raster (`data` is their DataRange). A hand-made
// `range` replaces the stretch's bounds: linear across it, or logarithmic from its low end with
// Stretch::Log.
ColourScale ScaleFor(const Rraster& grid, std::int32_t rows, std::int32_t cols, std::span<const std::uint8_t> noData,
                     const ValueRange& data, Stretch stretch, std::optional<ColourRange> range = std::nullopt);

// The raster coloured with palette `palette` (1..kPaletteCount) by `scale`, scaled to `size` by nearest
// neighbour; nodata and non-finite cells transparent.
RgbaPicture DrawRaster(const Rraster& grid, std::int32_t rows, std::int32_t cols, std::span<const std::uint8_t> noData,
                       const ColourScale& scale, int palette, PictureSize size);

// The texts of a legend: the labels under the colour bar's ends (the scale's bounds, "<=" / ">="
// before a bound that data cells pass; "no data" at the left when no cell holds a value), the
// label under its middle (on a log scale only: the value of the middle colour), and
// "data MIN .. MAX" when the scale's bounds are not the data's (else empty).
struct LegendTexts {
  std::string low;
  std::string middle;
  std::string high;
  std::string data;
};
LegendTexts LegendTextsOf(const ValueRange& data, const ColourScale& scale);

// The picture with a legend strip below it: a text line, the palette's colour bar, and the
// scale's bounds under its ends ("<=" / ">=" before a bound that data cells pass), with the
// value of the bar's midpoint under it on a log scale. The text line holds the title and, when
// the scale's bounds are not the data's, "data MIN .. MAX"; the title is left out when the line
// would not fit. The picture grows wider when the legend needs more room than it has.
RgbaPicture WithLegend(const RgbaPicture& picture, const ValueRange& data, const ColourScale& scale, int palette,
                       const std::string& title);

// A value as the legend writes it: six significant digits, "." as separator, whatever the locale.
std::string LegendNumber(double value);

struct RenderOptions {
  int palette = 5;  // "Idrisi 256"
  std::optional<std::int32_t> width;
  std::string title;
  Stretch stretch = Stretch::MinMax;
  std::optional<ColourRange> range;
};

// The whole picture of a raster: DataRange, ScaleFor, DrawRaster and WithLegend.
RgbaPicture RenderRaster(const Rraster& grid, std::int32_t rows, std::int32_t cols,
                         std::span<const std::uint8_t> noData, const RenderOptions& options);

// Writes the picture as an 8-bit RGBA PNG, under a temporary name renamed into place when
// complete. Throws Error naming the file on failure.
void WritePng(const std::filesystem::path& target, const RgbaPicture& picture);

// ---- Figures: a map laid out to go into a paper or a talk ----
// A title, the map with square cells (nodata transparent, optionally over a hillshade), a
// vertical colour bar with ticks and the quantity's unit, a north arrow, a scale bar and the name
// of the coordinate system. One drawing serves PNG, SVG and PDF.

enum class FigureFormat { Png, Svg, Pdf };
// The format of a figure file by its extension, in any case; nothing for another extension.
std::optional<FigureFormat> FigureFormatOf(const std::filesystem::path& name);

// What a raster holds, for its legend's caption and unit and for the look it opens with.
enum class Quantity { Other, LsFactor, UpslopeArea, Elevation };
// "other", "ls", "area", "elevation"; and back (nothing for an unknown name).
std::string_view QuantityName(Quantity quantity);
std::optional<Quantity> QuantityNamed(std::string_view name);
// A guess from the file name alone: "ls" as a word of the name (words split at anything but
// letters and digits) is an LS factor; "upslope", "area", "up" or "uparea" an upslope area; "dem",
// "elevation", "height" or "dtm" a DEM. Anything else is Other.
Quantity GuessQuantity(const std::filesystem::path& name);

// The stretch and palette a quantity opens with: LS factor and upslope area spread by the 2-98
// percentiles (LS) or logarithmically (area) in viridis, a DEM min-max in the terrain palette,
// anything else min-max in "Grey 256".
struct Look {
  int palette = 1;
  Stretch stretch = Stretch::MinMax;
};
Look DefaultLook(Quantity quantity);

// The name of a coordinate system given as WKT ("ETRS89 / UTM zone 31N"); empty for none.
std::string CoordinateSystemName(const std::string& wkt);
// The caption of a legend: "LS factor (dimensionless)", "Upslope area (m²)", "Elevation (m)" (the
// unit of the coordinate system's vertical or else horizontal axis; metres when it names none),
// "Value".
std::string LegendCaption(Quantity quantity, const std::string& wkt);

// The raster a figure shows: its cells and where they lie.
struct FigureRaster {
  const Rraster* grid = nullptr;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::span<const std::uint8_t> noData;  // empty or rows x cols flags
  double minX = 0.0;                     // west edge
  double maxY = 0.0;                     // north edge
  double cellWidth = 1.0;
  double cellHeight = 1.0;
  std::string coordinateSystem;  // WKT, or empty
};

struct FigureOptions {
  int palette = 1;
  Stretch stretch = Stretch::MinMax;
  std::optional<ColourRange> range;
  std::string title;    // drawn above the map unless empty
  Quantity quantity = Quantity::Other;
  std::string legend;   // the legend's caption; empty: LegendCaption
  double widthMm = 160.0;                // the figure's width on paper
  int dpi = 150;                         // PNG pixels per inch
  std::optional<std::int32_t> widthPx;   // PNG width in pixels, instead of widthMm at dpi
  bool hillshade = false;                // shade the colours by the relief (for a DEM)
};

// Light on a relief from the north-west, 45 degrees high: for each of the nx x ny values (row by
// row from the north, NaN where there is none; cells dx wide and dy high) 0 in full shade, 1
// facing the light.
std::vector<float> Hillshade(const std::vector<float>& z, std::int32_t nx, std::int32_t ny, double dx, double dy);

// The figure's size: points for SVG and PDF, pixels for PNG.
struct FigureSize {
  double widthPt = 0.0;
  double heightPt = 0.0;
  std::int32_t widthPx = 0;
  std::int32_t heightPx = 0;
  // Where the map lies in the PNG, in pixels from its top-left corner.
  double mapX = 0.0, mapY = 0.0, mapWidth = 0.0, mapHeight = 0.0;
};
FigureSize FigureSizeOf(const FigureRaster& raster, const FigureOptions& options);

// The PNG drawing, as pixels: the background and nodata cells transparent.
RgbaPicture DrawFigure(const FigureRaster& raster, const FigureOptions& options);
// Draws the figure and writes it in the format, under a temporary name renamed into place when
// complete. Throws Error naming the file on failure.
void WriteFigure(const std::filesystem::path& target, FigureFormat format, const FigureRaster& raster,
                 const FigureOptions& options);

}  // namespace hilvan
