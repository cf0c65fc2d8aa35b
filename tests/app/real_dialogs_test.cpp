// Whole commands through the toolkit's real file dialogs, answered by typing and picking as a user
// does: the file-type entry chosen decides the file written, and what is written reads back.
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/convert_window.h"
#include "app/main_window.h"
#include "app/project.h"
#include "viewer/display_window.h"
#include "dialog_driver.h"
#include "raster/gdal_raster.h"
#include "raster/readers.h"
#include "test_support.h"

using namespace hilvan;
using namespace hilvan::gui;
using namespace hilvan::gui::test;

namespace {

QStringList FilesIn(const Sandbox& box) {
  QStringList files = QDir(box.path(".")).entryList(QDir::Files);
  files.sort();
  return files;
}

// "name@entry" of a table: the name typed (empty: cancel) after picking the entry (none: leave it).
FileAnswer Answer(const QString& text) {
  const auto at = text.lastIndexOf(QLatin1Char('@'));
  return at < 0 ? FileAnswer{text} : FileAnswer{text.left(at), text.mid(at + 1).toInt()};
}

bool HoldsGlob(const QString& name) {
  return name.contains(QLatin1Char('[')) || name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?'));
}

}  // namespace

class RealDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void saveEntryDecidesTheFormat_data();
  void saveEntryDecidesTheFormat();
  void conversionSaveAndUpperCaseExtension();
  void namesAroundARun_data();
  void namesAroundARun();
  void conversionRefusesAnotherFormat();
  void viewerExportSuggestsAFileName();
};

void RealDialogsTest::saveEntryDecidesTheFormat_data() {
  QTest::addColumn<int>("entry");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QStringList>("written");  // the data file first
  QTest::newRow("Idrisi16, bare name") << 1 << "x" << QStringList{"x.img", "x.DOC"};
  QTest::newRow("Idrisi32, bare name") << 2 << "x" << QStringList{"x.rst", "x.rdc"};
  QTest::newRow("Idrisi32, .rst typed") << 2 << "x.rst" << QStringList{"x.rst", "x.rdc"};
  QTest::newRow("Surfer, bare name") << 3 << "x" << QStringList{"x.GRD"};
  QTest::newRow("GeoTIFF, .tif typed") << 4 << "x.tif" << QStringList{"x.tif"};
}

void RealDialogsTest::saveEntryDecidesTheFormat() {
  QVERIFY2(HaveGolden(), "reference data not found");
  QFETCH(int, entry);
  QFETCH(QString, typed);
  QFETCH(QStringList, written);
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  WriteSettings("[RA]\nTFCA=50\nSD=0\nFD=1\nMF=0\nPIT=0\n[LS]\nWS78=1\n");
  const QStringList inputs = FilesIn(box);
  DialogDriver driver;
  driver.files << FileAnswer{QStringLiteral("dem.rst")} << FileAnswer{QStringLiteral("parcels.rst")}
               << FileAnswer{typed, entry};
  MainWindow w(AppDialogs(), MainWindowStart{false});
  w.runLsFactor();
  QVERIFY(WaitForRun(w));
  QVERIFY2(driver.failures.isEmpty(), qPrintable(driver.failures.join(" / ")));
  QCOMPARE(driver.messages, QStringList());
  QCOMPARE(driver.seen.size(), 3);
  QCOMPARE(driver.seen.at(2).entries,
           (QStringList{"Idrisi16 *.img", "Idrisi32 *.rst", "Surfer *.grd", "GeoTIFF *.tif"}));
  // Exactly the files of the chosen format, nothing beside them.
  QStringList expected = inputs + written;
  expected.sort();
  QCOMPARE(FilesIn(box), expected);
  QCOMPARE(w.statusText(), QStringLiteral("Done: ") + box.path(written.at(0)));
  QCOMPARE(w.lastOutput(), box.path(written.at(0)));

  // Hilvan reads its result back with the values of the reference.
  ProjectState reference;
  Rraster want;
  LoadDemFile(GoldenExpected("ls-ws-fd-p50.rst").toStdString(), reference, want);
  ProjectState back;
  Rraster got;
  LoadAnyDem(box.path(written.at(0)).toStdString(), back, got);
  QCOMPARE(back.Rows, reference.Rows);
  QCOMPARE(back.Cols, reference.Cols);
  for (int r = 1; r <= reference.Rows; ++r) {
    for (int c = 1; c <= reference.Cols; ++c) {
      // Surfer files are text: as close as their digits allow; the binary formats to the bit.
      if (entry == 3) {
        QVERIFY2(qAbs(got[r][c] - want[r][c]) <= 1e-6f * qMax(1.0f, qAbs(want[r][c])), qPrintable(QString::number(r)));
      } else {
        QCOMPARE(got[r][c], want[r][c]);
      }
    }
  }
}

