/*
 * Turns a raster into an RGBA picture with a colour legend below it and writes such pictures as
 * PNG. RenderRaster runs the steps in order: picture size, range of the data, colour scale,
 * drawing, legend. The ColourScale links them, since the cells are coloured and the legend is
 * labelled from the same low and high ends. Grids are read from row and column 1, while the nodata
 * mask is a flat array from 0 without the border ring. Cells without data stay transparent, and a
 * mask of the wrong size is refused with an Error.
 */
#include "raster/render.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/palettes.h"

namespace hilvan {

namespace {

// A 5 x 7 pixel font for printable ASCII (32..126): seven rows from the top, the leftmost
// pixel in bit 4. Anything else is drawn as '?'.
using Glyph = std::array<std::uint8_t, 7>;
// Indexed by character code minus 32, so the order of the rows must not change. In 'T', 0x1F sets
// all five pixels of the top row and 0x04 only the middle one of the rows below.
constexpr std::array<Glyph, 95> kFont = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // ' '
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},  // !
    {0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00},  // "
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},  // #
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04},  // $
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // %
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D},  // &
    {0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00},  // '
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02},  // (
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},  // )
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00},  // *
    {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},  // +
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08},  // ,
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C},  // .
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // /
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // :
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},  // ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02},  // <
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},  // =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08},  // >
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // ?
    {0x0E, 0x11, 0x17, 0x15, 0x17, 0x10, 0x0E},  // @
    {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
    {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04},  // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Z
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},  // [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00},  // backslash
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},  // ]
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00},  // ^
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},  // _
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},  // `
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},  // a
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E},  // b
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},  // c
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F},  // d
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},  // e
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08},  // f
    {0x00, 0x00, 0x0F, 0x11, 0x0F, 0x01, 0x0E},  // g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11},  // h
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},  // i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C},  // j
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},  // k
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // l
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},  // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11},  // n
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},  // o
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10},  // p
    {0x00, 0x00, 0x0F, 0x11, 0x0F, 0x01, 0x01},  // q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10},  // r
    {0x00, 0x00, 0x0F, 0x10, 0x0E, 0x01, 0x1E},  // s
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06},  // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},  // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04},  // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},  // w
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11},  // x
    {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // y
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F},  // z
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02},  // {
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // |
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},  // }
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00},  // ~
}};

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
// One blank column separates neighbouring letters.
constexpr int kAdvance = kGlyphWidth + 1;

// Colours are 0xRRGGBB as in the palettes; the alpha is given separately.
constexpr std::uint32_t kWhite = 0xFFFFFFu;
constexpr std::uint32_t kBlack = 0x000000u;
constexpr std::uint32_t kFrame = 0x404040u;

// The cast to unsigned char matters where char is signed: bytes above 127 would be negative and
// pass for control codes, or index before the table. 'A' (65) gives entry 33.
const Glyph& GlyphOf(char ch) {
  const auto code = static_cast<unsigned char>(ch);
  if (code < 32 || code > 126) return kFont['?' - 32];
  return kFont[code - 32];
}

// Width in pixels of a text at `scale` pixels per font pixel (no gap after the last letter).
std::int32_t TextWidth(std::string_view text, int scale) {
  // Without this an empty text would come out as -scale, because the formula takes off the gap
  // after the last letter. Three letters at scale 2 give 3 * 6 * 2 - 2 = 34 pixels.
  if (text.empty()) return 0;
  return static_cast<std::int32_t>(text.size()) * kAdvance * scale - scale;
}

// Draws into a picture it only refers to, so the picture must outlive the canvas and keep its size
// while drawing.
class Canvas {
 public:
  explicit Canvas(RgbaPicture& picture) : p_(picture) {}

