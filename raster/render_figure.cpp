// Figures of rasters drawn with Cairo and laid out with Pango: one drawing, three file formats.
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/palettes.h"
#include "raster/render.h"

namespace hilvan {

namespace {

// Points per millimetre.
constexpr double kPtPerMm = 72.0 / 25.4;
// Picture cells drawn into a vector figure at most along its longer side: finer than any printer
// shows at the figure's size, and a PDF of a huge raster stays a few megabytes.
constexpr std::int32_t kVectorCells = 1600;

// The layout in points, from the top-left corner.
struct Layout {
  // The figure's width is an input; its height is worked out last by LayOut, from the map, the
  // legend column and the footer.
  double width = 0.0, height = 0.0;
  double margin = 0.0;
  // titleHeight is 0 without a title, which moves the map up to the top margin.
  double titleTop = 0.0, titleHeight = 0.0;
  double mapX = 0.0, mapY = 0.0, mapW = 0.0, mapH = 0.0;
  double legendX = 0.0;  // left edge of the colour bar
  double footerY = 0.0;  // top of the scale bar row
};

constexpr double kTitleSize = 12.0;
constexpr double kLabelSize = 8.0;
constexpr double kSmallSize = 7.0;
// Also the width at which the legend's caption wraps.
constexpr double kLegendColumn = 78.0;  // colour bar, ticks and their labels
constexpr double kBarWidth = 10.0;
constexpr double kArrowHeight = 30.0;
constexpr double kFooter = 26.0;

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through untouched.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Writes up to `digits` significant digits without trailing zeros and with "." whatever the
// locale. Large or tiny values switch to an exponent: with 4 digits, 0.5 gives "0.5" and 12000
// gives "1.2e+04".
std::string Shortest(double value, int digits) {
  if (value == 0.0) value = 0.0;  // no "-0"
  std::array<char, 40> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, digits);
  return std::string(buf.data(), r.ptr);
}

// 1, 2 or 5 times a power of ten, the nearest at or below `value` (> 0).
double NiceBelow(double value) {
  // For 730 the power is 100 and f is 7.3, giving 500; for 0.03 the power is 0.01 and f is 3,
  // giving 0.02. Zero or a negative value has no usable logarithm, hence the precondition.
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  const double f = value / power;
  return (f >= 5.0 ? 5.0 : f >= 2.0 ? 2.0 : 1.0) * power;
}

// Rounds to `digits` significant digits: 1234 with 2 digits has a power of 100, and 12.34 rounds
// to 12, giving 1200. Zero and non-finite values return early because their logarithm gives no
// power to divide by.
double RoundTo(double value, int digits) {
  if (value == 0.0 || !std::isfinite(value)) return value;
  const double power = std::pow(10.0, std::floor(std::log10(std::fabs(value))) - (digits - 1));
  return std::round(value / power) * power;
}

// The quoted name after the first keyword of a WKT text, or after `keyword` when given.
std::string QuotedAfter(const std::string& wkt, std::size_t from) {
  // Takes the text between the next two quotation marks at or after `from`; if either is absent
  // the result is empty, which callers treat as "no name".
  const auto open = wkt.find('"', from);
  if (open == std::string::npos) return {};
  const auto close = wkt.find('"', open + 1);
  return close == std::string::npos ? std::string() : wkt.substr(open + 1, close - open - 1);
}

// "m" for metres, "ft" for feet, the unit's own name otherwise; empty when the WKT names none.
std::string UnitSymbol(const std::string& name) {
  // Comparison is in lower case, but an unrecognised unit is returned with its own capitals. Any
  // name containing "foot" or "feet" becomes "ft", so "US survey foot" does too.
  const std::string unit = Lower(name);
  if (unit == "metre" || unit == "meter" || unit == "m") return "m";
  if (unit.find("foot") != std::string::npos || unit.find("feet") != std::string::npos) return "ft";
  return name;
}

// The last UNIT of the WKT at or after `from`: in WKT the axis unit comes after the datum's.
std::string LinearUnit(const std::string& wkt, std::size_t from) {
  std::string found;
  // The search text also matches the tail of longer keywords such as LENGTHUNIT[. Moving on by one
  // character after a match is enough to find the next one.
  for (auto at = wkt.find("UNIT[", from); at != std::string::npos; at = wkt.find("UNIT[", at + 1)) {
    const std::string name = QuotedAfter(wkt, at);
    const std::string lower = Lower(name);
    // Angular units are passed over, so in a projected system whose base has UNIT["degree"] and
    // which ends with UNIT["metre"], the result is "metre". A text with angular units alone gives
    // an empty name.
    if (lower.find("degree") != std::string::npos || lower.find("radian") != std::string::npos) continue;
    found = name;
  }
  return found;
}

// Looks at the outermost keyword alone: a projected system that nests a GEOGCS inside PROJCS is
// not geographic, because its coordinates are lengths. An empty or blank text is not geographic
// either.
bool IsGeographic(const std::string& wkt) {
  const auto first = wkt.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const std::string_view head = std::string_view(wkt).substr(first);
  return head.starts_with("GEOGCS") || head.starts_with("GEOGCRS") || head.starts_with("GEODCRS");
}

// Owns a surface and the context drawing on it, and releases both when an exception leaves the
// drawing code. A null member is skipped, so a context already destroyed by hand must be set to
// null.
struct Cairo {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  ~Cairo() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
  }
};

