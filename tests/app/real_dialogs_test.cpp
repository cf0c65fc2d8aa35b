// Whole commands through the toolkit's real file dialogs, answered by typing and picking as a user
// does: the file-type entry chosen decides the file written, and what is written reads back.
#include <QDir>
#include <QPushButton>
#include <QTest>

#include "app/convert_window.h"
#include "app/main_window.h"
#include "app/project.h"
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

}  // namespace

class RealDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void saveEntryDecidesTheFormat_data();
  void saveEntryDecidesTheFormat();
  void conversionSaveAndUpperCaseExtension();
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

QTEST_MAIN(RealDialogsTest)
#include "real_dialogs_test.moc"
