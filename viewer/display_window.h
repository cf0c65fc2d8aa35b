#pragma once
// The raster viewer window: opens any raster Hilvan reads, shows it with square cells at any
// zoom with a palette, a stretch and a legend, reads out the cell under the pointer and exports
// figures for papers and talks.
#include <QWidget>

#include "viewer/raster_display.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace hilvan::gui {

class Dialogs;
class HistogramBar;
class LegendBar;
class MapView;

// "X: 12;  Y: 7; Value:153.46": two decimals, "." whatever the locale.
QString ReadoutText(int column, int row, float value);
// The read-out of a cell: ReadoutText, "no data" for a cell without a value, then the map
// coordinates of the cell's centre.
QString CellReadout(int column, int row, std::optional<float> value, QPointF centre);

class DisplayWindow : public QWidget {
  Q_OBJECT
 public:
  explicit DisplayWindow(QWidget* owner, Dialogs& dialogs);
  ~DisplayWindow() override;

  // "Open" without the file dialog: the same steps for a file already chosen. False (after an
  // error box) when the file cannot be shown; the raster shown before stays then.
  bool OpenChosen(const QString& path);
  void SelectPalette(int number);  // 1..kPaletteCount
  void SelectStretch(Stretch stretch);
  const RasterDisplay& display() const { return display_; }
  MapView* mapView() const { return view_; }
  // The map as shown on the screen with its legend.
  QImage viewPicture() const;

 public slots:
  void openFile();  // "Open"
  void redraw();    // "Redraw"
  // "Export figure": title, size and shading, then the file (PNG, SVG or PDF), drawn with the
  // palette, stretch and colour range shown.
  void exportFigure();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void showCell(QPoint cell);
  void applyLook();
  // The colour range typed by hand, or the stretch's when the fields are empty.
  void applyRange();
  // The stretch's bounds as the fields' placeholders.
  void showRange();

  Dialogs& dialogs_;
  RasterDisplay display_;
  MapView* view_;
  LegendBar* legend_;
  QWidget* mapArea_;
  QLabel* readout_;
  QLabel* fileLabel_;
  QComboBox* palette_;
  QComboBox* stretch_;
  QCheckBox* relief_;
  QLineEdit* rangeLow_;
  QLineEdit* rangeHigh_;
  HistogramBar* histogram_;
  QList<QWidget*> needRaster_;
  int figureEntry_ = 1;  // the file type last chosen for a figure
};

}  // namespace hilvan::gui