  void Put(std::int32_t x, std::int32_t y, std::uint32_t rgb, std::uint8_t alpha = 255) {
    // Fill and Text both end here, so this one test clips everything that is drawn past the edges.
    if (x < 0 || y < 0 || x >= p_.width || y >= p_.height) return;
    // Widened to size_t before multiplying, so that a large picture does not overflow 32-bit
    // arithmetic. Four bytes per pixel, rows packed without padding.
    std::uint8_t* px = p_.rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(p_.width) +
                                         static_cast<std::size_t>(x)) * 4;
    px[0] = static_cast<std::uint8_t>(rgb >> 16);
    px[1] = static_cast<std::uint8_t>(rgb >> 8);
    px[2] = static_cast<std::uint8_t>(rgb);
    px[3] = alpha;
  }
  void Fill(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rgb) {
    for (std::int32_t j = y; j < y + h; ++j)
      for (std::int32_t i = x; i < x + w; ++i) Put(i, j, rgb);
  }
  // `x` and `y` are the top left corner of the first letter. Only the set font pixels are painted,
  // each as a square of `scale` pixels, so the background shows through the rest.
  void Text(std::int32_t x, std::int32_t y, std::string_view text, int scale, std::uint32_t rgb) {
    for (const char ch : text) {
      const Glyph& g = GlyphOf(ch);
      // 0x10 >> col tests bit 4 for the leftmost column and bit 0 for the rightmost.
      for (int row = 0; row < kGlyphHeight; ++row)
        for (int col = 0; col < kGlyphWidth; ++col)
          if (g[static_cast<std::size_t>(row)] & (0x10 >> col)) Fill(x + col * scale, y + row * scale, scale, scale, rgb);
      x += kAdvance * scale;
    }
  }

 private:
  RgbaPicture& p_;
};

// All bytes zero means alpha 0 too: the picture starts fully transparent, which DrawRaster relies
// on for cells without data and WithLegend for the strip beside a narrow picture.
RgbaPicture Blank(std::int32_t width, std::int32_t height) {
  RgbaPicture p;
  p.width = width;
  p.height = height;
  p.rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return p;
}

// The palette entry nearest a position along it.
std::size_t EntryAt(double position, std::size_t last) {
  // The ends are settled first, so the rounding below cannot leave 0..last. With last = 255 a
  // position of 0.5 gives 127.5 + 0.5, entry 128.
  if (position <= 0.0) return 0;
  if (position >= 1.0) return last;
  return static_cast<std::size_t>(position * static_cast<double>(last) + 0.5);
}

// `index` counts data cells row by row from 0. NaN and infinite values are no data even when the
// mask is empty or does not flag them.
bool IsData(float value, std::span<const std::uint8_t> noData, std::size_t index) {
  if (!std::isfinite(value)) return false;
  return noData.empty() || noData[index] == 0;
}

// Must run before IsData indexes the mask, which has no bounds check of its own. An empty mask is
// accepted and means that no cell is flagged.
void CheckMask(std::int32_t rows, std::int32_t cols, std::span<const std::uint8_t> noData) {
  if (!noData.empty() && noData.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) {
    throw Error("The nodata mask does not match the raster's size");
  }
}

// The values of the data cells, in no particular order.
std::vector<float> DataValues(const Rraster& grid, std::int32_t rows, std::int32_t cols,
                              std::span<const std::uint8_t> noData) {
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  // `index` advances with each column, also past skipped cells; otherwise the mask would slip
  // against the grid.
  std::size_t index = 0;
  for (std::int32_t r = 1; r <= rows; ++r) {
    const float* row = grid[r];
    for (std::int32_t c = 1; c <= cols; ++c, ++index)
      if (IsData(row[c], noData, index)) values.push_back(row[c]);
  }
  return values;
}

}  // namespace

// Packs the pixel as 0xRRGGBBAA, so opaque red is 0xFF0000FF. The coordinates are not checked and
// must lie inside the picture.
std::uint32_t RgbaPicture::Pixel(std::int32_t x, std::int32_t y) const {
  const std::uint8_t* px =
      rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  return (static_cast<std::uint32_t>(px[0]) << 24) | (static_cast<std::uint32_t>(px[1]) << 16) |
         (static_cast<std::uint32_t>(px[2]) << 8) | px[3];
}