// Text drawn with Pango at sizes in points (the user units of the drawing).
class Writer {
 public:
  // The Cairo context is borrowed and must outlive the Writer; the Pango context and layout are
  // owned and released in the destructor.
  explicit Writer(cairo_t* cr) : cr_(cr), context_(pango_cairo_create_context(cr)) {
    // At 72 units per inch one point equals one user unit, so a font size of 8 comes out 8 units
    // high in the same coordinates as Layout.
    pango_cairo_context_set_resolution(context_, 72.0);
    // Metrics that do not depend on the pixel grid: a PNG lays out as its PDF does.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
    layout_ = pango_layout_new(context_);
  }
  ~Writer() {
    g_object_unref(layout_);
    g_object_unref(context_);
  }
  // A copy would hold the same Pango objects and release them a second time.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Width and height of the text in points.
  std::pair<double, double> Measure(const std::string& text, double size, bool bold = false, double wrap = 0.0) {
    // Leaves the text, font and wrapping set in the shared layout_; Draw depends on this to show
    // exactly what was measured.
    Set(text, size, bold, wrap);
    int w = 0, h = 0;
    pango_layout_get_size(layout_, &w, &h);
    // Pango reports sizes in integers, PANGO_SCALE of them to a point.
    return {static_cast<double>(w) / PANGO_SCALE, static_cast<double>(h) / PANGO_SCALE};
  }
  // Draws with its top-left corner at x, y (align: 0 left, 0.5 centred, 1 right of x).
  void Draw(const std::string& text, double x, double y, double size, double align = 0.0, bool bold = false,
            double wrap = 0.0) {
    // Measuring first gives the width needed for alignment and also fills layout_ for the show
    // call below.
    const auto [w, h] = Measure(text, size, bold, wrap);
    (void)h;
    // With align 1 and a text 40 wide at x = 300, drawing starts at 260 and ends at 300.
    cairo_move_to(cr_, x - align * w, y);
    pango_cairo_show_layout(cr_, layout_);
  }

 private:
  void Set(const std::string& text, double size, bool bold, double wrap) {
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans, Sans");
    pango_font_description_set_size(font, static_cast<gint>(size * PANGO_SCALE));
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout_, font);
    pango_font_description_free(font);
    // A width of -1 turns wrapping off; a positive `wrap` is in points and is converted to Pango's
    // units.
    pango_layout_set_width(layout_, wrap > 0.0 ? static_cast<int>(wrap * PANGO_SCALE) : -1);
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD);
    pango_layout_set_text(layout_, text.c_str(), -1);
    // The Pango context has to follow the current Cairo transformation and surface, and a layout
    // made earlier must then be told that its context changed, or it could keep stale
    // measurements.
    pango_cairo_update_context(cr_, context_);
    pango_layout_context_changed(layout_);
  }

  cairo_t* cr_;
  PangoContext* context_;
  PangoLayout* layout_;
};

// Depends on its arguments alone, so FigureSizeOf and the drawing functions can each call it and
// get the same layout. At 160 mm the figure is about 453.5 points wide, which leaves 453.5 - 20 -
// 78 - 10 = 345.5 for the map.
Layout LayOut(const FigureRaster& raster, const FigureOptions& options) {
  Layout l;
  l.width = options.widthMm * kPtPerMm;
  l.margin = 10.0;
  l.titleTop = l.margin;
  l.titleHeight = options.title.empty() ? 0.0 : kTitleSize * 1.7;
  const double extentW = raster.cols * raster.cellWidth;
  const double extentH = raster.rows * raster.cellHeight;
  // Cells need not be square: the proportions come from the ground extents, not from the counts of
  // rows and columns. An extent that is not positive gives a square map instead of a division by
  // zero.
  const double aspect = extentW > 0.0 && extentH > 0.0 ? extentH / extentW : 1.0;
  // The floor of 20 matters for narrow figures: at 20 mm the width is 56.7 points and the
  // subtraction alone would go negative.
  l.mapW = std::max(20.0, l.width - 2 * l.margin - kLegendColumn - 10.0);
  l.mapH = l.mapW * aspect;
  // A tall raster fills the height of a page rather than running off it.
  const double tallest = 1.35 * l.width;
  // The map narrows to keep its proportions while the figure keeps its width; the legend moves
  // left with the map's right edge because legendX is computed afterwards.
  if (l.mapH > tallest) {
    l.mapH = tallest;
    l.mapW = l.mapH / aspect;
  }
  l.mapX = l.margin;
  l.mapY = l.margin + l.titleHeight;
  l.legendX = l.mapX + l.mapW + 14.0;
  // A flat raster may be lower than its legend, so the footer starts below the taller of the map
  // and 120 points set aside for arrow, caption and bar.
  l.footerY = l.mapY + std::max(l.mapH, kArrowHeight + 90.0) + 6.0;
  l.height = l.footerY + kFooter + l.margin;
  return l;
}

