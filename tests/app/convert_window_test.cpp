// The conversion window: each item reads with its reader and writes with its writer.
#include <QPushButton>
#include <QTest>

#include "app/convert_window.h"
#include "app/project.h"
#include "app/radio_group.h"
#include "raster/readers.h"
#include "scripted_dialogs.h"
#include "test_support.h"

using namespace hilvan;
using namespace hilvan::gui;
using namespace hilvan::gui::test;

namespace {
// Row and column both show in the value: row 3, column 4 gives 32.0 and row 2, column 4 gives
// 22.0, so on a 3 x 4 grid a shifted or transposed cell fails the comparison. The halves are exact
// in a float, which lets the read-back compare without tolerance.
double CellValue(int r, int c) { return r * 10.0 + c * 0.5; }
}  // namespace

// Each slot builds its own project, scripted dialogs and window, so no state passes between tests.
// Dialog answers are queued before the click, because the whole conversion runs inside it and the
// checks follow directly.
class ConvertWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void window();
  void conversions_data();
  void conversions();
  void cancelWritesNothing();
  void surferItemRefusesOtherFiles();
  void noConversionWhileARunComputes();
};

void ConvertWindowTest::window() {
  Project project;
  ScriptedDialogs dialogs;
  ConvertWindow w(nullptr, project, dialogs);
  QCOMPARE(w.windowTitle(), QStringLiteral("Hilvan Convert"));
  // Children are found by object name; a renamed widget gives a null pointer here.
  auto* group = w.findChild<RadioGroup*>("RGconvert");
  QCOMPARE(group->title(), QStringLiteral("Conversion type"));
  QCOMPARE(group->count(), 5);
  QCOMPARE(group->itemIndex(), 0);
  QCOMPARE(w.findChild<QPushButton*>("Button1")->text(), QStringLiteral("&Convert"));
  QVERIFY(w.findChild<QPushButton*>("BitBtn1"));
}

// Qt Test runs conversions() once per row. Item 0 has two rows because it takes either Idrisi
// format as input.
void ConvertWindowTest::conversions_data() {
  QTest::addColumn<int>("item");
  QTest::addColumn<QString>("input");
  QTest::addColumn<QString>("output");
  QTest::addColumn<QString>("filter");
  QTest::addColumn<bool>("confirm");
  // The raster must come first: it is the one read back, while the others are only checked to
  // exist.
  QTest::addColumn<QStringList>("written");
  QTest::newRow("Idrisi16 to Idrisi32") << 0 << "in.img" << "out.rst" << "Idrisi32 *.rst (*.rst)" << false
                                        << QStringList{"out.rst", "out.rdc"};
  QTest::newRow("Idrisi32 input to Idrisi32") << 0 << "in.rst" << "copy.rst" << "Idrisi32 *.rst (*.rst)" << false
                                              << QStringList{"copy.rst", "copy.rdc"};
  QTest::newRow("Idrisi32 to Idrisi16") << 1 << "in.rst" << "out.img" << "Idrisi16 *.img (*.img)" << true
                                        << QStringList{"out.img", "out.DOC"};
  QTest::newRow("Idrisi to Surfer") << 2 << "in.img" << "out.grd" << "Surfer ascii *.grd (*.grd)" << false
                                    << QStringList{"out.grd"};
  QTest::newRow("Surfer to Idrisi32") << 3 << "in.grd" << "back.rst" << "Idrisi32 *.rst (*.rst)" << false
                                      << QStringList{"back.rst", "back.rdc"};
  // Filter and extensions match those of a binary Idrisi32 output, so only the header text tells
  // this result apart.
  QTest::newRow("Idrisi binary to ascii") << 4 << "in.rst" << "text.rst" << "Idrisi32 *.rst (*.rst)" << false
                                          << QStringList{"text.rst", "text.rdc"};
}

