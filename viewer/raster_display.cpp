/*
 * Holds one raster with its nodata mask and turns it into pictures, values and counts. Open fills
 * the grid, the mask and the map position, then measures the value range and derives the colour
 * scale; later changes of stretch or range go through Rescale, and RenderView reads the result.
 * Grid rows and columns count from 1, while the mask and the relief shading are flat arrays, row
 * after row from 0. An empty mask means that no cell is marked, and cells that are not finite
 * count as nodata too.
 */
#include "viewer/raster_display.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "raster/error.h"
#include "raster/formats.h"
#include "viewer/palettes.h"

namespace hilvan::gui {

void RasterDisplay::Open(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile()) throw Error("File not found: " + path.toStdString());
  const std::string file = path.toStdString();
  // Reading goes into locals, so a failed read or a raster without cells throws before any member
  // has changed and the old raster stays on view.
  ProjectState state;
  Rraster grid;
  try {
    LoadAnyRaster(file, state, grid);
  } catch (const Error& failed) {
    // The "\r" is the line break of engine messages, so the summary comes first and the reader's
    // own reason on the next line.
    throw Error("Hilvan cannot show " + info.fileName().toStdString() + ": not a raster it reads\r" + failed.what());
  }
  if (grid.empty() || state.Rows < 1 || state.Cols < 1)
    throw Error("Hilvan cannot show " + info.fileName().toStdString() + ": the raster holds no cells");
  grid_ = std::move(grid);
  noData_ = std::move(state.DemNoData);
  rows_ = state.Rows;
  cols_ = state.Cols;
  minX_ = state.MinX;
  maxY_ = state.MaxY;
  // Edges and size give the cell size on each axis; a header without edges counts in cells.
  const double width = state.MaxX - state.MinX;
  const double height = state.MaxY - state.MinY;
  // A width of 1000 over 50 columns gives cells of 20. Where an axis has no positive extent, the
  // cell size is 1.
  cellWidth_ = width > 0.0 ? width / cols_ : 1.0;
  cellHeight_ = height > 0.0 ? height / rows_ : 1.0;
  if (!(width > 0.0) || !(height > 0.0)) maxY_ = rows_;
  file_ = info.absoluteFilePath();
  coordinateSystem_ = state.CoordinateSystem;
  // The shading belongs to the old raster's cells and its indices would not match the new ones.
  // RenderView draws plain colours until SetHillshade(true) fills it again.
  shade_.clear();
  quantity_ = GuessQuantity(file);
  // A range set by hand was meant for the old values, so it is dropped; stretch and palette carry
  // over.
  userRange_.reset();
  // Must come before Rescale, which hands range_ to ScaleFor.
  range_ = DataRange(grid_, rows_, cols_, noData_);
  Rescale();
}

// Leaves palette, stretch and the hillshade switch as the user set them, for the next raster.
void RasterDisplay::Close() {
  grid_.Release();
  noData_.clear();
  rows_ = cols_ = 0;
  file_.clear();
  coordinateSystem_.clear();
  userRange_.reset();
  range_ = ValueRange();
  scale_ = ColourScale();
}

// Needs no Rescale: the scale yields positions, and the palette is looked up only when drawing.
void RasterDisplay::SetPaletteNumber(int number) { palette_ = (number >= 1 && number <= kPaletteCount) ? number : 1; }

void RasterDisplay::SetStretch(Stretch stretch) {
  if (stretch == stretch_) return;
  stretch_ = stretch;
  Rescale();
}

// Has to follow every change of grid, range, stretch or hand-set range, since drawing uses scale_
// alone.
void RasterDisplay::Rescale() {
  if (grid_.empty() || !range_.any) {
    scale_ = ColourScale();
    return;
  }
  scale_ = ScaleFor(grid_, rows_, cols_, noData_, range_, stretch_, userRange_);
}

void RasterDisplay::SetHillshade(bool on) {
  hillshade_ = on;
  // Shading already worked out is kept when the switch goes off, so turning it on again costs
  // nothing.
  if (!on || !shade_.empty() || grid_.empty()) return;
  std::vector<float> z(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_));
  for (int r = 1; r <= rows_; ++r) {
    for (int c = 1; c <= cols_; ++c) {
      // Row 2, column 3 of a raster 10 columns wide is index 1 * 10 + 2 = 12.
      const std::size_t i = static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols_) +
                            static_cast<std::size_t>(c - 1);
      const bool data = std::isfinite(grid_[r][c]) && (noData_.empty() || noData_[i] == 0);
      // NaN marks the gaps for Hillshade, so that a nodata number is not taken for a height.
      z[i] = data ? grid_[r][c] : std::numeric_limits<float>::quiet_NaN();
    }
  }
  const std::vector<float> lit = Hillshade(z, cols_, rows_, cellWidth_, cellHeight_);
  shade_.resize(lit.size());
  for (std::size_t i = 0; i < lit.size(); ++i) shade_[i] = static_cast<std::uint8_t>(std::lround(lit[i] * 255.0f));
}

void RasterDisplay::SetRange(std::optional<ColourRange> range) {
  userRange_ = range;
  Rescale();
}