// The raster's values at the centres of a nx x ny picture grid: nearest cell, NaN for nodata.
std::vector<float> Sample(const FigureRaster& raster, std::int32_t nx, std::int32_t ny) {
  std::vector<float> out(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
  for (std::int32_t y = 0; y < ny; ++y) {
    // Integer form of floor((y + 0.5) * rows / ny). With 10 rows and ny = 4, the picture rows take
    // raster rows 1, 3, 6 and 8; with ny equal to rows the mapping is one to one. The products are
    // 64-bit so that large rasters do not overflow.
    const std::int64_t r = std::min<std::int64_t>((2 * std::int64_t{y} + 1) * raster.rows / (2 * std::int64_t{ny}),
                                                  raster.rows - 1);
    for (std::int32_t x = 0; x < nx; ++x) {
      const std::int64_t c = std::min<std::int64_t>((2 * std::int64_t{x} + 1) * raster.cols / (2 * std::int64_t{nx}),
                                                    raster.cols - 1);
      // The nodata flags are indexed from 0 in one run, while the grid's rows and columns count
      // from 1, hence the + 1 in the grid access.
      const std::size_t index = static_cast<std::size_t>(r) * static_cast<std::size_t>(raster.cols) +
                                static_cast<std::size_t>(c);
      float v = (*raster.grid)[static_cast<std::int32_t>(r) + 1][static_cast<std::int32_t>(c) + 1];
      if (!raster.noData.empty() && raster.noData[index]) v = std::numeric_limits<float>::quiet_NaN();
      out[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)] = v;
    }
  }
  return out;
}

// The map as a premultiplied ARGB image of nx x ny pixels.
cairo_surface_t* MapImage(const FigureRaster& raster, const FigureOptions& options, const ColourScale& scale,
                          std::int32_t nx, std::int32_t ny) {
  // Hillshade and colours both work on these sampled values, so the relief shown matches the
  // picture's own resolution.
  const std::vector<float> values = Sample(raster, nx, ny);
  std::vector<float> shade;
  if (options.hillshade) {
    // The cell size grows with the reduction so that slopes keep their steepness: 4000 columns of
    // 5 m drawn as 1600 become cells of 12.5 m.
    shade = Hillshade(values, nx, ny, raster.cellWidth * raster.cols / nx, raster.cellHeight * raster.rows / ny);
  }
  const std::vector<std::uint32_t>& colours = PaletteColours(options.palette);
  const double last = static_cast<double>(colours.size() - 1);
  // The caller owns the returned surface and must destroy it.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, nx, ny);
  // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, so
  // that it does not work from a cached state.
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (std::int32_t y = 0; y < ny; ++y) {
    // The stride is in bytes and may exceed nx * 4, so rows are located in bytes before the
    // pointer becomes one to 32-bit pixels.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (std::int32_t x = 0; x < nx; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x);
      const float v = values[i];
      // Catches the NaN that Sample puts in nodata cells and also infinite values held by the
      // raster itself.
      if (!std::isfinite(v)) {
        row[x] = 0;  // transparent
        continue;
      }
      // Gives each palette entry an equal share of the range. With 256 colours, position 0.5 takes
      // entry 128; position 1 would give 256, one past the end, and is held at 255.
      const auto entry = static_cast<std::size_t>(std::min(last, std::floor(scale.Position(v) * (last + 1))));
      std::uint32_t rgb = colours[entry];
      if (!shade.empty()) {
        // Half the colour's light comes from the relief: the colours stay readable in the shade.
        const double f = 0.5 + 0.5 * shade[i];
        // Uses the lowest byte of its argument, so each channel is shifted down first and back up
        // afterwards. Level ground has a shade of about 0.707, so f is 0.854 and a channel of 200
        // becomes 171.
        auto dim = [f](std::uint32_t c) { return static_cast<std::uint32_t>(std::lround((c & 0xFF) * f)); };
        rgb = (dim(rgb >> 16) << 16) | (dim(rgb >> 8) << 8) | dim(rgb);
      }
      // With full opacity the premultiplied and plain colours are the same, so no multiplication
      // is needed.
      row[x] = 0xFF000000u | rgb;
    }
  }
  cairo_surface_mark_dirty(image);
  return image;
}

