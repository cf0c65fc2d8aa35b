#include "viewer/palettes.h"

#include <array>

#include "raster/palettes.h"

namespace hilvan::gui {

// The viewer header leaves the shared one out (code using both namespaces would see each name
// twice), so the count is checked here.
static_assert(kPaletteCount == hilvan::kPaletteCount);

QStringList PaletteNames() {
  QStringList names;
  for (const auto name : hilvan::PaletteNames())
    names << QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
  return names;
}

const QVector<QRgb>& PaletteColours(int number) {
  // The shared tables with an opaque alpha, converted once.
  static const std::array<QVector<QRgb>, kPaletteCount> palettes = [] {
    std::array<QVector<QRgb>, kPaletteCount> out;
    for (int n = 1; n <= kPaletteCount; ++n) {
      for (const std::uint32_t rgb : hilvan::PaletteColours(n))
        out[static_cast<std::size_t>(n - 1)].push_back(0xFF000000u | rgb);
    }
    return out;
  }();
  if (number < 1 || number > kPaletteCount) number = 1;
  return palettes[static_cast<std::size_t>(number - 1)];
}

}  // namespace hilvan::gui
