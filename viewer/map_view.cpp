/*
 * Paints the raster canvas, its colour legend and its value histogram from a RasterDisplay that
 * each widget holds by reference, so the display must outlive them. The canvas keeps a scale and
 * an origin; fit, zoomBy and panBy change these, ask for a repaint and emit viewChanged, and
 * paintEvent passes both to RenderView for the pixels. The legend works out its texts at each
 * paint, while the histogram draws counts stored by recount(), which has to run again after
 * another raster is opened.
 */
#include "viewer/map_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "viewer/palettes.h"
#include "viewer/raster_display.h"

namespace hilvan::gui {

MapView::MapView(const RasterDisplay& display, QWidget* parent) : QWidget(parent), display_(display) {
  setObjectName(QStringLiteral("Image1"));
  // Without tracking, Qt sends moves only while a button is down, and hovered would stay silent
  // between drags.
  setMouseTracking(true);
  setFocusPolicy(Qt::WheelFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumSize(160, 120);
  setCursor(Qt::CrossCursor);
}

QRectF MapView::rasterRect() const {
  return {origin_, QSizeF(display_.Columns() * scale_, display_.Rows() * scale_)};
}

// Inverts the placement of rasterRect. With the origin at x = 100 and 4 pixels a cell, x = 109
// gives floor(2.25) = 2, so column 3. The floor comes before the range test because a plain cast
// would turn -0.3 into 0 and report a point just left of the raster as column 1.
QPoint MapView::cellAt(QPointF point) const {
  if (display_.IsEmpty() || scale_ <= 0.0) return {};
  const double c = std::floor((point.x() - origin_.x()) / scale_);
  const double r = std::floor((point.y() - origin_.y()) / scale_);
  if (c < 0 || r < 0 || c >= display_.Columns() || r >= display_.Rows()) return {};
  return {static_cast<int>(c) + 1, static_cast<int>(r) + 1};
}

// The smaller of the two ratios makes the whole raster fit: 1000 x 500 cells on 640 x 480 pixels
// give 0.64 and 0.96, so 0.64. fit() then centres the 640 x 320 picture at origin (0, 80).
double MapView::fitScale() const {
  if (display_.IsEmpty()) return 1.0;
  return std::min(static_cast<double>(width()) / display_.Columns(), static_cast<double>(height()) / display_.Rows());
}

void MapView::fit() {
  fitted_ = true;
  scale_ = fitScale();
  origin_ = QPointF((width() - display_.Columns() * scale_) / 2.0, (height() - display_.Rows() * scale_) / 2.0);
  update();
  emit viewChanged();
}

// The factor 1 / scale_ brings the scale to 1, which zoomBy's limits always admit.
void MapView::actualSize() { zoomBy(1.0 / scale_, QPointF(width() / 2.0, height() / 2.0)); }
void MapView::zoomIn() { zoomBy(1.25, QPointF(width() / 2.0, height() / 2.0)); }
// 0.8 is the reciprocal of 1.25, so a step out undoes a step in unless a limit was hit.
void MapView::zoomOut() { zoomBy(0.8, QPointF(width() / 2.0, height() / 2.0)); }

void MapView::zoomBy(double factor, QPointF anchor) {
  // Capping the lower limit at 1 keeps it below kMaxScale, as std::clamp requires, even for a tiny
  // raster: 4 x 4 cells on 640 x 480 pixels fit at 120, and a quarter of that is 30.
  if (display_.IsEmpty()) return;
  // From a quarter of the fitted size to kMaxScale pixels a cell.
  const double wanted = std::clamp(scale_ * factor, std::min(fitScale() / 4.0, 1.0), kMaxScale);
  // The origin moves by the ratio really applied, not by `factor`, so the picture does not drift
  // once a limit is reached. With the anchor at 300, the origin at 100 and a ratio of 1.25, the
  // new origin is 300 - 200 * 1.25 = 50.
  const double applied = wanted / scale_;
  origin_ = anchor - (anchor - origin_) * applied;
  scale_ = wanted;
  // Ends the fitted state, so resizeEvent leaves the user's scale and origin alone until fit() is
  // called again.
  fitted_ = false;
  update();
  emit viewChanged();
}

void MapView::panBy(QPointF delta) {
  if (display_.IsEmpty()) return;
  origin_ += delta;
  fitted_ = false;
  update();
  emit viewChanged();
}

void MapView::refresh() { update(); }

void MapView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Mid));
  if (display_.IsEmpty()) {
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(rect(), Qt::AlignCenter,
                     QStringLiteral("Open a raster, or drop one here"));
    return;
  }
  // Cells without data show a light checkerboard, as transparency does in image programs.
  const QRect raster = rasterRect().toAlignedRect().intersected(rect());
  // The checks go down first and the raster over them: RenderView leaves pixels without data
  // transparent, and the pattern shows through there. Two dark squares on a diagonal of the
  // 16-pixel tile make the board when the brush repeats it.
  if (!raster.isEmpty()) {
    QPixmap checks(16, 16);
    checks.fill(QColor(235, 235, 235));
    QPainter cp(&checks);
    cp.fillRect(0, 0, 8, 8, QColor(205, 205, 205));
    cp.fillRect(8, 8, 8, 8, QColor(205, 205, 205));
    painter.fillRect(raster, QBrush(checks));
  }
  painter.drawImage(0, 0, display_.RenderView(size(), origin_, scale_));
}