void SetRgb(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// The values the legend marks: round numbers across a linear scale, five evenly spaced colours
// (their values rounded to two digits) on a log scale.
std::vector<double> Ticks(const ColourScale& scale) {
  std::vector<double> ticks;
  // A constant raster gets a single tick. Written as a negation so that NaN bounds also end here
  // instead of reaching the step computation.
  if (!(scale.high > scale.low)) return {scale.low};
  if (scale.logarithmic) {
    for (const double position : {0.0, 0.25, 0.5, 0.75, 1.0}) {
      // The end ticks keep the exact bounds; rounding is for the values between them.
      const double v = position == 0.0 ? scale.low : position == 1.0 ? scale.high : RoundTo(scale.ValueAt(position), 2);
      // On a narrow range rounding can make neighbours equal or put them out of order; such values
      // are dropped so that the ticks rise strictly.
      if (ticks.empty() || v > ticks.back()) ticks.push_back(v);
    }
    return ticks;
  }
  // From 3 to 97 a quarter of the range is 23.5, so the step is 20 and the ticks are 20, 40, 60
  // and 80. Rounding the step down keeps it from exceeding a quarter of the range.
  const double step = NiceBelow((scale.high - scale.low) / 4.0);
  // The small tolerances keep a tick that falls exactly on a bound when division or repeated
  // addition leaves it a hair outside.
  for (double v = std::ceil(scale.low / step - 1e-9) * step; v <= scale.high + step * 1e-9; v += step) {
    // Repeated addition can miss zero by a tiny amount, which would be labelled with an exponent;
    // it is replaced by an exact 0.
    ticks.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
  }
  return ticks;
}

// Works downwards from the map's top edge: arrow, caption, bar, then ticks. Each part's position
// follows from the one above, so a longer caption pushes the bar down.
void DrawLegend(cairo_t* cr, Writer& text, const Layout& l, const FigureRaster& raster, const FigureOptions& options,
                const ColourScale& scale) {
  // North arrow above the bar: the rasters are unrotated, so up is grid north.
  const double ax = l.legendX + kBarWidth / 2, ay = l.mapY;
  cairo_set_source_rgb(cr, 0, 0, 0);
  text.Draw("N", ax, ay, kLabelSize, 0.5, true);
  // The arrow is two mirrored halves sharing the middle line: the right one filled, the left one
  // outlined.
  cairo_move_to(cr, ax, ay + 11);
  cairo_line_to(cr, ax + 5, ay + kArrowHeight - 2);
  cairo_line_to(cr, ax, ay + kArrowHeight - 7);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_move_to(cr, ax, ay + 11);
  cairo_line_to(cr, ax - 5, ay + kArrowHeight - 2);
  cairo_line_to(cr, ax, ay + kArrowHeight - 7);
  cairo_close_path(cr);
  cairo_set_line_width(cr, 0.6);
  cairo_stroke(cr);

  // The caption with its unit, then the bar, highest value at the top.
  const std::string caption =
      options.legend.empty() ? LegendCaption(options.quantity, raster.coordinateSystem) : options.legend;
  const double captionTop = ay + kArrowHeight + 6;
  // Measured with the same size and wrap width as the drawing below, so that a caption of several
  // lines does not run into the bar.
  const double captionH = text.Measure(caption, kLabelSize, false, kLegendColumn).second;
  text.Draw(caption, l.legendX, captionTop, kLabelSize, 0.0, false, kLegendColumn);
  // Six points are kept free for the triangle above the bar when it will be drawn.
  const double barTop = captionTop + captionH + 8 + (scale.aboveHigh ? 6 : 0);
  // The bar ends level with the map's bottom edge, less room for a lower triangle, but is at least
  // 60 points long even beside a very low map.
  const double barBottom = std::max(barTop + 60.0, l.mapY + l.mapH - (scale.belowLow ? 6 : 0));
  const double barH = barBottom - barTop;
  const std::vector<std::uint32_t>& colours = PaletteColours(options.palette);
  const double n = static_cast<double>(colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    SetRgb(cr, colours[i]);
    // Slice i is placed from the bottom because y grows downwards: on a bar 256 points high with
    // 256 colours, slice 0 covers the lowest point and the last slice the top one.
    const double y0 = barBottom - (static_cast<double>(i) + 1) / n * barH;
    // A hair's overlap: no seams between the slices in a viewer that smooths edges.
    cairo_rectangle(cr, l.legendX, y0, kBarWidth, barH / n + 0.3);
    cairo_fill(cr);
  }
  // Triangles beyond the bar's ends when cells pass its bounds.
  auto cap = [&](double baseY, double tipY, std::uint32_t rgb) {
    SetRgb(cr, rgb);
    cairo_move_to(cr, l.legendX, baseY);
    cairo_line_to(cr, l.legendX + kBarWidth, baseY);
    cairo_line_to(cr, l.legendX + kBarWidth / 2, tipY);
    cairo_close_path(cr);
    // Preserving the path lets the same triangle be outlined in black after it is filled.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
  };
  if (scale.aboveHigh) cap(barTop, barTop - 6, colours.back());
  if (scale.belowLow) cap(barBottom, barBottom + 6, colours.front());
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 0.5);
  cairo_rectangle(cr, l.legendX, barTop, kBarWidth, barH);
  cairo_stroke(cr);
  for (const double v : Ticks(scale)) {
    // Ticks go through the same Position as the cells, so on a log scale they sit where the map's
    // colours put them. A constant scale has its tick at the foot of the bar.
    const double position = scale.high > scale.low ? scale.Position(v) : 0.0;
    const double y = barBottom - position * barH;
    cairo_move_to(cr, l.legendX + kBarWidth, y);
    cairo_line_to(cr, l.legendX + kBarWidth + 3, y);
    cairo_stroke(cr);
    const std::string label = Shortest(v, 4);
    // The label's height is needed to centre it on its tick, since Draw takes the top edge.
    const double h = text.Measure(label, kLabelSize).second;
    text.Draw(label, l.legendX + kBarWidth + 5, y - h / 2, kLabelSize);
  }
}