void RealDialogsTest::conversionSaveAndUpperCaseExtension() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi32, box.path("dem.rst"), 3, 4, [](int r, int c) { return r * 10.0 + c; });
  Project project;
  DialogDriver driver;
  // Idrisi to Surfer, the name typed bare: the writer's rule adds ".GRD".
  driver.files << FileAnswer{QStringLiteral("dem.rst")} << FileAnswer{QStringLiteral("dem_surf"), 1};
  {
    ConvertWindow w(nullptr, project, AppDialogs());
    w.SelectItem(2);
    QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
    // The window says what it wrote.
    QCOMPARE(w.findChild<QLabel*>("ConvertStatus")->text(), "Wrote " + box.path("dem_surf.GRD"));
  }
  QVERIFY2(driver.failures.isEmpty(), qPrintable(driver.failures.join(" / ")));
  QVERIFY(QFile::exists(box.path("dem_surf.GRD")));
  QCOMPARE(driver.seen.at(1).entries, QStringList{"Surfer ascii *.grd"});
  // The next save dialog's "*.grd" entry shows that upper-case file.
  driver.files << FileAnswer{QStringLiteral("dem.rst")} << FileAnswer{QStringLiteral("again"), 1, QStringLiteral("dem_surf.GRD")};
  {
    ConvertWindow w(nullptr, project, AppDialogs());
    w.SelectItem(2);
    QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  }
  QVERIFY2(driver.failures.isEmpty(), qPrintable(driver.failures.join(" / ")));
  QVERIFY2(driver.seen.at(3).listed, qPrintable(driver.seen.at(3).shownFiles.join(", ")));
  QVERIFY(QFile::exists(box.path("again.GRD")));

  // Surfer to Idrisi32 through the Idrisi32 save entry: the pair, with the values.
  driver.files << FileAnswer{QStringLiteral("dem_surf.GRD")} << FileAnswer{QStringLiteral("back"), 1};
  {
    ConvertWindow w(nullptr, project, AppDialogs());
    w.SelectItem(3);
    QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  }
  QVERIFY2(driver.failures.isEmpty(), qPrintable(driver.failures.join(" / ")));
  QVERIFY(QFile::exists(box.path("back.rst")));
  QVERIFY(QFile::exists(box.path("back.rdc")));
  ProjectState s;
  Rraster g;
  LoadDemFile(box.path("back.rst").toStdString(), s, g);
  QCOMPARE(g[3][4], 34.0f);
}

void RealDialogsTest::namesAroundARun_data() {
  QTest::addColumn<QString>("first");         // the save answer of a first run in the same window, if any
  QTest::addColumn<QStringList>("answers");   // the save dialogs of the second run
  QTest::addColumn<QString>("replies");       // the questions' answers, y or n
  QTest::addColumn<QStringList>("messages");  // every message box and question of the second run
  QTest::addColumn<QStringList>("written");   // files the second run adds
  QTest::addColumn<QString>("shown");         // the second run's name field once the entry is picked
  const QString replace = "ls_i32.rst and ls_i32.rdc already exist.\nDo you want to replace them?";
  QTest::newRow("the last name, then another entry") << "run1.rst@2" << QStringList{"@3"} << "" << QStringList{}
                                                    << QStringList{} << "run1.grd";
  QTest::newRow("another entry, a name typed") << "run1.rst@2" << QStringList{"other@3"} << "" << QStringList{}
                                              << QStringList{"other.GRD"} << "run1.grd";
  QTest::newRow("the last name taken as it is") << "run1.rst@2" << QStringList{"run1.rst@2"} << "y"
                                                << QStringList{"run1.rst and run1.rdc already exist.\n"
                                                               "Do you want to replace them?"}
                                                << QStringList{} << "run1.rst";
  QTest::newRow("another format's extension") << "" << QStringList{"mixed.tif@2", ""} << "" << QStringList{
      "mixed.tif is a GeoTIFF *.tif name, but the chosen type is Idrisi32 *.rst: choose that type or another name"}
                                               << QStringList{} << "";
  QTest::newRow("a bare name over a result, kept") << "ls_i32.rst@2" << QStringList{"ls_i32@2", ""} << "n"
                                                   << QStringList{replace} << QStringList{} << "ls_i32.rst";
  QTest::newRow("an unknown extension, as typed") << "" << QStringList{"out.dat@2"} << "" << QStringList{}
                                                  << QStringList{"out.dat", "out.rdc"} << "";
}

