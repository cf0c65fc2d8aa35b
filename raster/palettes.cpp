#include "raster/palettes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>

namespace hilvan {

namespace {

constexpr std::uint32_t Rgb(int r, int g, int b) {
  return (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) | static_cast<std::uint32_t>(b);
}
constexpr int Red(std::uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); }
constexpr int Green(std::uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int Blue(std::uint32_t c) { return static_cast<int>(c & 0xFF); }

// Linear blend through a list of anchor colours spread evenly over `count` entries.
std::vector<std::uint32_t> Ramp(std::initializer_list<std::uint32_t> anchors, int count) {
  const std::vector<std::uint32_t> a(anchors);
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(count));
  const int segments = static_cast<int>(a.size()) - 1;
  for (int i = 0; i < count; ++i) {
    const double t = count > 1 ? static_cast<double>(i) / (count - 1) * segments : 0.0;
    int k = static_cast<int>(t);
    if (k >= segments) k = segments - 1;
    const double f = t - k;
    const auto p = a[static_cast<std::size_t>(k)], q = a[static_cast<std::size_t>(k) + 1];
    auto mix = [f](int from, int to) { return static_cast<int>(from + (to - from) * f + 0.5); };
    out.push_back(Rgb(mix(Red(p), Red(q)), mix(Green(p), Green(q)), mix(Blue(p), Blue(q))));
  }
  return out;
}

std::vector<std::uint32_t> Grey(int count) { return Ramp({Rgb(0, 0, 0), Rgb(255, 255, 255)}, count); }

// A fully saturated, fully bright colour of hue `degrees` (0..359). The varying channel goes
// through a 16-bit value in single precision before it is reduced to 8 bits: that rounding is
// what the viewer's colours have always been, and a value off by one would change them.
std::uint32_t Hue(int degrees) {
  const float h = static_cast<float>(degrees * 100) / 6000.f;
  const int sector = static_cast<int>(h);
  const float f = h - static_cast<float>(sector);
  const float level = (sector & 1) ? 1.f - f : 1.f - (1.f - f);
  const int wide = static_cast<int>(level * 65535.f + 0.5f);
  const int c = static_cast<int>(std::lround(wide / 257.0));
  switch (sector) {
    case 0: return Rgb(255, c, 0);
    case 1: return Rgb(c, 255, 0);
    case 2: return Rgb(0, 255, c);
    case 3: return Rgb(0, c, 255);
    case 4: return Rgb(c, 0, 255);
    default: return Rgb(255, 0, c);
  }
}

// Hue sweep from violet-blue through green and yellow to red, like a spectrum.
std::vector<std::uint32_t> Rainbow256() {
  std::vector<std::uint32_t> out;
  out.reserve(256);
  for (int i = 0; i < 256; ++i) out.push_back(Hue(270 - (270 * i) / 255));
  return out;
}

// A colour composite: three bits of red, three of green, two of blue, so every entry differs.
std::vector<std::uint32_t> Composite256() {
  std::vector<std::uint32_t> out;
  out.reserve(256);
  for (int i = 0; i < 256; ++i) {
    const int r = (i >> 5) & 7, g = (i >> 2) & 7, b = i & 3;
    out.push_back(Rgb(r * 255 / 7, g * 255 / 7, b * 255 / 3));
  }
  return out;
}

// The classic terrain-style ramp of GIS packages: deep blue low ground through green and
// yellow to red, magenta and white peaks.
std::vector<std::uint32_t> Gis256() {
  return Ramp({Rgb(0, 0, 96), Rgb(0, 64, 255), Rgb(0, 200, 200), Rgb(0, 160, 0), Rgb(160, 220, 0), Rgb(255, 255, 0),
               Rgb(255, 128, 0), Rgb(220, 0, 0), Rgb(200, 0, 200), Rgb(255, 255, 255)},
              256);
}

std::vector<std::uint32_t> Gis16() {
  return {Rgb(0, 0, 0),      Rgb(0, 0, 128),   Rgb(0, 0, 255),   Rgb(0, 128, 255),
          Rgb(0, 192, 192),  Rgb(0, 128, 0),   Rgb(0, 192, 0),   Rgb(128, 224, 0),
          Rgb(192, 255, 64), Rgb(255, 255, 0), Rgb(255, 192, 0), Rgb(255, 128, 0),
          Rgb(224, 0, 0),    Rgb(160, 0, 64),  Rgb(192, 0, 192), Rgb(255, 255, 255)};
}

// The sixteen colours of the PC text screen, in their usual order.
std::vector<std::uint32_t> Pc16() {
  return {Rgb(0, 0, 0),     Rgb(0, 0, 170),    Rgb(0, 170, 0),    Rgb(0, 170, 170),
          Rgb(170, 0, 0),   Rgb(170, 0, 170),  Rgb(170, 85, 0),   Rgb(170, 170, 170),
          Rgb(85, 85, 85),  Rgb(85, 85, 255),  Rgb(85, 255, 85),  Rgb(85, 255, 255),
          Rgb(255, 85, 85), Rgb(255, 85, 255), Rgb(255, 255, 85), Rgb(255, 255, 255)};
}

// Viridis, perceptually uniform and readable in grey and by the colour-blind, from a sixth-degree
// polynomial fit per channel (within about one level of 255 of the published table).
std::vector<std::uint32_t> Viridis256() {
  static constexpr double c[7][3] = {{0.2777273272234177, 0.005407344544966578, 0.3340998053353061},
                                     {0.1050930431085774, 1.404613529898575, 1.384590162594685},
                                     {-0.3308618287255563, 0.214847559468213, 0.09509516302823659},
                                     {-4.634230498983486, -5.799100973351585, -19.33244095627987},
                                     {6.228269936347081, 14.17993336680509, 56.69055260068105},
                                     {4.776384997670288, -13.74514537774601, -65.35303263337234},
                                     {-5.435455855934631, 4.645852612178535, 26.3124352495832}};
  std::vector<std::uint32_t> out;
  for (int i = 0; i < 256; ++i) {
    const double t = i / 255.0;
    int channel[3];
    for (int k = 0; k < 3; ++k) {
      double v = 0.0;
      for (int d = 6; d >= 0; --d) v = v * t + c[d][k];
      channel[k] = static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    }
    out.push_back(Rgb(channel[0], channel[1], channel[2]));
  }
  return out;
}

// Cividis: blue through grey to yellow, even in lightness, through its colours at every quarter.
std::vector<std::uint32_t> Cividis256() {
  return Ramp({Rgb(0x00, 0x22, 0x4E), Rgb(0x41, 0x4D, 0x6B), Rgb(0x7C, 0x7B, 0x78), Rgb(0xBC, 0xAF, 0x6F),
               Rgb(0xFE, 0xE8, 0x38)},
              256);
}

// Terrain: lowland green, tan, brown uplands, pale summits.
std::vector<std::uint32_t> Terrain256() {
  return Ramp({Rgb(0x2E, 0x6B, 0x3A), Rgb(0x8D, 0xB3, 0x6B), Rgb(0xE8, 0xD9, 0x8C), Rgb(0xA6, 0x79, 0x4B),
               Rgb(0xF2, 0xF2, 0xF2)},
              256);
}

// Lower case without blanks, hyphens or underscores: "Idrisi 256" and "idrisi-256" meet.
std::string Folded(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == ' ' || ch == '-' || ch == '_' || ch == '\t') continue;
    out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return out;
}

}  // namespace