void DrawFooter(cairo_t* cr, Writer& text, const Layout& l, const FigureRaster& raster) {
  const std::string& wkt = raster.coordinateSystem;
  const std::string crs = CoordinateSystemName(wkt);
  cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
  // Right-aligned with the map's edge, on the opposite side from the scale bar.
  text.Draw(crs.empty() ? "No coordinate system" : crs, l.mapX + l.mapW, l.footerY + 4, kSmallSize, 1.0);
  // A scale bar needs lengths on the map: not in degrees.
  if (IsGeographic(wkt)) return;
  const double extent = raster.cols * raster.cellWidth;
  if (!(extent > 0.0)) return;
  // Takes the last linear unit anywhere in the WKT; a text without one is treated as metres.
  const std::string named = UnitSymbol(LinearUnit(wkt, 0));
  const std::string unit = named.empty() ? std::string("m") : named;
  // The bar covers at most a quarter of the map. For 1000 columns of 30 m the extent is 30000 m, a
  // quarter is 7500, and the bar becomes 5000 m, labelled "5 km" and drawn a sixth of the map
  // wide.
  double length = NiceBelow(extent / 4.0);
  double shown = length;
  std::string shownUnit = unit;
  // The label alone changes to kilometres; `length` stays in map units because the drawn width is
  // computed from it. Other units are not converted.
  if (unit == "m" && length >= 1000.0) {
    shown = length / 1000.0;
    shownUnit = "km";
  }
  const double w = length / extent * l.mapW;
  const double x = l.mapX, y = l.footerY + 4;
  cairo_set_line_width(cr, 0.6);
  // The first half is black and the second white, both outlined in black; the fill preserves the
  // path so that the outline can follow.
  for (int half = 0; half < 2; ++half) {
    cairo_rectangle(cr, x + half * w / 2, y, w / 2, 4);
    if (half == 0) {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_fill_preserve(cr);
    } else {
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_fill_preserve(cr);
      cairo_set_source_rgb(cr, 0, 0, 0);
    }
    cairo_stroke(cr);
  }
  text.Draw("0", x, y + 6, kSmallSize, 0.5);
  text.Draw(Shortest(shown, 6) + " " + shownUnit, x + w, y + 6, kSmallSize, 0.5);
}

void Draw(cairo_t* cr, const Layout& l, const FigureRaster& raster, const FigureOptions& options, double pixelsPerPt,
          bool vector) {
  // Range and scale come from the full raster, not from the reduced picture, so colours and legend
  // are the same whatever the output size or format.
  const ValueRange data = DataRange(*raster.grid, raster.rows, raster.cols, raster.noData);
  const ColourScale scale = ScaleFor(*raster.grid, raster.rows, raster.cols, raster.noData, data, options.stretch,
                                     options.range);
  Writer text(cr);
  if (!options.title.empty()) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    text.Draw(options.title, l.margin, l.titleTop, kTitleSize, 0.0, true, l.width - 2 * l.margin);
  }

  // The map: one picture cell per output pixel at most, never more than the raster's cells.
  const double longest = vector ? kVectorCells : std::max(l.mapW, l.mapH) * pixelsPerPt;
  // Capped at 1, so small rasters are not enlarged here; Cairo stretches them. In a vector figure,
  // 4000 x 3000 cells give a factor of 0.4 and an image of 1600 x 1200.
  const double fit = std::min(1.0, longest / std::max(raster.cols, raster.rows));
  // A very thin raster can round to nothing: 20000 x 3 cells at a factor of 0.08 give 0.24 rows,
  // which is raised to 1.
  const auto nx = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(raster.cols * fit)));
  const auto ny = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(raster.rows * fit)));
  cairo_surface_t* image = MapImage(raster, options, scale, nx, ny);
  // The clip, shift and scale below apply to the map image alone; restoring brings back points for
  // the frame, legend and footer.
  cairo_save(cr);
  cairo_rectangle(cr, l.mapX, l.mapY, l.mapW, l.mapH);
  cairo_clip(cr);
  cairo_translate(cr, l.mapX, l.mapY);
  // After this one unit is one image pixel, and the nx x ny image exactly fills the map rectangle
  // even where rounding changed its proportions slightly.
  cairo_scale(cr, l.mapW / nx, l.mapH / ny);
  cairo_set_source_surface(cr, image, 0, 0);
  // Set after the source, since it applies to the pattern made for that source. Nearest keeps the
  // cells' edges sharp and does not blend colours with transparent nodata neighbours.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_restore(cr);
  // Gives up this function's reference; Cairo keeps its own for as long as it needs the image.
  cairo_surface_destroy(image);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 0.6);
  // The frame comes after the image, which would otherwise cover the inner half of its line.
  cairo_rectangle(cr, l.mapX, l.mapY, l.mapW, l.mapH);
  cairo_stroke(cr);

  DrawLegend(cr, text, l, raster, options, scale);
  DrawFooter(cr, text, l, raster);
}