void RealDialogsTest::namesAroundARun() {
  QVERIFY2(HaveGolden(), "reference data not found");
  QFETCH(QString, first);
  QFETCH(QStringList, answers);
  QFETCH(QString, replies);
  QFETCH(QStringList, messages);
  QFETCH(QStringList, written);
  QFETCH(QString, shown);
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  WriteSettings("[RA]\nTFCA=50\nSD=0\nFD=1\nMF=0\nPIT=0\n[LS]\nWS78=1\n");
  DialogDriver driver;
  MainWindow w(AppDialogs(), MainWindowStart{false});
  if (!first.isEmpty()) {
    driver.files << FileAnswer{QStringLiteral("dem.rst")} << FileAnswer{QStringLiteral("parcels.rst")} << Answer(first);
    w.runLsFactor();
    QVERIFY(WaitForRun(w));
    QVERIFY(w.statusText().startsWith(QStringLiteral("Done: ")));
  }
  const qsizetype before = driver.seen.size();
  const QStringList inputs = FilesIn(box);
  driver.files << FileAnswer{QStringLiteral("dem.rst")} << FileAnswer{QStringLiteral("parcels.rst")};
  for (const QString& a : answers) driver.files << Answer(a);
  for (const QChar reply : replies) driver.questions << (reply == QLatin1Char('y'));
  driver.messages.clear();
  w.runLsFactor();
  QVERIFY(WaitForRun(w));
  QVERIFY2(driver.failures.isEmpty(), qPrintable(driver.failures.join(" / ")));
  QVERIFY(driver.files.isEmpty());
  QVERIFY(driver.questions.isEmpty());
  QCOMPARE(driver.messages, messages);
  // What the save dialogs suggested is a file name, never the entry's patterns.
  for (const FileDialogSeen& seen : driver.seen) {
    QVERIFY2(!HoldsGlob(seen.suggested) && !HoldsGlob(seen.afterEntry), qPrintable(seen.afterEntry));
  }
  QCOMPARE(driver.seen.at(before + 2).afterEntry, shown);
  QStringList expected = inputs + written;
  expected.sort();
  QCOMPARE(FilesIn(box), expected);
}

void RealDialogsTest::conversionRefusesAnotherFormat() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi32, box.path("dem.rst"), 3, 4, [](int r, int c) { return r * 10.0 + c; });
  WriteRaster(RasterFormat::GeoTiff, box.path("dem.tif"), 3, 4, [](int r, int c) { return r + c; });
  const QStringList inputs = FilesIn(box);
  Project project;
  DialogDriver driver;
  // Idrisi to Surfer, the GeoTIFF beside the Idrisi pair chosen: refused, no save dialog.
  driver.files << FileAnswer{QStringLiteral("dem.tif"), 3, QStringLiteral("dem.tif")};
  ConvertWindow w(nullptr, project, AppDialogs());
  w.SelectItem(2);
  QTest::mouseClick(w.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  QVERIFY2(driver.failures.isEmpty(), qPrintable(driver.failures.join(" / ")));
  QCOMPARE(driver.seen.size(), 1);
  // Listed under "All files", without the header of the Idrisi pair.
  QVERIFY(driver.seen.at(0).listed);
  QVERIFY2(!driver.seen.at(0).shownFiles.contains("dem.rdc"), qPrintable(driver.seen.at(0).shownFiles.join(", ")));
  QCOMPARE(driver.messages.size(), 1);
  QVERIFY2(driver.messages.at(0).contains("dem.tif is not one"), qPrintable(driver.messages.at(0)));
  QCOMPARE(FilesIn(box), inputs);
  QCOMPARE(w.findChild<QLabel*>("ConvertStatus")->text(), driver.messages.at(0));
  // The next open dialog of its kind starts on the entry chosen, also in a new window.
  driver.files << FileAnswer{};
  ConvertWindow again(nullptr, project, AppDialogs());
  again.SelectItem(2);
  QTest::mouseClick(again.findChild<QPushButton*>("Button1"), Qt::LeftButton);
  QCOMPARE(driver.seen.at(0).startEntry, QStringLiteral("Idrisi image"));
  QCOMPARE(driver.seen.at(1).startEntry, QStringLiteral("All files"));
}

void RealDialogsTest::viewerExportSuggestsAFileName() {
  Sandbox box;
  WriteRaster(RasterFormat::Idrisi32, box.path("ls_gt.rst"), 6, 8, [](int r, int c) { return r * 0.5 + c; });
  DialogDriver driver;
  DisplayWindow w(nullptr, AppDialogs());
  QVERIFY(w.OpenChosen(box.path("ls_gt.rst")));
  // The PDF entry picked, a bare name typed over the suggestion: the entry's extension is added.
  driver.files << FileAnswer{QStringLiteral("fig"), 3};
  QTest::mouseClick(w.findChild<QPushButton*>("ExportButton"), Qt::LeftButton);
  QVERIFY2(driver.failures.isEmpty(), qPrintable(driver.failures.join(" / ")));
  QCOMPARE(driver.seen.size(), 1);
  QCOMPARE(driver.seen.at(0).suggested, QStringLiteral("ls_gt.png"));
  QCOMPARE(driver.seen.at(0).afterEntry, QStringLiteral("ls_gt.pdf"));
  QVERIFY(ReadAll(box.path("fig.pdf")).startsWith("%PDF-"));
}

QTEST_MAIN(RealDialogsTest)
#include "real_dialogs_test.moc"
