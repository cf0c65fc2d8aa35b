#pragma once
// The seven palettes of the raster viewer, numbered 1..7 in the order of their names: the
// shared tables of raster/palettes.h in the form the drawing code uses.
#include <QRgb>
#include <QStringList>
#include <QVector>

namespace hilvan::gui {

constexpr int kPaletteCount = 7;

// "Grey 256", "Grey 16", "Alt 256", "Composit", "Idrisi 256", "Idrisi 16", "IBM 16".
QStringList PaletteNames();

// The colours of palette `number` (1..7), lowest value first: 256 or 16 entries. An unknown
// number gives the first palette.
const QVector<QRgb>& PaletteColours(int number);

}  // namespace hilvan::gui