// Runs through FigureSizeOf before any drawing: Sample indexes the grid and the flags without
// checks of its own, so both must exist and fit the dimensions first.
void Check(const FigureRaster& raster) {
  if (!raster.grid || raster.rows < 1 || raster.cols < 1) throw Error("A figure needs a raster with cells");
  if (!raster.noData.empty() &&
      raster.noData.size() != static_cast<std::size_t>(raster.rows) * static_cast<std::size_t>(raster.cols)) {
    throw Error("The nodata mask does not match the raster");
  }
}

// Cairo's write callback: `closure` is the std::string given when the surface was created, and the
// chunks are appended in the order they arrive.
cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::optional<FigureFormat> FigureFormatOf(const std::filesystem::path& name) {
  const std::string ext = Lower(name.extension().string());
  if (ext == ".png") return FigureFormat::Png;
  if (ext == ".svg") return FigureFormat::Svg;
  if (ext == ".pdf") return FigureFormat::Pdf;
  return std::nullopt;
}

std::string_view QuantityName(Quantity quantity) {
  switch (quantity) {
    case Quantity::LsFactor:
      return "ls";
    case Quantity::UpslopeArea:
      return "area";
    case Quantity::Elevation:
      return "elevation";
    default:
      return "other";
  }
}

std::optional<Quantity> QuantityNamed(std::string_view name) {
  // Compares with the names QuantityName gives, so both directions stay in step. The match is
  // exact, capitals included.
  for (const Quantity q : {Quantity::Other, Quantity::LsFactor, Quantity::UpslopeArea, Quantity::Elevation})
    if (QuantityName(q) == name) return q;
  return std::nullopt;
}

Quantity GuessQuantity(const std::filesystem::path& name) {
  const std::string stem = Lower(name.stem().string());
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, which would otherwise not be stored. "Site_LS-2m.tif"
  // splits into "site", "ls" and "2m" and is an LS factor, while "hills.tif" is one word and is
  // not.
  for (const char ch : stem + ' ') {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      word += ch;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  auto has = [&](std::initializer_list<std::string_view> any) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return std::find(any.begin(), any.end(), w) != any.end(); });
  };
  // The order decides when a name fits several kinds: "dem_ls.tif" is an LS factor, not an
  // elevation.
  if (has({"ls"})) return Quantity::LsFactor;
  if (has({"upslope", "area", "up", "uparea"})) return Quantity::UpslopeArea;
  if (has({"dem", "elevation", "height", "dtm"})) return Quantity::Elevation;
  return Quantity::Other;
}

Look DefaultLook(Quantity quantity) {
  switch (quantity) {
    case Quantity::LsFactor:
      return {kViridis, Stretch::Percent};
    case Quantity::UpslopeArea:
      return {kViridis, Stretch::Log};
    case Quantity::Elevation:
      return {kTerrain, Stretch::MinMax};
    default:
      return {1, Stretch::MinMax};
  }
}

std::string CoordinateSystemName(const std::string& wkt) {
  // Starting at the bracket gives the name of the outermost system, not that of a nested datum or
  // base. An empty result makes DrawFooter write "No coordinate system".
  const auto first = wkt.find('[');
  return first == std::string::npos ? std::string() : QuotedAfter(wkt, first);
}