ValueRange DataRange(const Rraster& grid, std::int32_t rows, std::int32_t cols, std::span<const std::uint8_t> noData) {
  CheckMask(rows, cols, noData);
  ValueRange range;
  std::size_t index = 0;
  for (std::int32_t r = 1; r <= rows; ++r) {
    const float* row = grid[r];
    for (std::int32_t c = 1; c <= cols; ++c, ++index) {
      const float v = row[c];
      if (!IsData(v, noData, index)) continue;
      if (!range.any) {
        // The first data cell sets both ends, so the initial values of `range` cannot take part in
        // the comparison. When no cell holds data, `any` is left as it was and callers must test
        // it before using the ends.
        range.min = range.max = v;
        range.any = true;
      } else {
        range.min = std::min<double>(range.min, v);
        range.max = std::max<double>(range.max, v);
      }
    }
  }
  return range;
}

// With a width given, the height follows the raster's proportions, enlarging or shrinking. Without
// one, each cell gets a pixel unless the longer side exceeds kDefaultLongestSide; then both sides
// shrink by the same factor.
PictureSize RasterPictureSize(std::int32_t rows, std::int32_t cols, std::optional<std::int32_t> width) {
  if (rows < 1 || cols < 1) throw Error("The raster has no cells to draw");
  PictureSize size;
  // Adding half the divisor before dividing rounds halves up: 3 rows of 200 columns at width 100
  // give (2 * 3 * 100 + 200) / 400 = 2, where the exact height is 1.5.
  const auto scaled = [](std::int64_t n, std::int64_t num, std::int64_t den) {
    // n * num / den rounded to the nearest whole pixel, at least one.
    return std::max<std::int64_t>(1, (2 * n * num + den) / (2 * den));
  };
  std::int64_t w = cols, h = rows;
  if (width) {
    w = *width;
    h = scaled(rows, *width, cols);
  } else if (std::max(rows, cols) > kDefaultLongestSide) {
    const std::int64_t longer = std::max(rows, cols);
    w = scaled(cols, kDefaultLongestSide, longer);
    h = scaled(rows, kDefaultLongestSide, longer);
  }
  // Only the width needs the lower test, as a requested width may be zero or negative; the height
  // is at least 1 on each path. Checked in 64 bits before the narrowing below.
  if (w < 1 || w > kLongestSide || h > kLongestSide) {
    throw Error("The picture would be " + std::to_string(w) + " x " + std::to_string(h) + " pixels: at most " +
                std::to_string(kLongestSide) + " on a side; choose a smaller width");
  }
  size.width = static_cast<std::int32_t>(w);
  size.height = static_cast<std::int32_t>(h);
  return size;
}

std::string_view StretchName(Stretch stretch) {
  switch (stretch) {
    case Stretch::MinMax:
      return "minmax";
    case Stretch::Percent:
      return "percent";
    case Stretch::Log:
      return "log";
  }
  // Reached only by a value that is none of the enumerators.
  return "minmax";
}

double ColourScale::Position(double value) const {
  const double span = high - low;
  // A raster with a single value has no span to divide by: its cells take the lowest colour.
  // Written as a negation so that a NaN span also ends here.
  if (!(span > 0.0)) return value > high ? 1.0 : 0.0;
  if (value <= low) return 0.0;
  if (value >= high) return 1.0;
  // log1p keeps small differences from the low end exact where log(1 + d) would round them away.
  return logarithmic ? std::log1p(value - low) / std::log1p(span) : (value - low) / span;
}

// The inverse of Position inside the scale: on the logarithmic scale 0..99, position 0.5 gives
// expm1(0.5 * log(100)) = 9. The position is not clamped.
double ColourScale::ValueAt(double position) const {
  const double span = high - low;
  if (!(span > 0.0)) return low;
  return logarithmic ? low + std::expm1(position * std::log1p(span)) : low + position * span;
}

// Interpolates between the two ranks around the wanted one: for 10, 20, 30, 40, 50 and fraction
// 0.375 the rank is 1.5, halfway between 20 and 30, giving 25. `values` must not be empty, since
// size() - 1 would wrap around, and `fraction` must lie in 0..1. The vector is reordered, not
// sorted in full; a second call on it still works because the order it starts from does not
// matter.
double Percentile(std::vector<float>& values, double fraction) {
  const double rank = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(rank);
  const double weight = rank - static_cast<double>(below);
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>(below);
  std::nth_element(values.begin(), nth, values.end());
  const double a = *nth;
  // An exact rank, or the highest one, needs no neighbour; past the last element there would be
  // nothing to search.
  if (weight == 0.0 || nth + 1 == values.end()) return a;
  // nth_element leaves every later value at least as large: the next rank is the least of them.
  const double b = *std::min_element(nth + 1, values.end());
  return a + weight * (b - a);
}

