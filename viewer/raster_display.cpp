#include "viewer/raster_display.h"

#include <QPainter>
#include <cmath>
#include <exception>

#include "raster/readers.h"
#include "viewer/palettes.h"

namespace hilvan::gui {

void RasterDisplay::CloseImage() {
  grid_.Release();
  min_ = max_ = 0.0f;
}

bool RasterDisplay::OpenFile(const QString& path) {
  CloseImage();
  if (!path.endsWith(QStringLiteral(".img"))) return false;
  // A private record: showing a picture must not touch the project's rasters.
  ProjectState scratch;
  Rraster grid;
  try {
    LoadDemFile(path.toStdString(), scratch, grid);
  } catch (const std::exception&) {
    return false;
  }
  if (grid.empty() || scratch.Rows < 1 || scratch.Cols < 1) return false;
  bool any = false;
  for (int r = 1; r <= grid.rows(); ++r) {
    for (int c = 1; c <= grid.cols(); ++c) {
      const float v = grid[r][c];
      if (!std::isfinite(v)) continue;
      if (!any || v < min_) min_ = v;
      if (!any || v > max_) max_ = v;
      any = true;
    }
  }
  grid_ = std::move(grid);
  return true;
}

void RasterDisplay::SetPaletteNumber(int number) { palette_ = (number >= 1 && number <= kPaletteCount) ? number : 1; }

QImage RasterDisplay::Render() const {
  if (grid_.empty()) return {};
  const QVector<QRgb>& colours = PaletteColours(palette_);
  const int last = static_cast<int>(colours.size()) - 1;
  const double span = static_cast<double>(max_) - static_cast<double>(min_);
  QImage image(grid_.cols(), grid_.rows(), QImage::Format_RGB32);
  for (int r = 1; r <= grid_.rows(); ++r) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(r - 1));
    for (int c = 1; c <= grid_.cols(); ++c) {
      const double v = grid_[r][c];
      int index = 0;
      if (std::isnan(v)) {
        index = 0;
      } else if (span > 0.0) {
        // Linear stretch between the smallest and the largest value of the raster.
        const double t = (v - min_) / span;
        index = t <= 0.0 ? 0 : t >= 1.0 ? last : static_cast<int>(t * last + 0.5);
      }
      line[c - 1] = colours[index];
    }
  }
  return image;
}

void RasterDisplay::DrawImage(QPainter& painter, int x, int y, double zoom) const {
  if (grid_.empty() || zoom <= 0.0) return;
  const QImage image = Render();
  const QRectF target(x, y, image.width() * zoom / 100.0, image.height() * zoom / 100.0);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(target, image);
  painter.restore();
}

float RasterDisplay::ValueAt(int column, int row) const {
  if (grid_.empty() || column < 1 || row < 1 || column > grid_.cols() || row > grid_.rows()) return 0.0f;
  return grid_[row][column];
}

}  // namespace hilvan::gui
