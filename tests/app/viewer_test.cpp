// The raster viewer: every raster Hilvan reads, square cells fitted to the window, zoom, pan,
// read-out, stretches, palette, legend and export, driven offscreen.
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <clocale>
#include <numeric>

#include "raster/readers.h"
#include "scripted_dialogs.h"
#include "test_support.h"
#include "viewer/display_window.h"
#include "viewer/map_view.h"
#include "viewer/palettes.h"

using namespace hilvan;
using namespace hilvan::gui;
using namespace hilvan::gui::test;

namespace {

QLabel* Readout(DisplayWindow& w) { return w.findChild<QLabel*>("Panel1"); }

// A raster whose cell (r, c) holds r * 1000 + c + 0.25: every read-out tells its cell.
double CellValue(int r, int c) { return r * 1000.0 + c + 0.25; }

QString ExampleDir() { return QStringLiteral(HILVAN_SOURCE_DIR "/examples"); }

void Hover(MapView* view, QPointF at) {
  QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(view, &move);
}

// The colour the view shows at a point.
QRgb Shown(MapView* view, QPoint at) { return view->grab().toImage().pixel(at); }

}  // namespace

class ViewerTest : public QObject {
  Q_OBJECT

 private slots:
  void readoutText_data();
  void readoutText();
  void palettes();
  void nothingHappensBeforeARasterIsOpen();
  void opensEveryRasterHilvanReads_data();
  void opensEveryRasterHilvanReads();
  void fitsWithSquareCellsZoomsAndPans();
  void readoutNamesCellMapPointAndNoData();
  void paletteAndStretchApplyAtOnce();
  void exportsTheViewAndTakesDrops();
};

void ViewerTest::readoutText_data() {
  QTest::addColumn<int>("column");
  QTest::addColumn<int>("row");
  QTest::addColumn<float>("value");
  QTest::addColumn<QString>("text");
  QTest::newRow("example") << 12 << 7 << 153.456f << "X: 12;  Y: 7; Value:153.46";
  QTest::newRow("negative") << 1 << 300 << -2.5f << "X: 1;  Y: 300; Value:-2.50";
  QTest::newRow("large") << 4000 << 1 << 1234567.0f << "X: 4000;  Y: 1; Value:1234567.00";
}

void ViewerTest::readoutText() {
  QFETCH(int, column);
  QFETCH(int, row);
  QFETCH(float, value);
  // A locale with a decimal comma must not change the read-out.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  const QString text = ReadoutText(column, row, value);
  std::setlocale(LC_NUMERIC, before.c_str());
  QTEST(text, "text");
}

void ViewerTest::palettes() {
  QCOMPARE(gui::PaletteNames(), (QStringList{"Grey 256", "Grey 16", "Alt 256", "Composit", "Idrisi 256", "Idrisi 16",
                                             "IBM 16", "Viridis", "Cividis", "Terrain"}));
  const int sizes[] = {256, 16, 256, 256, 256, 16, 16, 256, 256, 256};
  for (int n = 1; n <= gui::kPaletteCount; ++n) {
    const auto& colours = gui::PaletteColours(n);
    QCOMPARE(colours.size(), sizes[n - 1]);
    // Every entry of the classic palettes is its own colour; the smooth ramps after them may repeat
    // a colour where they change slowly.
    if (n <= 7) QCOMPARE(QSet<QRgb>(colours.begin(), colours.end()).size(), colours.size());
  }
  QCOMPARE(gui::PaletteColours(1).first(), qRgb(0, 0, 0));
  QCOMPARE(gui::PaletteColours(1).last(), qRgb(255, 255, 255));
  QCOMPARE(gui::PaletteColours(7).at(14), qRgb(255, 255, 85));  // yellow of the PC text screen
  // Viridis runs from dark violet to yellow, cividis from dark blue to yellow, each as the published
  // scales do within a few levels; both grow lighter all the way.
  auto near = [](QRgb a, QRgb b) {
    return qAbs(qRed(a) - qRed(b)) <= 4 && qAbs(qGreen(a) - qGreen(b)) <= 4 && qAbs(qBlue(a) - qBlue(b)) <= 4;
  };
  QVERIFY(near(gui::PaletteColours(8).first(), qRgb(0x44, 0x01, 0x54)));
  QVERIFY(near(gui::PaletteColours(8).at(128), qRgb(0x21, 0x91, 0x8C)));
  QVERIFY(near(gui::PaletteColours(8).last(), qRgb(0xFD, 0xE7, 0x25)));
  QVERIFY(near(gui::PaletteColours(9).first(), qRgb(0x00, 0x22, 0x4E)));
  QVERIFY(near(gui::PaletteColours(9).last(), qRgb(0xFE, 0xE8, 0x38)));
  for (int n : {8, 9}) {
    const auto& colours = gui::PaletteColours(n);
    for (qsizetype i = 16; i < colours.size(); i += 16) QVERIFY(qGray(colours.at(i)) > qGray(colours.at(i - 16)));
  }
}

