#pragma once
// The palettes of the raster viewer, numbered 1..kPaletteCount in the order of their names: the
// shared tables of raster/palettes.h in the form the drawing code uses.
#include <QRgb>
#include <QStringList>
#include <QVector>

#include "raster/palettes.h"

namespace hilvan::gui {

constexpr int kPaletteCount = hilvan::kPaletteCount;

// "Grey 256", "Grey 16", "Alt 256", "Composit", "Idrisi 256", "Idrisi 16", "IBM 16", "Viridis",
// "Cividis", "Terrain".
QStringList PaletteNames();

// The colours of palette `number` (1..kPaletteCount), lowest value first: 256 or 16 entries. An unknown
// number gives the first palette.
const QVector<QRgb>& PaletteColours(int number);

}  // namespace hilvan::gui