FigureRaster RasterDisplay::figureRaster() const {
  FigureRaster raster;
  // Only a pointer to the grid is handed out, so the figure must be drawn before this display is
  // closed, destroyed or given another raster.
  raster.grid = &grid_;
  raster.rows = rows_;
  raster.cols = cols_;
  raster.noData = noData_;
  raster.minX = minX_;
  raster.maxY = maxY_;
  raster.cellWidth = cellWidth_;
  raster.cellHeight = cellHeight_;
  raster.coordinateSystem = coordinateSystem_;
  return raster;
}

std::vector<std::int64_t> RasterDisplay::Histogram(int bins) const {
  std::vector<std::int64_t> counts(static_cast<std::size_t>(std::max(1, bins)), 0);
  if (grid_.empty() || !range_.any) return counts;
  const double span = range_.max - range_.min;
  const double last = static_cast<double>(counts.size() - 1);
  for (int r = 1; r <= rows_; ++r) {
    for (int c = 1; c <= cols_; ++c) {
      const float v = grid_[r][c];
      const std::size_t index = static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols_) +
                                static_cast<std::size_t>(c - 1);
      if (!std::isfinite(v) || (!noData_.empty() && noData_[index] != 0)) continue;
      // With 64 bins over 0 to 128, the value 64 falls in bin 32. The maximum comes out at 64, one
      // past the end, and the clamp puts it in bin 63. If all values are equal, the span is zero
      // and they go to bin 0.
      const double at = span > 0.0 ? (v - range_.min) / span * (last + 1) : 0.0;
      ++counts[static_cast<std::size_t>(std::clamp(std::floor(at), 0.0, last))];
    }
  }
  return counts;
}

std::optional<float> RasterDisplay::ValueAt(int column, int row) const {
  if (grid_.empty() || column < 1 || row < 1 || column > cols_ || row > rows_) return std::nullopt;
  const float v = grid_[row][column];
  const std::size_t index = static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(cols_) +
                            static_cast<std::size_t>(column - 1);
  // The same test for data as in Histogram, SetHillshade and RenderView; they must agree, or a
  // cell would be drawn but report no value.
  if (!std::isfinite(v) || (!noData_.empty() && noData_[index] != 0)) return std::nullopt;
  return v;
}

// Rows run down from the top edge while y grows upwards, hence the subtraction. With minX_ = 100
// and cells 20 wide, column 1 has its centre at 110. The cell is not checked against the raster's
// size.
QPointF RasterDisplay::CellCentre(int column, int row) const {
  return {minX_ + (column - 0.5) * cellWidth_, maxY_ - (row - 0.5) * cellHeight_};
}

QImage RasterDisplay::RenderView(QSize size, QPointF origin, double scale) const {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (grid_.empty() || scale <= 0.0 || size.isEmpty()) return image;
  const QVector<QRgb>& colours = PaletteColours(palette_);
  const double last = static_cast<double>(colours.size() - 1);
  // The cell under the centre of each pixel column, 0 where there is none.
  std::vector<int> columnOf(static_cast<std::size_t>(size.width()), 0);
  // Worked out once, as the columns are the same for each pixel row. With the origin at 10 and 4
  // pixels a cell, pixel 18 gives floor(8.5 / 4) = 2, so column 3. Cells count from 1, which
  // leaves 0 free to mean none.
  for (int x = 0; x < size.width(); ++x) {
    const double c = std::floor((x + 0.5 - origin.x()) / scale);
    if (c >= 0 && c < cols_) columnOf[static_cast<std::size_t>(x)] = static_cast<int>(c) + 1;
  }
  for (int y = 0; y < size.height(); ++y) {
    const double r0 = std::floor((y + 0.5 - origin.y()) / scale);
    if (r0 < 0 || r0 >= rows_) continue;
    const int r = static_cast<int>(r0) + 1;
    const float* row = grid_[r];
    const std::size_t rowStart = static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols_);
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      const int c = columnOf[static_cast<std::size_t>(x)];
      if (c == 0) continue;
      const float v = row[c];
      if (!std::isfinite(v) || (!noData_.empty() && noData_[rowStart + static_cast<std::size_t>(c - 1)] != 0))
        continue;
      const double position = scale_.Position(v);
      // Positions beyond the colour range take the end colours, which also keeps the index inside
      // the palette. Between them it is rounded: with 256 colours, 0.5 gives 127.5 + 0.5 = 128.
      const auto entry = position <= 0.0   ? 0
                         : position >= 1.0 ? static_cast<qsizetype>(last)
                                           : static_cast<qsizetype>(position * last + 0.5);
      QRgb colour = colours[entry];
      if (hillshade_ && !shade_.empty()) {
        // As in figures: half the colour's light comes from the relief.
        const int f = 128 + shade_[rowStart + static_cast<std::size_t>(c - 1)] / 2;
        colour = qRgb(qRed(colour) * f / 255, qGreen(colour) * f / 255, qBlue(colour) * f / 255);
      }
      // Palette colours and qRgb results are opaque, so they are already valid premultiplied
      // pixels.
      out[x] = colour;
    }
  }
  return image;
}

}  // namespace hilvan::gui