// An explicit range wins over the percent stretch, and `data` must be the DataRange of the same
// grid and mask.
ColourScale ScaleFor(const Rraster& grid, std::int32_t rows, std::int32_t cols, std::span<const std::uint8_t> noData,
                     const ValueRange& data, Stretch stretch, std::optional<ColourRange> range) {
  CheckMask(rows, cols, noData);
  ColourScale scale;
  // Set independently of the ends, so an explicit range can still be drawn logarithmically.
  scale.logarithmic = stretch == Stretch::Log;
  if (range) {
    scale.low = range->low;
    scale.high = range->high;
  } else if (data.any && stretch == Stretch::Percent) {
    // `data.any` promises at least one value here, which Percentile needs. The copy is shared by
    // both calls, which may reorder it freely. Cutting 2 % at each end keeps a few extreme cells
    // from using up the colours.
    std::vector<float> values = DataValues(grid, rows, cols, noData);
    scale.low = Percentile(values, 0.02);
    scale.high = Percentile(values, 0.98);
  } else {
    scale.low = data.min;
    scale.high = data.max;
  }
  // These flags tell the legend that the end colours also stand for values beyond the scale.
  scale.belowLow = data.any && data.min < scale.low;
  scale.aboveHigh = data.any && data.max > scale.high;
  return scale;
}

RgbaPicture DrawRaster(const Rraster& grid, std::int32_t rows, std::int32_t cols, std::span<const std::uint8_t> noData,
                       const ColourScale& scale, int palette, PictureSize size) {
  CheckMask(rows, cols, noData);
  const std::vector<std::uint32_t>& colours = PaletteColours(palette);
  // The palettes have 16 or 256 entries, so this does not wrap below zero.
  const std::size_t last = colours.size() - 1;
  RgbaPicture picture = Blank(size.width, size.height);
  // Nearest neighbour: the cell under the centre of each pixel.
  std::vector<std::int32_t> sourceCol(static_cast<std::size_t>(size.width));
  // The column for each x is the same in all picture rows, so it is worked out once.
  for (std::int32_t x = 0; x < size.width; ++x) {
    // (x + 0.5) * cols / width in whole numbers, doubled to avoid the half. Two columns drawn 4
    // pixels wide give 2/8, 6/8, 10/8 and 14/8, so grid columns 1, 1, 2, 2 once the 1 for the
    // border is added.
    const std::int64_t c = (2 * static_cast<std::int64_t>(x) + 1) * cols / (2 * static_cast<std::int64_t>(size.width));
    sourceCol[static_cast<std::size_t>(x)] = static_cast<std::int32_t>(std::min<std::int64_t>(c, cols - 1)) + 1;
  }
  for (std::int32_t y = 0; y < size.height; ++y) {
    const std::int64_t r0 = (2 * static_cast<std::int64_t>(y) + 1) * rows / (2 * static_cast<std::int64_t>(size.height));
    const std::int32_t r = static_cast<std::int32_t>(std::min<std::int64_t>(r0, rows - 1)) + 1;
    const float* row = grid[r];
    std::uint8_t* out = picture.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(size.width) * 4;
    for (std::int32_t x = 0; x < size.width; ++x, out += 4) {
      const std::int32_t c = sourceCol[static_cast<std::size_t>(x)];
      const float v = row[c];
      // Back from grid coordinates counted from 1 to the mask's flat index: the border ring has no
      // flags.
      const std::size_t index = static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols) +
                                static_cast<std::size_t>(c - 1);
      if (!IsData(v, noData, index)) continue;  // stays transparent
      const std::uint32_t rgb = colours[EntryAt(scale.Position(v), last)];
      out[0] = static_cast<std::uint8_t>(rgb >> 16);
      out[1] = static_cast<std::uint8_t>(rgb >> 8);
      out[2] = static_cast<std::uint8_t>(rgb);
      out[3] = 255;
    }
  }
  return picture;
}