std::string LegendCaption(Quantity quantity, const std::string& wkt) {
  switch (quantity) {
    case Quantity::LsFactor:
      return "LS factor (dimensionless)";
    case Quantity::UpslopeArea:
      return "Upslope area (m\u00B2)";
    case Quantity::Elevation: {
      std::string unit;
      for (const char* vertical : {"VERT_CS[", "VERTCRS[", "VERTICALCRS["}) {
        // Searching from the vertical keyword onwards leaves out horizontal units that come before
        // it, so a projected system in metres with heights in feet is captioned in feet.
        if (const auto at = wkt.find(vertical); at != std::string::npos) unit = UnitSymbol(LinearUnit(wkt, at));
        if (!unit.empty()) break;
      }
      // Without a vertical unit the horizontal one is used, but not for a geographic system, whose
      // axes are angles; that case falls through to metres.
      if (unit.empty() && !IsGeographic(wkt)) unit = UnitSymbol(LinearUnit(wkt, 0));
      return "Elevation (" + (unit.empty() ? std::string("m") : unit) + ")";
    }
    default:
      return "Value";
  }
}

std::vector<float> Hillshade(const std::vector<float>& z, std::int32_t nx, std::int32_t ny, double dx, double dy) {
  // Cells without a value keep this 1; MapImage leaves them transparent, so it has no visible
  // effect.
  std::vector<float> shade(z.size(), 1.0f);
  auto at = [&](std::int32_t x, std::int32_t y, float centre) {
    // Neighbours beyond the picture's edge repeat the nearest row or column.
    x = std::clamp(x, 0, nx - 1);
    y = std::clamp(y, 0, ny - 1);
    const float v = z[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)];
    // A missing neighbour takes the centre's height, so the rim of a nodata area does not look
    // like a cliff.
    return std::isfinite(v) ? v : centre;
  };
  const double azimuth = 315.0 * std::numbers::pi / 180.0, altitude = 45.0 * std::numbers::pi / 180.0;
  for (std::int32_t y = 0; y < ny; ++y) {
    for (std::int32_t x = 0; x < nx; ++x) {
      const float c = z[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)];
      if (!std::isfinite(c)) continue;
      // Difference of the east and west columns with weights 1, 2, 1. The weights add up to 4 and
      // the columns lie two cells apart, hence 8 * dx: ground rising 1 m per 1 m cell eastwards
      // gives (4 + 4) / 8 = 1, a slope of 45 degrees.
      const double dzdx = ((at(x + 1, y - 1, c) + 2 * at(x + 1, y, c) + at(x + 1, y + 1, c)) -
                           (at(x - 1, y - 1, c) + 2 * at(x - 1, y, c) + at(x - 1, y + 1, c))) / (8 * dx);
      const double dzdy = ((at(x - 1, y + 1, c) + 2 * at(x, y + 1, c) + at(x + 1, y + 1, c)) -
                           (at(x - 1, y - 1, c) + 2 * at(x, y - 1, c) + at(x + 1, y - 1, c))) / (8 * dy);
      const double slope = std::atan(std::hypot(dzdx, dzdy));
      // Rows run south: the north-south gradient's sign flips.
      const double aspect = std::atan2(-dzdy, dzdx);
      // On level ground the second term vanishes and cos(45 degrees), about 0.707, remains. Steep
      // ground turned away from the light can go negative, which the clamp below makes 0.
      const double lit = std::cos(altitude) * std::cos(slope) +
                         std::sin(altitude) * std::sin(slope) * std::cos(azimuth - std::numbers::pi / 2 + aspect);
      shade[static_cast<std::size_t>(y) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x)] =
          static_cast<float>(std::clamp(lit, 0.0, 1.0));
    }
  }
  return shade;
}

FigureSize FigureSizeOf(const FigureRaster& raster, const FigureOptions& options) {
  Check(raster);
  // Written as a negation so that a NaN width is refused as well.
  if (!(options.widthMm >= 20.0 && options.widthMm <= 2000.0)) throw Error("A figure is 20 to 2000 mm wide");
  const Layout l = LayOut(raster, options);
  FigureSize size;
  size.widthPt = l.width;
  size.heightPt = l.height;
  // 160 mm at 150 dpi is 944.88 pixels, rounded to 945. The height is derived from the unrounded
  // width, so rounding one side does not distort the other.
  const double px = options.widthPx ? *options.widthPx : options.widthMm / 25.4 * options.dpi;
  size.widthPx = static_cast<std::int32_t>(std::lround(px));
  size.heightPx = static_cast<std::int32_t>(std::lround(px * l.height / l.width));
  const double k = px / l.width;
  size.mapX = l.mapX * k;
  size.mapY = l.mapY * k;
  size.mapWidth = l.mapW * k;
  size.mapHeight = l.mapH * k;
  // WriteFigure asks for the size before a vector drawing too, so this pixel limit also applies to
  // SVG and PDF.
  if (size.widthPx < 1 || size.heightPx < 1 || size.widthPx > kLongestSide || size.heightPx > kLongestSide) {
    throw Error("A figure of " + std::to_string(size.widthPx) + " x " + std::to_string(size.heightPx) +
                " pixels is beyond " + std::to_string(kLongestSide) + " on a side");
  }
  return size;
}