void ViewerTest::nothingHappensBeforeARasterIsOpen() {
  ScriptedDialogs dialogs;
  DisplayWindow w(nullptr, dialogs);
  w.show();
  QCOMPARE(w.windowTitle(), QStringLiteral("Display"));
  QCOMPARE(w.findChild<QComboBox*>("ComboBox1")->currentText(), QStringLiteral("Grey 256"));
  QTest::mouseClick(w.findChild<QPushButton*>("Button2"), Qt::LeftButton);
  Hover(w.mapView(), QPointF(5, 5));
  QCOMPARE(Readout(w)->text(), QStringLiteral("Image not Opened"));
  QVERIFY(!w.findChild<QPushButton*>("ExportButton")->isEnabled());
  // Cancelling the file dialog changes nothing.
  dialogs.openAnswers << "";
  QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  QCOMPARE(dialogs.openCalls.at(0).title, QStringLiteral("Open DEM"));
  QVERIFY(w.display().IsEmpty());
  QVERIFY(dialogs.errors.isEmpty());
}

void ViewerTest::opensEveryRasterHilvanReads_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<int>("columns");
  QTest::addColumn<QString>("error");  // empty: shown
  QTest::newRow("Idrisi16") << "grid.img" << 6 << "";
  QTest::newRow("Idrisi32") << "grid.rst" << 6 << "";
  QTest::newRow("Surfer") << "grid.grd" << 6 << "";
  QTest::newRow("GeoTIFF example DEM") << ExampleDir() + "/dem.tif" << -1 << "";
  QTest::newRow("integer parcel map") << ExampleDir() + "/parcels.rst" << -1 << "";
  QTest::newRow("a text file") << ExampleDir() + "/README.md" << 0
                               << "Hilvan cannot show README.md: not a raster it reads";
  QTest::newRow("no such file") << "gone.rst" << 0 << "File not found: ";
}

void ViewerTest::opensEveryRasterHilvanReads() {
  QFETCH(QString, file);
  QFETCH(int, columns);
  QFETCH(QString, error);
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi16, box.path("grid.img"), 4, 6, CellValue);
  WriteRaster(RasterFormat::Idrisi32, box.path("grid.rst"), 4, 6, CellValue);
  WriteRaster(RasterFormat::Surfer, box.path("grid.grd"), 4, 6, CellValue);
  ScriptedDialogs dialogs;
  dialogs.openAnswers << (QFileInfo(file).isAbsolute() ? file : box.path(file));
  DisplayWindow w(nullptr, dialogs);
  w.show();
  QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  // The open dialog offers every kind it can show.
  QVERIFY(dialogs.openCalls.at(0).filters.join(' ').contains("GeoTIFF"));
  if (error.isEmpty()) {
    QCOMPARE(dialogs.errors, QStringList());
    QVERIFY(!w.display().IsEmpty());
    if (columns > 0) QCOMPARE(w.display().Columns(), columns);
    QVERIFY(w.display().range().any);
  } else {
    QCOMPARE(dialogs.errors.size(), 1);
    QVERIFY2(dialogs.errors.at(0).startsWith("Hilvan|" + error), qPrintable(dialogs.errors.at(0)));
    QVERIFY(w.display().IsEmpty());
  }
  // Nothing is ever written beside the file shown.
  QCOMPARE(QDir(box.path(".")).entryList(QDir::Files).size(), 5);
}