void ConvertWindowTest::conversions() {
  QFETCH(int, item);
  QFETCH(QString, input);
  QFETCH(QString, output);
  QFETCH(QStringList, written);
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi16, box.path("in.img"), 3, 4, CellValue);
  WriteRaster(RasterFormat::Idrisi32, box.path("in.rst"), 3, 4, CellValue);
  WriteRaster(RasterFormat::Surfer, box.path("in.grd"), 3, 4, CellValue);
  Project project;
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path(input);
  dialogs.saveAnswers << SaveAnswer{box.path(output), 1};
  ConvertWindow w(nullptr, project, dialogs);
  w.SelectItem(item);
  QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  // Checked before the recorded calls: after a failed conversion this shows the error text, where
  // at(0) on an empty list would abort.
  QCOMPARE(dialogs.errors, QStringList());
  QCOMPARE(dialogs.openCalls.at(0).title, QStringLiteral("Open file"));
  QCOMPARE(dialogs.openCalls.at(0).filterIndex, item == 3 ? 2 : 1);
  // QTEST compares with the named column of the current row, which is why filter and confirm are
  // not fetched above.
  QTEST(dialogs.saveCalls.at(0).filters.at(0), "filter");
  QTEST(dialogs.saveCalls.at(0).confirmOverwrite, "confirm");
  for (const QString& f : written) QVERIFY2(QFile::exists(box.path(f)), qPrintable(f));
  // The written raster reads back with the values that went in.
  const QString back = box.path(written.at(0));
  // Fresh objects, so the values compared come from the written file and not from what the window
  // left in the project.
  ProjectState s;
  Rraster g;
  if (back.endsWith(".grd")) {
    LoadSurferGridFile(back.toStdString(), s, g);
  } else {
    LoadDemFile(back.toStdString(), s, g);
  }
  QCOMPARE(s.Rows, 3);
  QCOMPARE(s.Cols, 4);
  // Grid indices start at 1 for rows and columns.
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) QCOMPARE(g[r][c], static_cast<float>(CellValue(r, c)));
  if (item == 4) QVERIFY(ReadAll(box.path("text.rdc")).contains("filetype    : ascii"));
  // The conversion grid keeps the raster; the project record describes it.
  QCOMPARE(project.conversionGrid.rows(), 3);
  QCOMPARE(project.state.Cols, 4);
}

void ConvertWindowTest::cancelWritesNothing() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi16, box.path("in.img"), 3, 4, CellValue);
  Project project;
  ScriptedDialogs dialogs;
  // The empty answer cancels the first open dialog; the second lets the next click get as far as
  // the save dialog.
  dialogs.openAnswers << "" << box.path("in.img");
  dialogs.saveAnswers << SaveAnswer{};
  ConvertWindow w(nullptr, project, dialogs);
  // Without showing it first, the visibility check at the end could not tell that cancelling
  // leaves the window open.
  w.show();
  auto* convert = w.findChild<QPushButton*>("Button1");
  QTest::mouseClick(convert, Qt::LeftButton);  // open cancelled: no save dialog
  QCOMPARE(dialogs.saveCalls.size(), 0);
  QTest::mouseClick(convert, Qt::LeftButton);  // save cancelled
  QCOMPARE(dialogs.saveCalls.size(), 1);
  // Any output file, even a partial one, would raise the count above the two input files.
  QCOMPARE(QDir(box.path(".")).entryList(QDir::Files).size(), 2);  // in.img, in.DOC
  QVERIFY(w.isVisible());
}

void ConvertWindowTest::surferItemRefusesOtherFiles() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi32, box.path("in.rst"), 3, 4, CellValue);
  Project project;
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("in.rst");
  ConvertWindow w(nullptr, project, dialogs);
  w.SelectItem(3);
  QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  // The refusal comes after the file is chosen but before any save dialog opens.
  QCOMPARE(dialogs.messages, QStringList{"This is not an ASCII Surfer file !!\nPlease Re-enter data"});
  QVERIFY(dialogs.saveCalls.isEmpty());
}

void ConvertWindowTest::noConversionWhileARunComputes() {
  Project project;
  ScriptedDialogs dialogs;
  ConvertWindow w(nullptr, project, dialogs);
  auto* convert = w.findChild<QPushButton*>("Button1");
  QVERIFY(convert->isEnabled());
  project.setRunning(true);
  QVERIFY(!convert->isEnabled());
  // A disabled button ignores clicks, so only a direct call reaches the check inside convert().
  w.convert();  // even when called directly: no dialog
  QVERIFY(dialogs.openCalls.isEmpty());
  project.setRunning(false);
  QVERIFY(convert->isEnabled());
}

QTEST_MAIN(ConvertWindowTest)
#include "convert_window_test.moc"
