/*
 * Draws the program's pictures as vector shapes on a grid of 24 by 24 units and paints them at
 * several pixel sizes. Paint prepares a transparent pixmap and hands the drawing function a
 * painter and the size of one unit in pixels; the function scales the painter before it draws, so
 * its coordinates hold for every size. Shapes drawn later cover earlier ones, which makes the
 * order of the calls part of the picture. QPixmap needs a running QGuiApplication, so nothing here
 * may be called before that exists.
 */
#include "app/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <functional>

namespace hilvan::gui {

namespace {

QPixmap Paint(int side, const std::function<void(QPainter&, double)>& draw) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Dividing by 24.0 keeps the fraction: a side of 32 gives a unit of 1.333 pixels, where
  // whole-number division would give 1. The painter is not scaled here; that is left to the
  // callback.
  draw(painter, side / 24.0);
  return pixmap;
}

QIcon Icon(const std::function<void(QPainter&, double)>& draw) {
  QIcon icon;
  // Each size is painted afresh instead of being scaled from one bitmap, so edges stay sharp and
  // Qt can pick the nearest size.
  for (int side : {16, 24, 32, 48}) icon.addPixmap(Paint(side, draw));
  return icon;
}

}  // namespace

// Painted from back to front: rounded tile, hill, field, flow line.
QPixmap ProgramPixmap(int side) {
  return Paint(side, [](QPainter& p, double u) {
    p.scale(u, u);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 180, 230));
    p.drawRoundedRect(QRectF(1, 1, 22, 22), 4, 4);
    QPainterPath hill;
    hill.moveTo(1, 20);
    hill.cubicTo(6, 6, 12, 5, 23, 14);
    hill.lineTo(23, 21);
    hill.quadTo(23, 23, 21, 23);
    hill.lineTo(3, 23);
    hill.quadTo(1, 23, 1, 21);
    hill.closeSubpath();
    p.setBrush(QColor(150, 110, 60));
    p.drawPath(hill);
    QPainterPath field;
    // The field begins lower than the hill and is painted over its foot, so the brown stays
    // visible above the green.
    field.moveTo(1, 22);
    field.cubicTo(8, 14, 14, 14, 23, 19);
    field.lineTo(23, 21);
    field.quadTo(23, 23, 21, 23);
    field.lineTo(3, 23);
    field.closeSubpath();
    p.setBrush(QColor(90, 160, 60));
    p.drawPath(field);
    QPen flow(QColor(20, 60, 200), 1.6, Qt::SolidLine, Qt::RoundCap);
    p.setPen(flow);
    // The flow line is an open path; with the field's brush still set, drawPath would fill the
    // area under the curve.
    p.setBrush(Qt::NoBrush);
    QPainterPath line;
    line.moveTo(9, 9);
    line.cubicTo(11, 13, 14, 15, 19, 20);
    p.drawPath(line);
  });
}

QIcon ProgramIcon() {
  QIcon icon;
  for (int side : {16, 24, 32, 48, 64}) icon.addPixmap(ProgramPixmap(side));
  return icon;
}

QIcon DisplayIcon() {
  return Icon([](QPainter& p, double u) {
    p.scale(u, u);
    // The colour depends on row plus column, so equal colours lie on diagonals, from dark blue at
    // 0 to red at 3 + 3 = 6.
    const QColor cells[4][4] = {
        {QColor(0, 0, 160), QColor(0, 120, 255), QColor(0, 200, 200), QColor(0, 160, 0)},
        {QColor(0, 120, 255), QColor(0, 200, 200), QColor(0, 160, 0), QColor(200, 220, 0)},
        {QColor(0, 200, 200), QColor(0, 160, 0), QColor(200, 220, 0), QColor(255, 140, 0)},
        {QColor(0, 160, 0), QColor(200, 220, 0), QColor(255, 140, 0), QColor(210, 0, 0)}};
    p.setPen(Qt::NoPen);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        p.setBrush(cells[r][c]);
        // Four cells of 4.5 units make 18, so the raster spans 3 to 21, exactly the frame drawn
        // after it.
        p.drawRect(QRectF(3 + c * 4.5, 3 + r * 4.5, 4.5, 4.5));
      }
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(3, 3, 18, 18));
  });
}

QIcon ExitIcon() {
  return Icon([](QPainter& p, double u) {
    p.scale(u, u);
    p.setPen(QPen(QColor(90, 60, 30), 1.2));
    p.setBrush(QColor(170, 120, 70));
    p.drawRect(QRectF(4, 3, 10, 18));
    p.setBrush(QColor(240, 220, 120));
    p.drawEllipse(QPointF(11.5, 12), 1, 1);
    p.setPen(QPen(QColor(200, 30, 30), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The shaft and both strokes of the head end at (21, 12); each stroke starts 3.5 units back
    // and 3.5 up or down, which gives 45 degrees.
    p.drawLine(QPointF(12, 12), QPointF(21, 12));
    p.drawLine(QPointF(17.5, 8.5), QPointF(21, 12));
    p.drawLine(QPointF(17.5, 15.5), QPointF(21, 12));
  });
}

QIcon HelpIcon() {
  return Icon([](QPainter& p, double u) {
    p.scale(u, u);
    p.setPen(QPen(QColor(20, 60, 150), 1.2));
    p.setBrush(QColor(60, 120, 220));
    p.drawEllipse(QRectF(2, 2, 20, 20));
    QFont font = p.font();
    font.setBold(true);
    // The painter's scale applies to the font too: 15 units become 30 pixels in the 48-pixel
    // picture.
    font.setPixelSize(15);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(2, 2, 20, 20), Qt::AlignCenter, QStringLiteral("?"));
  });
}

QIcon SettingsIcon() {
  return Icon([](QPainter& p, double u) {
    p.scale(u, u);
    p.setPen(QPen(QColor(80, 80, 80), 1.6, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 3; ++i) p.drawLine(QPointF(4, 6 + i * 6), QPointF(20, 6 + i * 6));
    p.setPen(QPen(QColor(30, 30, 30), 1));
    const double knobs[3] = {8, 16, 11};
    const QColor colours[3] = {QColor(220, 60, 60), QColor(60, 170, 60), QColor(60, 100, 220)};
    for (int i = 0; i < 3; ++i) {
      p.setBrush(colours[i]);
      // A knob is 4 by 5 units, centred on its line. For i = 1 the centre is (16, 12), so it
      // covers x 14 to 18 and y 9.5 to 14.5.
      p.drawRoundedRect(QRectF(knobs[i] - 2, 6 + i * 6 - 2.5, 4, 5), 1, 1);
    }
  });
}

}  // namespace hilvan::gui