// Six significant digits with a point as decimal separator whatever the locale: 1234567 becomes
// "1.23457e+06". A text this short fits the 32 characters, so the error code is not looked at.
std::string LegendNumber(double value) {
  // -0.0 compares equal to 0.0, so this assignment drops its sign.
  if (value == 0.0) value = 0.0;  // no "-0"
  std::array<char, 32> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, 6);
  return std::string(buf.data(), result.ptr);
}

// Leaves a text empty when it has nothing to say. Data from 0 to 100 on a linear scale from 10 to
// 90 gives "<=10", ">=90" and "data 0 .. 100"; a scale that matches the data has no data text.
LegendTexts LegendTextsOf(const ValueRange& data, const ColourScale& scale) {
  LegendTexts texts;
  if (!data.any) {
    texts.low = "no data";
    return texts;
  }
  texts.low = (scale.belowLow ? "<=" : "") + LegendNumber(scale.low);
  texts.high = (scale.aboveHigh ? ">=" : "") + LegendNumber(scale.high);
  // On a log scale the colours' middle is far from the values' middle: say where it lies.
  if (scale.logarithmic && scale.high > scale.low) texts.middle = LegendNumber(scale.ValueAt(0.5));
  if (scale.low != data.min || scale.high != data.max) {
    texts.data = "data " + LegendNumber(data.min) + " .. " + LegendNumber(data.max);
  }
  return texts;
}

// Measures the labels first, because they decide how wide the result must be, then copies the
// picture to the top left and draws the legend beneath: optional text line, colour bar, labels.
// `data`, `scale` and `palette` must be those the picture was drawn with, or the legend will not
// match its colours.
RgbaPicture WithLegend(const RgbaPicture& picture, const ValueRange& data, const ColourScale& scale, int palette,
                       const std::string& title) {
  // Letters twice the font's size once the picture is wide enough to carry them.
  const int letter = picture.width >= 360 ? 2 : 1;
  const std::int32_t margin = 4 * letter;
  const std::int32_t textHeight = kGlyphHeight * letter;
  const std::int32_t barHeight = 12 * letter;
  const std::int32_t gap = 3 * letter;
  const std::int32_t space = 4 * kAdvance * letter;  // the least room between two labels

  const LegendTexts texts = LegendTextsOf(data, scale);
  const std::string& low = texts.low;
  const std::string& high = texts.high;
  const std::string& middle = texts.middle;
  const std::string& dataText = texts.data;
  const std::int32_t lowWidth = TextWidth(low, letter), highWidth = TextWidth(high, letter);
  const std::int32_t middleWidth = TextWidth(middle, letter);
  // The bar is at least 64 pixels wide, even for a tiny raster with short labels.
  std::int32_t needed = std::max(2 * margin + lowWidth + space + highWidth, 2 * margin + 64);
  // The middle label sits under the bar's centre, clear of the two end labels.
  if (!middle.empty()) needed = std::max(needed, 2 * margin + 2 * (std::max(lowWidth, highWidth) + space) + middleWidth);
  // The data's own range matters more than the title: the picture grows for it, not for the title.
  needed = std::max(needed, 2 * margin + TextWidth(dataText, letter));
  // Only the legend fills extra width; the area to the right of a narrower picture stays
  // transparent.
  const std::int32_t width = std::max(picture.width, needed);

  // The title is added only when it fits with the data text in the final width, otherwise it is
  // left out whole.
  std::string line = dataText;
  if (!title.empty()) {
    const std::string titled = dataText.empty() ? title : title + "  " + dataText;
    if (TextWidth(titled, letter) <= width - 2 * margin) line = titled;
  }

  // These terms must match the steps by which `y` moves during drawing below. At letter size 1 the
  // legend is 4 + 12 + 3 + 7 + 4 = 30 pixels high, or 40 with a text line.
  const std::int32_t legendHeight =
      margin + (line.empty() ? 0 : textHeight + gap) + barHeight + gap + textHeight + margin;
  RgbaPicture out = Blank(width, picture.height + legendHeight);
  // Copied row by row because the two pictures may differ in width, and so in bytes per row.
  for (std::int32_t y = 0; y < picture.height; ++y) {
    std::copy_n(picture.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) * 4,
                static_cast<std::size_t>(picture.width) * 4,
                out.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4);
  }

  Canvas canvas(out);
  std::int32_t y = picture.height;
  canvas.Fill(0, y, width, legendHeight, kWhite);
  y += margin;
  if (!line.empty()) {
    canvas.Text(margin, y, line, letter, kBlack);
    y += textHeight + gap;
  }
  // The colour bar inside a thin frame, lowest colour at the left.
  const std::vector<std::uint32_t>& colours = PaletteColours(palette);
  const std::size_t last = colours.size() - 1;
  const std::int32_t barWidth = width - 2 * margin;
  // The frame is a filled box; the colour columns then cover all but its outermost pixel on each
  // side.
  canvas.Fill(margin, y, barWidth, barHeight, kFrame);
  const std::int32_t inner = barWidth - 2;
  for (std::int32_t i = 0; i < inner; ++i) {
    // i * last / (inner - 1) rounded to the nearest entry, so the first column gets entry 0 and
    // the last column entry `last`. With 62 columns and 256 colours, column 1 gives (510 + 61) /
    // 122 = 4.
    const std::size_t entry =
        inner > 1 ? static_cast<std::size_t>((static_cast<std::int64_t>(i) * static_cast<std::int64_t>(last) * 2 +
                                              (inner - 1)) / (2 * static_cast<std::int64_t>(inner - 1)))
                  : 0;
    canvas.Fill(margin + 1 + i, y + 1, 1, barHeight - 2, colours[entry]);
  }
  y += barHeight + gap;
  canvas.Text(margin, y, low, letter, kBlack);
  if (!middle.empty()) canvas.Text(margin + (barWidth - middleWidth) / 2, y, middle, letter, kBlack);
  // Right-aligned with the end of the bar, where the highest colour is.
  canvas.Text(width - margin - highWidth, y, high, letter, kBlack);
  return out;
}