void ViewerTest::fitsWithSquareCellsZoomsAndPans() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi32, box.path("wide.rst"), 120, 160, CellValue);
  ScriptedDialogs dialogs;
  DisplayWindow w(nullptr, dialogs);
  w.resize(900, 700);
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QVERIFY(w.OpenChosen(box.path("wide.rst")));
  MapView* view = w.mapView();
  // Fitted: square cells, one side filling the canvas, centred.
  QRectF shown = view->rasterRect();
  QCOMPARE(shown.width() / 160.0, shown.height() / 120.0);
  QVERIFY(qFuzzyCompare(shown.width(), double(view->width())) || qFuzzyCompare(shown.height(), double(view->height())));
  QVERIFY(shown.left() >= -0.001 && shown.top() >= -0.001);
  QVERIFY(view->rect().toRectF().adjusted(-0.01, -0.01, 0.01, 0.01).contains(shown));

  // The wheel zooms about the pointer: the cell under it stays under it.
  const QPointF pointer(view->width() * 0.3, view->height() * 0.6);
  const QPoint cellBefore = view->cellAt(pointer);
  const double scaleBefore = view->scale();
  QWheelEvent wheel(pointer, view->mapToGlobal(pointer), QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(view, &wheel);
  QVERIFY(view->scale() > scaleBefore * 1.5);
  QCOMPARE(view->cellAt(pointer), cellBefore);
  // Keys and buttons zoom as well; 1:1 is one pixel a cell, Fit goes back.
  QTest::keyClick(&w, Qt::Key_Minus);
  QVERIFY(view->scale() < scaleBefore * 1.5);
  QTest::mouseClick(w.findChild<QToolButton*>("ActualSizeButton"), Qt::LeftButton);
  QCOMPARE(view->scale(), 1.0);
  QTest::mouseClick(w.findChild<QToolButton*>("FitButton"), Qt::LeftButton);
  QCOMPARE(view->rasterRect(), shown);

  // Dragging pans by the distance dragged.
  const QPointF from(200, 200);
  const QPointF origin = view->origin();
  QMouseEvent press(QEvent::MouseButtonPress, from, view->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(view, &press);
  QMouseEvent drag(QEvent::MouseMove, from + QPointF(-50, 30), view->mapToGlobal(from + QPointF(-50, 30)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &drag);
  QMouseEvent release(QEvent::MouseButtonRelease, from + QPointF(-50, 30), view->mapToGlobal(from + QPointF(-50, 30)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(view, &release);
  QCOMPARE(view->origin(), origin + QPointF(-50, 30));
}

void ViewerTest::readoutNamesCellMapPointAndNoData() {
  QVERIFY2(HaveGolden(), "reference data not found");
  // An LS result: its cells outside the parcels hold 0; the GeoTIFF example has real nodata.
  ScriptedDialogs dialogs;
  DisplayWindow w(nullptr, dialogs);
  w.resize(800, 600);
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QVERIFY(w.OpenChosen(GoldenExpected("ls-ws-fd-p50.rst")));
  MapView* view = w.mapView();
  const QRectF shown = view->rasterRect();
  const double cell = view->scale();
  // The centre of cell (column 7, row 5).
  Hover(view, shown.topLeft() + QPointF(6.5 * cell, 4.5 * cell));
  const QPointF centre = w.display().CellCentre(7, 5);
  QCOMPARE(Readout(w)->text(), CellReadout(7, 5, w.display().ValueAt(7, 5), centre));
  QVERIFY2(Readout(w)->text().startsWith(ReadoutText(7, 5, *w.display().ValueAt(7, 5)) + ";  Map: "),
           qPrintable(Readout(w)->text()));
  QCOMPARE(CellReadout(2, 3, std::nullopt, QPointF(1500.5, -20)),
           QStringLiteral("X: 2;  Y: 3; Value:no data;  Map: 1500.50, -20.00"));
  // Map coordinates from the header: the first cell's centre lies half a cell inside the edges.
  ProjectState s;
  Rraster g;
  LoadDemFile(GoldenExpected("ls-ws-fd-p50.rst").toStdString(), s, g);
  QCOMPARE(w.display().CellCentre(1, 1), QPointF(s.MinX + s.Resolution / 2, s.MaxY - s.Resolution / 2));
  // Off the raster the read-out keeps its text.
  const QString before = Readout(w)->text();
  Hover(view, shown.bottomRight() + QPointF(5, 5));
  QCOMPARE(Readout(w)->text(), before);
  // Another raster: the read-out no longer tells a cell of the one before, the title names the file.
  QVERIFY(w.OpenChosen(GoldenInput("dem.rst")));
  QCOMPARE(Readout(w)->text(), QStringLiteral("Point at a cell to read its value"));
  QCOMPARE(w.windowTitle(), QStringLiteral("Display - dem.rst"));
  // A DEM opens in the terrain palette over its relief; the relief can be switched off.
  QCOMPARE(w.display().PaletteNumber(), kTerrain);
  auto* relief = w.findChild<QCheckBox*>("HillshadeBox");
  QVERIFY(relief->isChecked());
  const QPoint inside = w.mapView()->rasterRect().center().toPoint();
  const QRgb shaded = Shown(w.mapView(), inside);
  relief->setChecked(false);
  QVERIFY(!w.display().hillshade());
  QVERIFY(Shown(w.mapView(), inside) != shaded);
}

void ViewerTest::paletteAndStretchApplyAtOnce() {
  Sandbox box;
  // An LS-like map: most cells between 0 and 1, one far out.
  WriteRaster(RasterFormat::Idrisi32, box.path("tail.rst"), 20, 20,
              [](int r, int c) { return (r == 1 && c == 1) ? 1000.0 : (r * 20 + c) / 420.0; });
  ScriptedDialogs dialogs;
  DisplayWindow w(nullptr, dialogs);
  w.resize(700, 600);
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QVERIFY(w.OpenChosen(box.path("tail.rst")));
  MapView* view = w.mapView();
  const QRectF shown = view->rasterRect();
  const double cell = view->scale();
  const QPoint middle = (shown.topLeft() + QPointF(10.5 * cell, 10.5 * cell)).toPoint();
  const QPoint low = (shown.topLeft() + QPointF(1.5 * cell, 2.5 * cell)).toPoint();
  // Min-max: the long tail squeezes every ordinary cell into the darkest greys.
  QVERIFY(qGray(Shown(view, middle)) <= 1);
  auto* legend = w.findChild<LegendBar*>("Legend");
  QCOMPARE(legend->texts().at(0), QStringLiteral("1000"));
  // Logarithmic: the pattern shows; no Redraw needed.
  w.findChild<QComboBox*>("StretchBox")->setCurrentIndex(2);
  QVERIFY(qGray(Shown(view, middle)) > 10);
  QVERIFY(qGray(Shown(view, middle)) > qGray(Shown(view, low)));
  QVERIFY(!legend->texts().at(1).isEmpty());  // the middle value of a log scale
  // Percent 2-98: the outlier no longer sets the top of the legend.
  w.findChild<QComboBox*>("StretchBox")->setCurrentIndex(1);
  QVERIFY2(legend->texts().at(0).startsWith(">="), qPrintable(legend->texts().at(0)));
  QVERIFY2(legend->texts().at(3).endsWith(" .. 1000"), qPrintable(legend->texts().at(3)));
  // A colour range by hand: the legend shows it, the histogram counts every data cell.
  auto* lowEdit = w.findChild<QLineEdit*>("RangeMin");
  auto* high = w.findChild<QLineEdit*>("RangeMax");
  QVERIFY(!lowEdit->placeholderText().isEmpty());
  lowEdit->setText("0.25");
  high->setText("0.75");
  emit high->editingFinished();
  QVERIFY2(legend->texts().at(0).startsWith(">=0.75"), qPrintable(legend->texts().at(0)));
  QVERIFY2(legend->texts().at(2).startsWith("<=0.25"), qPrintable(legend->texts().at(2)));
  QCOMPARE(w.display().userRange()->high, 0.75);
  const auto counts = w.display().Histogram(HistogramBar::kBins);
  QCOMPARE(std::accumulate(counts.begin(), counts.end(), std::int64_t{0}), std::int64_t{400});
  QCOMPARE(counts.back(), std::int64_t{1});  // the outlier alone at the top
  // One bound alone, or "Auto", goes back to the stretch's range.
  high->clear();
  emit high->editingFinished();
  QVERIFY(!w.display().userRange());
  QCOMPARE(lowEdit->text(), QString());
  // A palette choice shows at once.
  const QRgb grey = Shown(view, middle);
  w.findChild<QComboBox*>("ComboBox1")->setCurrentIndex(4);
  QVERIFY(Shown(view, middle) != grey);
  QCOMPARE(w.display().PaletteNumber(), 5);
}

void ViewerTest::exportsTheViewAndTakesDrops() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi16, box.path("a.img"), 10, 10, CellValue);
  WriteRaster(RasterFormat::Surfer, box.path("b.grd"), 8, 12, CellValue);
  ScriptedDialogs dialogs;
  DisplayWindow w(nullptr, dialogs);
  w.resize(700, 500);
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QVERIFY(w.OpenChosen(box.path("a.img")));
  // A PNG figure 100 mm wide at 100 dpi, the name typed bare.
  Dialogs::FigureChoice choice;
  choice.title = "A map";
  choice.widthMm = 100;
  choice.dpi = 100;
  dialogs.figureAnswers << choice;
  dialogs.saveAnswers << SaveAnswer{box.path("picture"), 1};
  QTest::mouseClick(w.findChild<QPushButton*>("ExportButton"), Qt::LeftButton);
  QCOMPARE(dialogs.errors, QStringList());
  QCOMPARE(dialogs.figureCalls.at(0).title, QStringLiteral("a.img"));  // the file name by default
  QVERIFY(!dialogs.figureCalls.at(0).hillshadeOffered);
  QCOMPARE(dialogs.saveCalls.at(0).fileName, QStringLiteral("a.png"));
  QCOMPARE(dialogs.saveCalls.at(0).filters,
           (QStringList{"PNG picture *.png (*.png)", "SVG drawing *.svg (*.svg)", "PDF document *.pdf (*.pdf)"}));
  QImage saved(box.path("picture.png"));
  QVERIFY(!saved.isNull());
  QCOMPARE(saved.width(), 394);
  QVERIFY(saved.hasAlphaChannel());

  // PDF: a name of another figure format is refused and asked again; the next export suggests PDF.
  dialogs.figureAnswers << choice << choice;
  dialogs.saveAnswers << SaveAnswer{box.path("x.svg"), 3} << SaveAnswer{box.path("picture"), 3}
                      << SaveAnswer{};
  QTest::mouseClick(w.findChild<QPushButton*>("ExportButton"), Qt::LeftButton);
  QCOMPARE(dialogs.errors.size(), 1);
  QVERIFY2(dialogs.errors.at(0).contains("x.svg is a SVG drawing *.svg name, but the chosen type is PDF document *.pdf"),
           qPrintable(dialogs.errors.at(0)));
  QVERIFY(QFile::exists(box.path("picture.pdf")));
  QVERIFY(!QFile::exists(box.path("x.svg")));
  QVERIFY(ReadAll(box.path("picture.pdf")).startsWith("%PDF-"));
  QTest::mouseClick(w.findChild<QPushButton*>("ExportButton"), Qt::LeftButton);
  QCOMPARE(dialogs.saveCalls.last().fileName, QStringLiteral("a.pdf"));
  QCOMPARE(dialogs.saveCalls.last().filterIndex, 3);

  // A raster dropped on the window replaces the one shown.
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(box.path("b.grd"))});
  QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &drop);
  QCOMPARE(w.display().Columns(), 12);
  QCOMPARE(w.display().fileName(), box.path("b.grd"));
}

QTEST_MAIN(ViewerTest)
#include "viewer_test.moc"
