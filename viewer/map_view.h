#pragma once
// The map canvas of the viewer and its colour legend.
#include <QPointF>
#include <QWidget>
#include <cstdint>
#include <vector>

namespace hilvan::gui {

class RasterDisplay;

// Shows the raster with square cells at any zoom: the wheel zooms about the pointer, dragging
// pans, and every pointer move reports the cell under it.
class MapView : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kMaxScale = 64.0;  // screen pixels per cell at the closest zoom

  MapView(const RasterDisplay& display, QWidget* parent = nullptr);

  double scale() const { return scale_; }
  QPointF origin() const { return origin_; }
  // Where the raster lies on the canvas, in pixels.
  QRectF rasterRect() const;
  // The cell (column, row from 1) under a canvas point; (0, 0) outside the raster.
  QPoint cellAt(QPointF point) const;
  QSize sizeHint() const override { return {640, 480}; }

 public slots:
  // The whole raster in view, cells square, centred; it stays fitted as the window resizes.
  void fit();
  // One screen pixel per cell, about the centre of the view.
  void actualSize();
  void zoomIn();
  void zoomOut();
  // Multiplies the scale by `factor`, keeping the raster point under `anchor` where it is.
  void zoomBy(double factor, QPointF anchor);
  void panBy(QPointF delta);
  // A new raster, a new palette or stretch: draw again.
  void refresh();

 signals:
  // The cell under the pointer; (0, 0) when it is off the raster.
  void hovered(QPoint cell);
  void viewChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  double fitScale() const;
  const RasterDisplay& display_;
  double scale_ = 1.0;
  QPointF origin_;
  bool fitted_ = true;
  bool dragging_ = false;
  QPointF dragFrom_;
};

// The palette as a vertical bar, highest value on top, with the scale's bounds beside it.
class LegendBar : public QWidget {
  Q_OBJECT
 public:
  LegendBar(const RasterDisplay& display, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {sizeHint().width(), 120}; }
  // The texts shown: top, middle (log scale only), bottom, and the data range when it differs.
  QStringList texts() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const RasterDisplay& display_;
};

// How the data cells spread over their range: bars on a logarithmic count scale, each in the
// colour its values take, with the colour range's bounds marked.
class HistogramBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBins = 64;
  HistogramBar(const RasterDisplay& display, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {180, 34}; }
  // A new raster: count again.
  void recount();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const RasterDisplay& display_;
  std::vector<std::int64_t> counts_;
};

}  // namespace hilvan::gui