RgbaPicture RenderRaster(const Rraster& grid, std::int32_t rows, std::int32_t cols,
                         std::span<const std::uint8_t> noData, const RenderOptions& options) {
  // Comes first, so an empty raster or an unusable width is refused before any cell is read.
  const PictureSize size = RasterPictureSize(rows, cols, options.width);
  const ValueRange data = DataRange(grid, rows, cols, noData);
  const ColourScale scale = ScaleFor(grid, rows, cols, noData, data, options.stretch, options.range);
  const RgbaPicture picture = DrawRaster(grid, rows, cols, noData, scale, options.palette, size);
  return WithLegend(picture, data, scale, options.palette, options.title);
}

// Encodes in memory before the target is opened, so a picture that cannot be encoded does not
// touch the file.
void WritePng(const std::filesystem::path& target, const RgbaPicture& picture) {
  // Pictures compress well: a first guess at the size, then exactly what the encoder asks for.
  std::vector<std::uint8_t> encoded(picture.rgba.size() / 4 + 4096);
  png_alloc_size_t bytes = 0;
  for (int attempt = 0;; ++attempt) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGBA;
    // `bytes` works both ways: the buffer's capacity on the way in, the size of the PNG on the way
    // out.
    bytes = encoded.size();
    // Row stride 0 tells libpng that the rows are packed tightly, as RgbaPicture stores them.
    const bool done = png_image_write_to_memory(&image, encoded.data(), &bytes, 0, picture.rgba.data(), 0, nullptr);
    const std::string why = image.message[0] ? image.message : "cannot encode the picture";
    png_image_free(&image);
    if (done) break;
    // A failure that only says the buffer was short leaves the size it needs.
    if (bytes <= encoded.size() || attempt > 0) throw Error("Cannot write " + target.string() + ": " + why);
    encoded.resize(bytes);
  }
  OutputFile out(target);
  // Writes `bytes`, not the vector's size: the first guess is usually larger than the PNG.
  out.Write(encoded.data(), bytes);
  out.Finish();
  out.Commit();
}

}  // namespace hilvan
