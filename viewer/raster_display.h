#pragma once
// The picture behind the raster viewer: loads an Idrisi16 image with the project's reader,
// colours it with one of seven palettes, draws it at a zoom and reports cell values.
#include <QImage>
#include <QString>

#include "raster/project_state.h"

class QPainter;

namespace hilvan::gui {

class RasterDisplay {
 public:
  // Any image shown before is closed.
  void CloseImage();
  // Loads an Idrisi16 ".img" file. False (and empty) when it cannot be read.
  bool OpenFile(const QString& path);
  bool IsOpened() const { return !grid_.empty(); }
  bool IsEmpty() const { return grid_.empty(); }
  // Picture size in pixels at 100 percent: one pixel per cell.
  int ImageColumns() const { return grid_.cols(); }
  int ImageRows() const { return grid_.rows(); }
  // 1..7; the next drawing uses this palette.
  void SetPaletteNumber(int number);
  int PaletteNumber() const { return palette_; }
  // Draws with the top-left cell at (x, y); `zoom` in percent, 100 = one pixel per cell.
  void DrawImage(QPainter& painter, int x, int y, double zoom) const;
  // The picture at 100 percent.
  QImage Render() const;
  // Value of the cell at column, row counted from 1; 0 outside the image.
  float ValueAt(int column, int row) const;
  float Minimum() const { return min_; }
  float Maximum() const { return max_; }

 private:
  Rraster grid_;
  float min_ = 0.0f;
  float max_ = 0.0f;
  int palette_ = 1;
};

}  // namespace hilvan::gui
