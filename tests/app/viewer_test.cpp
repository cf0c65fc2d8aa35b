// The raster viewer: palettes, drawing, the read-out under the mouse, the temporary copy.
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <clocale>

#include "scripted_dialogs.h"
#include "test_support.h"
#include "viewer/display_window.h"
#include "viewer/palettes.h"

using namespace hilvan;
using namespace hilvan::gui;
using namespace hilvan::gui::test;

namespace {

QLabel* Readout(DisplayWindow& w) { return w.findChild<QLabel*>("Panel1"); }
QWidget* Image(DisplayWindow& w) { return w.findChild<QWidget*>("Image1"); }

// A raster whose cell (r, c) holds r * 1000 + c + 0.25: every read-out tells its cell.
double CellValue(int r, int c) { return r * 1000.0 + c + 0.25; }

}  // namespace

class ViewerTest : public QObject {
  Q_OBJECT

 private slots:
  void readoutText_data();
  void readoutText();
  void palettes();
  void nothingHappensBeforeAnImageIsOpen();
  void readoutMapsThroughTheStretch_data();
  void readoutMapsThroughTheStretch();
  void idrisi32GoesThroughAPrivateTemporaryCopy();
  void redrawUsesTheChosenPalette();
  void refusedAndUnsuitableFilesLeaveThePicture();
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
  QCOMPARE(PaletteNames(), (QStringList{"Grey 256", "Grey 16", "Alt 256", "Composit", "Idrisi 256", "Idrisi 16",
                                        "IBM 16"}));
  const int sizes[] = {256, 16, 256, 256, 256, 16, 16};
  for (int n = 1; n <= kPaletteCount; ++n) {
    const auto& colours = PaletteColours(n);
    QCOMPARE(colours.size(), sizes[n - 1]);
    QCOMPARE(QSet<QRgb>(colours.begin(), colours.end()).size(), colours.size());  // every entry its own colour
  }
  QCOMPARE(PaletteColours(1).first(), qRgb(0, 0, 0));
  QCOMPARE(PaletteColours(1).last(), qRgb(255, 255, 255));
  QCOMPARE(PaletteColours(7).at(14), qRgb(255, 255, 85));  // yellow of the PC text screen
}

void ViewerTest::nothingHappensBeforeAnImageIsOpen() {
  ScriptedDialogs dialogs;
  DisplayWindow w(nullptr, dialogs);
  w.show();
  QCOMPARE(w.windowTitle(), QStringLiteral("Display"));
  QCOMPARE(w.findChild<QComboBox*>("ComboBox1")->currentText(), QStringLiteral("Grey 256"));
  QTest::mouseClick(w.findChild<QPushButton*>("Button2"), Qt::LeftButton);
  QTest::mouseMove(Image(w), QPoint(0, 0));
  QCOMPARE(Readout(w)->text(), QStringLiteral("Image not Opened"));
  QCOMPARE(Image(w)->size(), QSize(0, 0));
  // Cancelling the file dialog changes nothing.
  dialogs.openAnswers << "";
  QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  QCOMPARE(dialogs.openCalls.at(0).title, QStringLiteral("Open DEM"));
  QVERIFY(w.display().IsEmpty());
  QCOMPARE(Readout(w)->text(), QStringLiteral("Image not Opened"));
}

void ViewerTest::readoutMapsThroughTheStretch_data() {
  QTest::addColumn<int>("columns");
  QTest::addColumn<int>("rows");
  QTest::addColumn<QSize>("pictureSize");
  QTest::addColumn<QPoint>("scroll");
  QTest::addColumn<QPoint>("pointer");
  QTest::addColumn<QString>("readout");
  QTest::newRow("small picture stretched to the box")
      << 150 << 75 << QSize(300, 300) << QPoint(0, 0) << QPoint(150, 150) << "X: 76;  Y: 38; Value:38076.25";
  QTest::newRow("large picture keeps its size")
      << 400 << 200 << QSize(400, 200) << QPoint(0, 0) << QPoint(10, 20) << "X: 11;  Y: 21; Value:21011.25";
  QTest::newRow("large picture scrolled")
      << 400 << 200 << QSize(400, 200) << QPoint(100, 0) << QPoint(350, 150) << "X: 351;  Y: 151; Value:151351.25";
  QTest::newRow("one side as wide as the box: no stretch")
      << 300 << 20 << QSize(300, 20) << QPoint(0, 0) << QPoint(299, 19) << "X: 300;  Y: 20; Value:20300.25";
}