void MapView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (fitted_) {
    fit();
  } else {
    update();
  }
}

void MapView::wheelEvent(QWheelEvent* event) {
  // Qt reports 120 units for one notch of a usual wheel. Finer devices send parts of it, and the
  // power keeps them consistent: two half notches multiply to the same 1.25 as a whole one.
  const double steps = event->angleDelta().y() / 120.0;
  if (steps != 0.0) zoomBy(std::pow(1.25, steps), event->position());
  event->accept();
}

void MapView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton) {
    dragging_ = true;
    dragFrom_ = event->position();
    setCursor(Qt::ClosedHandCursor);
  }
  QWidget::mousePressEvent(event);
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) {
    panBy(event->position() - dragFrom_);
    // Moves the reference point along, so the next event pans only by the distance since this one.
    dragFrom_ = event->position();
  }
  // Sent after the pan, so the cell is looked up with the origin now in force.
  emit hovered(cellAt(event->position()));
  QWidget::mouseMoveEvent(event);
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
  if (dragging_) {
    dragging_ = false;
    setCursor(Qt::CrossCursor);
  }
  QWidget::mouseReleaseEvent(event);
}

LegendBar::LegendBar(const RasterDisplay& display, QWidget* parent) : QWidget(parent), display_(display) {
  setObjectName(QStringLiteral("Legend"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

QSize LegendBar::sizeHint() const {
  // Reserving room for a long number keeps the width steady between rasters with short texts. The
  // extra 40 pixels hold the bar and its gaps, as the text starts at x = 29 in paintEvent.
  int widest = fontMetrics().horizontalAdvance(QStringLiteral(">= -0.000000e+00"));
  for (const QString& text : texts()) widest = std::max(widest, fontMetrics().horizontalAdvance(text));
  return {widest + 40, 240};
}

// Gives either no entries or exactly four, with empty ones for texts that do not apply; paintEvent
// relies on this when it indexes the list.
QStringList LegendBar::texts() const {
  if (display_.IsEmpty()) return {};
  const LegendTexts legend = LegendTextsOf(display_.range(), display_.scale());
  return {QString::fromStdString(legend.high), QString::fromStdString(legend.middle),
          QString::fromStdString(legend.low), QString::fromStdString(legend.data)};
}

void LegendBar::paintEvent(QPaintEvent*) {
  if (display_.IsEmpty()) return;
  QPainter painter(this);
  const QStringList lines = texts();
  const int line = fontMetrics().height();
  // Half a line stays free above and below the bar for the end labels centred on its edges, and
  // two more lines below when there is a data range to write.
  const QRect bar(6, line / 2 + 2, 18, height() - line * (lines.at(3).isEmpty() ? 1 : 3) - 4);
  if (bar.height() < 8) return;
  const QVector<QRgb>& colours = PaletteColours(display_.PaletteNumber());
  const auto count = colours.size();
  for (int y = 0; y < bar.height(); ++y) {
    // Row 0 is the top and takes the highest colours. On a 200-pixel bar with 256 colours, the
    // first row gives 0.9975 * 256 = 255.36, entry 255, and the last gives 0.64, entry 0.
    const double position = 1.0 - (y + 0.5) / bar.height();
    const auto entry = std::min<qsizetype>(count - 1, static_cast<qsizetype>(position * count));
    painter.setPen(QColor::fromRgb(colours.at(entry)));
    painter.drawLine(bar.left(), bar.top() + y, bar.right(), bar.top() + y);
  }
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawRect(bar.adjusted(0, 0, -1, -1));
  const int textX = bar.right() + 6;
  const int textWidth = width() - textX;
  painter.drawText(QRect(textX, bar.top() - line / 2, textWidth, line), Qt::AlignLeft | Qt::AlignVCenter, lines.at(0));
  if (!lines.at(1).isEmpty())
    painter.drawText(QRect(textX, bar.center().y() - line / 2, textWidth, line), Qt::AlignLeft | Qt::AlignVCenter,
                     lines.at(1));
  painter.drawText(QRect(textX, bar.bottom() - line / 2, textWidth, line), Qt::AlignLeft | Qt::AlignVCenter,
                   lines.at(2));
  if (!lines.at(3).isEmpty()) {
    QFont small = font();
    small.setPointSizeF(font().pointSizeF() * 0.85);
    painter.setFont(small);
    painter.drawText(QRect(2, bar.bottom() + line / 2, width() - 4, line * 2), Qt::AlignLeft | Qt::TextWordWrap,
                     lines.at(3));
  }
}

HistogramBar::HistogramBar(const RasterDisplay& display, QWidget* parent) : QWidget(parent), display_(display) {
  setObjectName(QStringLiteral("Histogram"));
  setToolTip(QStringLiteral("How the values spread from the smallest to the largest (counts on a log scale); the "
                            "marks show the colour range"));
  setMinimumSize(120, 28);
}

void HistogramBar::recount() {
  counts_ = display_.Histogram(kBins);
  update();
}

void HistogramBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  const ValueRange& values = display_.range();
  if (display_.IsEmpty() || !values.any || counts_.empty()) return;
  const std::int64_t most = *std::max_element(counts_.begin(), counts_.end());
  // Taking at least 1 keeps `top` above zero for the division below. On this scale a bin of 1
  // beside one of 1000 still gets about a tenth of the height, where a linear one would hide it.
  const double top = std::log1p(static_cast<double>(std::max<std::int64_t>(most, 1)));
  const QVector<QRgb>& colours = PaletteColours(display_.PaletteNumber());
  const ColourScale& scale = display_.scale();
  const double w = static_cast<double>(width()) / static_cast<double>(counts_.size());
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] == 0) continue;
    // The middle of the bin stands for all its values: with 64 bins over 0 to 128, bin 0 is
    // coloured as value 1. The bins must divide the range as RasterDisplay::Histogram does.
    const double value = values.min + (values.max - values.min) * (static_cast<double>(i) + 0.5) / counts_.size();
    const auto entry = static_cast<qsizetype>(std::lround(scale.Position(value) * (colours.size() - 1)));
    const double h = std::log1p(static_cast<double>(counts_[i])) / top * (height() - 2);
    p.fillRect(QRectF(i * w, height() - 1 - h, std::max(1.0, w - 1), h), QColor(colours.at(entry)));
  }
  // The colour range's bounds, where they fall inside the data's.
  p.setPen(QPen(palette().text().color(), 1, Qt::DashLine));
  // A raster of one single value has no width to place the bounds on, and the division would be by
  // zero.
  if (values.max > values.min) {
    for (const double bound : {scale.low, scale.high}) {
      const double x = (bound - values.min) / (values.max - values.min) * width();
      if (x >= 0 && x <= width()) p.drawLine(QPointF(x, 0), QPointF(x, height()));
    }
  }
}

}  // namespace hilvan::gui