const std::array<std::string_view, kPaletteCount>& PaletteNames() {
  static constexpr std::array<std::string_view, kPaletteCount> names = {
      "Grey 256", "Grey 16", "Alt 256", "Composit", "Idrisi 256", "Idrisi 16", "IBM 16",
      "Viridis",  "Cividis", "Terrain"};
  return names;
}

const std::vector<std::uint32_t>& PaletteColours(int number) {
  static const std::array<std::vector<std::uint32_t>, kPaletteCount> palettes = {
      Grey(256), Grey(16), Rainbow256(), Composite256(), Gis256(), Gis16(), Pc16(), Viridis256(), Cividis256(),
      Terrain256()};
  if (number < 1 || number > kPaletteCount) number = 1;
  return palettes[static_cast<std::size_t>(number - 1)];
}

std::optional<int> PaletteNumberOf(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (n >= 1 && n <= kPaletteCount) return n;
    return std::nullopt;
  }
  const std::string wanted = Folded(text);
  if (wanted.empty()) return std::nullopt;
  for (int i = 0; i < kPaletteCount; ++i)
    if (Folded(PaletteNames()[static_cast<std::size_t>(i)]) == wanted) return i + 1;
  return std::nullopt;
}

std::string PaletteNameList() {
  std::string list;
  for (const auto name : PaletteNames()) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

}  // namespace hilvan
