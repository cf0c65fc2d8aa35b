#pragma once
// The raster behind a viewer: any raster Hilvan reads, its value range, the stretch and palette
// that colour it, and pictures of any part of it at any scale.
#include <QImage>
#include <QPointF>
#include <QString>
#include <optional>
#include <vector>

#include "raster/project_state.h"
#include "raster/render.h"

namespace hilvan::gui {

class RasterDisplay {
 public:
  // Reads `path` with the reader its format takes (Idrisi, Surfer, GeoTIFF and whatever else the
  // raster library opens); an integer Idrisi raster such as a parcel map is shown by its values.
  // Throws Error with a user-facing message; the raster shown before stays then.
  void Open(const QString& path);
  void Close();
  bool IsEmpty() const { return grid_.empty(); }
  QString fileName() const { return file_; }
  int Columns() const { return cols_; }
  int Rows() const { return rows_; }

  // 1..kPaletteCount; the next picture uses this palette.
  void SetPaletteNumber(int number);
  int PaletteNumber() const { return palette_; }
  void SetStretch(Stretch stretch);
  Stretch stretch() const { return stretch_; }
  // A colour range set by hand (linear across it, or logarithmic from its low end with the log
  // stretch), or none to go back to the stretch's own bounds.
  void SetRange(std::optional<ColourRange> range);
  std::optional<ColourRange> userRange() const { return userRange_; }
  // Shades the colours by the relief (worked out once per raster, when first asked for).
  void SetHillshade(bool on);
  bool hillshade() const { return hillshade_; }
  // What the file holds, guessed from its name when it was opened.
  Quantity quantity() const { return quantity_; }
  // The raster as a figure draws it.
  FigureRaster figureRaster() const;
  // How many data cells fall in each of `bins` equal steps from the smallest to the largest value.
  std::vector<std::int64_t> Histogram(int bins) const;
  const ValueRange& range() const { return range_; }
  const ColourScale& scale() const { return scale_; }

  // The value of the cell at column, row counted from 1; nothing for a nodata cell or outside.
  std::optional<float> ValueAt(int column, int row) const;
  // Map coordinates of the centre of that cell, from the header's or geotransform's edges.
  QPointF CellCentre(int column, int row) const;

  // A picture of `size` pixels on which cell (1, 1) has its top-left corner at `origin` and every
  // cell is `scale` pixels wide and high: nearest neighbour, so a repaint costs one look-up per
  // pixel however large the raster. Pixels without data are transparent.
  QImage RenderView(QSize size, QPointF origin, double scale) const;

 private:
  void Rescale();

  Rraster grid_;
  std::vector<std::uint8_t> noData_;
  int rows_ = 0;
  int cols_ = 0;
  double minX_ = 0.0;
  double maxY_ = 0.0;
  double cellWidth_ = 1.0;
  double cellHeight_ = 1.0;
  QString file_;
  ValueRange range_;
  ColourScale scale_;
  Stretch stretch_ = Stretch::MinMax;
  std::optional<ColourRange> userRange_;
  int palette_ = 1;
  Quantity quantity_ = Quantity::Other;
  bool hillshade_ = false;
  std::vector<std::uint8_t> shade_;  // 0..255 per cell, empty until asked for
  std::string coordinateSystem_;
};

}  // namespace hilvan::gui