void ViewerTest::readoutMapsThroughTheStretch() {
  QFETCH(int, columns);
  QFETCH(int, rows);
  QFETCH(QSize, pictureSize);
  QFETCH(QPoint, scroll);
  QFETCH(QPoint, pointer);
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi16, box.path("grid.img"), rows, columns, CellValue);
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("grid.img");
  DisplayWindow w(nullptr, dialogs);
  w.show();
  QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  QVERIFY(dialogs.errors.isEmpty());
  QCOMPARE(w.display().ImageColumns(), columns);
  QCOMPARE(Image(w)->size(), pictureSize);
  QCOMPARE(Image(w)->findChild<QWidget*>(), nullptr);
  auto* area = w.findChild<QScrollArea*>("ScrollBox1");
  area->horizontalScrollBar()->setValue(scroll.x());
  QCOMPARE(area->horizontalScrollBar()->value(), scroll.x());
  QTest::mouseMove(Image(w), pointer);
  QTEST(Readout(w)->text(), "readout");
  QVERIFY(w.temporaryFolder().isEmpty());  // an Idrisi16 file is shown as it is
}

void ViewerTest::idrisi32GoesThroughAPrivateTemporaryCopy() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi32, box.path("grid.rst"), 10, 20, CellValue);
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("grid.rst");
  auto* w = new DisplayWindow(nullptr, dialogs);
  w->show();
  QTest::mouseClick(w->findChild<QPushButton*>("Button1"), Qt::LeftButton);
  QVERIFY(dialogs.errors.isEmpty());
  QCOMPARE(w->display().ImageRows(), 10);
  const QString temporary = w->temporaryFolder();
  QVERIFY(QFile::exists(temporary + "/temp.img"));
  QVERIFY(!QFile::exists(box.path("temp.img")));  // never in the user's folder
  QVERIFY(!QFile::exists(box.path("temp.DOC")));
  QTest::mouseMove(Image(*w), QPoint(299, 0));
  QCOMPARE(Readout(*w)->text(), QStringLiteral("X: 20;  Y: 1; Value:1020.25"));
  w->close();  // deletes itself and its temporary folder
  QTRY_VERIFY(!QDir(temporary).exists());
}

void ViewerTest::redrawUsesTheChosenPalette() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi16, box.path("ramp.img"), 2, 2, [](int r, int c) { return (r - 1) * 2 + c; });
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("ramp.img");
  DisplayWindow w(nullptr, dialogs);
  w.show();
  QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  QImage grey = w.display().Render();
  QCOMPARE(grey.pixel(0, 0), qRgb(0, 0, 0));        // the minimum
  QCOMPARE(grey.pixel(1, 1), qRgb(255, 255, 255));  // the maximum
  w.findChild<QComboBox*>("ComboBox1")->setCurrentText("Idrisi 16");
  QCOMPARE(w.display().PaletteNumber(), 1);  // takes effect on "Redraw"
  QTest::mouseClick(w.findChild<QPushButton*>("Button2"), Qt::LeftButton);
  QCOMPARE(w.display().PaletteNumber(), 6);
  const QImage coloured = w.display().Render();
  QCOMPARE(coloured.pixel(1, 1), PaletteColours(6).last());
  QCOMPARE(coloured.pixel(1, 0), PaletteColours(6).at(5));  // 2 of 1..4: a third of 15 steps up
  // Drawing at 200 percent gives every cell 2 x 2 pixels.
  QImage zoomed(4, 4, QImage::Format_RGB32);
  zoomed.fill(Qt::red);
  {
    QPainter painter(&zoomed);
    w.display().DrawImage(painter, 0, 0, 200.0);
  }
  QCOMPARE(zoomed.pixel(3, 3), PaletteColours(6).last());
  QCOMPARE(zoomed.pixel(2, 1), PaletteColours(6).at(5));
  QCOMPARE(zoomed.pixel(1, 1), PaletteColours(6).first());
}

void ViewerTest::refusedAndUnsuitableFilesLeaveThePicture() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi16, box.path("shown.img"), 5, 5, CellValue);
  WriteRaster(RasterFormat::Surfer, box.path("surface.grd"), 5, 5, CellValue);
  // A Surfer grid beside an Idrisi32 pair of the same name: the reader takes the pair, the viewer
  // still refuses the Surfer name.
  WriteRaster(RasterFormat::Idrisi32, box.path("surface.rst"), 5, 5, CellValue);
  QVERIFY(QFile::copy(GoldenInput("parcels.rst"), box.path("parcels.rst")));
  QVERIFY(QFile::copy(GoldenInput("parcels.rdc"), box.path("parcels.rdc")));
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("shown.img") << box.path("surface.grd");
  DisplayWindow w(nullptr, dialogs);
  w.show();
  auto* open = w.findChild<QPushButton*>("Button1");
  QTest::mouseClick(open, Qt::LeftButton);
  QCOMPARE(w.display().ImageRows(), 5);
  QTest::mouseClick(open, Qt::LeftButton);
  QCOMPARE(dialogs.messages, QStringList{"Display requires Idrisi format"});
  QCOMPARE(w.display().ImageRows(), 5);
  dialogs.openAnswers << box.path("parcels.rst");
  QTest::mouseClick(open, Qt::LeftButton);
  QCOMPARE(dialogs.messages.last(), QStringLiteral("Data type must be real !!\nPlease Re-enter data"));
  QCOMPARE(w.display().ImageRows(), 5);
}

QTEST_MAIN(ViewerTest)
#include "viewer_test.moc"