RgbaPicture DrawFigure(const FigureRaster& raster, const FigureOptions& options) {
  const FigureSize size = FigureSizeOf(raster, options);
  const Layout l = LayOut(raster, options);
  Cairo c;
  // A new image surface starts fully transparent, and Draw paints no background, so whatever it
  // leaves untouched stays transparent.
  c.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.widthPx, size.heightPx);
  c.cr = cairo_create(c.surface);
  // Taken from the rounded pixel width, so that the layout's points fill the image's width
  // exactly.
  const double pixelsPerPt = size.widthPx / l.width;
  cairo_scale(c.cr, pixelsPerPt, pixelsPerPt);
  Draw(c.cr, l, raster, options, pixelsPerPt, false);
  // Completes pending drawing before the pixels are read directly.
  cairo_surface_flush(c.surface);
  // A Cairo context keeps its first error and ignores later calls, so one check after the drawing
  // covers the steps before it, including a failed creation.
  if (cairo_status(c.cr) != CAIRO_STATUS_SUCCESS) {
    throw Error(std::string("Cannot draw the figure: ") + cairo_status_to_string(cairo_status(c.cr)));
  }
  // Cairo keeps premultiplied native-endian words; a PNG wants straight RGBA bytes.
  RgbaPicture picture;
  picture.width = size.widthPx;
  picture.height = size.heightPx;
  picture.rgba.resize(static_cast<std::size_t>(size.widthPx) * static_cast<std::size_t>(size.heightPx) * 4);
  const unsigned char* data = cairo_image_surface_get_data(c.surface);
  const int stride = cairo_image_surface_get_stride(c.surface);
  // The output rows are packed without padding, while Cairo's rows are stride bytes apart.
  for (std::int32_t y = 0; y < size.heightPx; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    std::uint8_t* out = picture.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(size.widthPx) * 4;
    for (std::int32_t x = 0; x < size.widthPx; ++x, out += 4) {
      const std::uint32_t p = row[x];
      const std::uint32_t a = p >> 24;
      auto straight = [a](std::uint32_t v) {
        // Undoes the multiplication by alpha, rounding to nearest: a stored 64 at alpha 128
        // becomes (64 * 255 + 64) / 128 = 128. Alpha 0 has no colour to recover and must not be
        // divided by.
        return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + a / 2) / a));
      };
      out[0] = straight((p >> 16) & 0xFF);
      out[1] = straight((p >> 8) & 0xFF);
      out[2] = straight(p & 0xFF);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return picture;
}

void WriteFigure(const std::filesystem::path& target, FigureFormat format, const FigureRaster& raster,
                 const FigureOptions& options) {
  if (format == FigureFormat::Png) {
    WritePng(target, DrawFigure(raster, options));
    return;
  }
  const FigureSize size = FigureSizeOf(raster, options);
  const Layout l = LayOut(raster, options);
  // Declared outside the block because Cairo appends to it until the surface is finished. The file
  // is opened only after the drawing has succeeded, so a failed drawing never reaches it.
  std::string bytes;
  {
    Cairo c;
    c.surface = format == FigureFormat::Svg
                    ? cairo_svg_surface_create_for_stream(Append, &bytes, size.widthPt, size.heightPt)
                    : cairo_pdf_surface_create_for_stream(Append, &bytes, size.widthPt, size.heightPt);
    if (format == FigureFormat::Pdf) {
      cairo_pdf_surface_set_metadata(c.surface, CAIRO_PDF_METADATA_TITLE, options.title.c_str());
      cairo_pdf_surface_set_metadata(c.surface, CAIRO_PDF_METADATA_CREATOR, "Hilvan");
    } else {
      // Makes the SVG's size read as points, the unit of the layout.
      cairo_svg_surface_set_document_unit(c.surface, CAIRO_SVG_UNIT_PT);
    }
    c.cr = cairo_create(c.surface);
    // In vector mode the image size follows kVectorCells, so the 1.0 for pixels per point is not
    // used.
    Draw(c.cr, l, raster, options, 1.0, true);
    cairo_show_page(c.cr);
    // Read before the context is destroyed, since it cannot be asked afterwards.
    const cairo_status_t status = cairo_status(c.cr);
    cairo_destroy(c.cr);
    // Keeps Cairo's destructor from destroying the context a second time.
    c.cr = nullptr;
    // Finishing writes out what remains, such as a PDF's closing tables; until then `bytes` is
    // incomplete, and the surface status has to be checked after it.
    cairo_surface_finish(c.surface);
    if (status != CAIRO_STATUS_SUCCESS || cairo_surface_status(c.surface) != CAIRO_STATUS_SUCCESS) {
      throw Error("Cannot write " + target.string() + ": " + cairo_status_to_string(status));
    }
  }
  // Commit comes last, once the content is completely written and finished.
  OutputFile out(target);
  out.Write(bytes);
  out.Finish();
  out.Commit();
}

}  // namespace hilvan
