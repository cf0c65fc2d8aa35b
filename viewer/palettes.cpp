#include "viewer/palettes.h"

#include <QColor>
#include <array>

namespace hilvan::gui {

namespace {

// Linear blend through a list of anchor colours spread evenly over `count` entries.
QVector<QRgb> Ramp(std::initializer_list<QRgb> anchors, int count) {
  const std::vector<QRgb> a(anchors);
  QVector<QRgb> out;
  out.reserve(count);
  const int segments = static_cast<int>(a.size()) - 1;
  for (int i = 0; i < count; ++i) {
    const double t = count > 1 ? static_cast<double>(i) / (count - 1) * segments : 0.0;
    int k = static_cast<int>(t);
    if (k >= segments) k = segments - 1;
    const double f = t - k;
    auto mix = [f](int p, int q) { return static_cast<int>(p + (q - p) * f + 0.5); };
    out.push_back(qRgb(mix(qRed(a[k]), qRed(a[k + 1])), mix(qGreen(a[k]), qGreen(a[k + 1])),
                       mix(qBlue(a[k]), qBlue(a[k + 1]))));
  }
  return out;
}

QVector<QRgb> Grey(int count) { return Ramp({qRgb(0, 0, 0), qRgb(255, 255, 255)}, count); }

// Hue sweep from violet-blue through green and yellow to red, like a spectrum.
QVector<QRgb> Rainbow256() {
  QVector<QRgb> out;
  out.reserve(256);
  for (int i = 0; i < 256; ++i) {
    const int hue = 270 - (270 * i) / 255;
    out.push_back(QColor::fromHsv(hue, 255, 255).rgb());
  }
  return out;
}

// A colour composite: three bits of red, three of green, two of blue, so every entry differs.
QVector<QRgb> Composite256() {
  QVector<QRgb> out;
  out.reserve(256);
  for (int i = 0; i < 256; ++i) {
    const int r = (i >> 5) & 7, g = (i >> 2) & 7, b = i & 3;
    out.push_back(qRgb(r * 255 / 7, g * 255 / 7, b * 255 / 3));
  }
  return out;
}

// The classic terrain-style ramp of GIS packages: deep blue low ground through green and
// yellow to red, magenta and white peaks.
QVector<QRgb> Gis256() {
  return Ramp({qRgb(0, 0, 96), qRgb(0, 64, 255), qRgb(0, 200, 200), qRgb(0, 160, 0), qRgb(160, 220, 0),
               qRgb(255, 255, 0), qRgb(255, 128, 0), qRgb(220, 0, 0), qRgb(200, 0, 200), qRgb(255, 255, 255)},
              256);
}

QVector<QRgb> Gis16() {
  return {qRgb(0, 0, 0),       qRgb(0, 0, 128),   qRgb(0, 0, 255),   qRgb(0, 128, 255),
          qRgb(0, 192, 192),   qRgb(0, 128, 0),   qRgb(0, 192, 0),   qRgb(128, 224, 0),
          qRgb(192, 255, 64),  qRgb(255, 255, 0), qRgb(255, 192, 0), qRgb(255, 128, 0),
          qRgb(224, 0, 0),     qRgb(160, 0, 64),  qRgb(192, 0, 192), qRgb(255, 255, 255)};
}

// The sixteen colours of the PC text screen, in their usual order.
QVector<QRgb> Pc16() {
  return {qRgb(0, 0, 0),       qRgb(0, 0, 170),    qRgb(0, 170, 0),    qRgb(0, 170, 170),
          qRgb(170, 0, 0),     qRgb(170, 0, 170),  qRgb(170, 85, 0),   qRgb(170, 170, 170),
          qRgb(85, 85, 85),    qRgb(85, 85, 255),  qRgb(85, 255, 85),  qRgb(85, 255, 255),
          qRgb(255, 85, 85),   qRgb(255, 85, 255), qRgb(255, 255, 85), qRgb(255, 255, 255)};
}

}  // namespace

QStringList PaletteNames() {
  return {QStringLiteral("Grey 256"),   QStringLiteral("Grey 16"),   QStringLiteral("Alt 256"),
          QStringLiteral("Composit"),   QStringLiteral("Idrisi 256"), QStringLiteral("Idrisi 16"),
          QStringLiteral("IBM 16")};
}

const QVector<QRgb>& PaletteColours(int number) {
  static const std::array<QVector<QRgb>, kPaletteCount> palettes = {Grey(256),    Grey(16), Rainbow256(),
                                                                    Composite256(), Gis256(), Gis16(),
                                                                    Pc16()};
  if (number < 1 || number > kPaletteCount) number = 1;
  return palettes[static_cast<std::size_t>(number - 1)];
}

}  // namespace hilvan::gui
