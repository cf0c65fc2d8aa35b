// Runs of the main window on rasters a GIS hands over: GeoTIFF in, GeoTIFF out, read back
// through the raster library as another program would.
#include <QTest>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/convert_window.h"
#include "app/main_window.h"
#include "app/project.h"
#include "gdal_support.h"
#include "raster/readers.h"
#include "scripted_dialogs.h"
#include "terrain/model_options.h"
#include "test_support.h"

using namespace hilvan;
using namespace hilvan::gui;
using namespace hilvan::gui::test;
using namespace hilvan::testing;

namespace {

// The reference inputs' edges: x 1000..1400, y 2000..2300, 10 m cells, north up.
constexpr GeoTransform kGoldenTransform = {1000, 10, 0, 2300, 0, -10};

// The corner and cell size stay the same whatever the size asked for: a 3 by 4 grid starts at x
// 1000, y 2300 like the reference one and just covers less ground. The defaults describe a
// single-band raster of singles.
GdalRasterLayout LayoutOf(int rows, int cols, GDALDataType type = GDT_Float32, int bands = 1) {
  return {.rows = rows, .cols = cols, .type = type, .bands = bands, .geotransform = kGoldenTransform};
}

// A GeoTIFF as a GIS writes it; `value(row, col)` counts from 1, row 1 the northern one.
void WriteTiff(const QString& path, const GdalRasterLayout& layout, const std::function<double(int, int)>& value) {
  // Filled row by row from the north, so cell (r, c) lands at index (r - 1) * cols + c - 1. In a 3
  // by 4 grid, cell (2, 1) is index 4.
  std::vector<double> cells;
  for (int r = 1; r <= layout.rows; ++r)
    for (int c = 1; c <= layout.cols; ++c) cells.push_back(value(r, c));
  const std::string error = MakeWithGdal(path.toStdString(), layout, cells);
  QVERIFY2(error.empty(), error.c_str());
}

// The reference DEM and parcel map as GeoTIFF files: singles and 2-byte integers.
void GoldenAsTiff(const Sandbox& box, const QString& demTif, const QString& parcelsTif, const std::string& demWkt,
                  const std::string& parcelsWkt, std::optional<double> demNoData = std::nullopt,
                  const std::function<bool(int, int)>& noDataCell = {}) {
  ProjectState s;
  Rraster dem;
  Graster parcels;
  LoadDemFile(GoldenInput("dem.rst").toStdString(), s, dem);
  LoadParcelsFile(GoldenInput("parcels.rst").toStdString(), s, parcels);
  // The row and column counts come from the loaded files, so the layout can be built only after
  // both loads.
  GdalRasterLayout layout = LayoutOf(s.Rows, s.Cols);
  layout.wkt = demWkt;
  layout.nodata = demNoData;
  // The lambda dereferences demNoData for each cell noDataCell picks, so a caller that passes
  // noDataCell must pass a nodata value too.
  WriteTiff(box.path(demTif), layout,
            [&](int r, int c) { return noDataCell && noDataCell(r, c) ? *demNoData : double{dem[r][c]}; });
  // A fresh layout rather than an edited one: it drops the DEM's coordinate system and nodata
  // value, so the parcel file declares no nodata.
  layout = LayoutOf(s.Rows, s.Cols, GDT_Int16);
  layout.wkt = parcelsWkt;
  WriteTiff(box.path(parcelsTif), layout, [&](int r, int c) { return parcels[r][c]; });
}

// One LS command from the window with the dialogs answered.
void RunLs(ScriptedDialogs& dialogs, MainWindow& w, const QString& dem, const QString& parcels, const QString& output,
           int filter) {
  // The answers are queued before the command starts because the command asks for its files while
  // it is being called: the DEM first, then the parcel map, then the output.
  dialogs.openAnswers << dem << parcels;
  dialogs.saveAnswers << SaveAnswer{output, filter};
  w.runLsFactor();
  // The command returns while the computation is still going on, so the checks below have to wait
  // for its end.
  QVERIFY(WaitForRun(w));
  QCOMPARE(dialogs.errors, QStringList());
  QCOMPARE(dialogs.messages, QStringList());
  QCOMPARE(w.statusText(), QStringLiteral("Done: ") + QFileInfo(output).absoluteFilePath());
}

// The routing flags and the pit option are written out rather than left to defaults, so the runs
// compared with each other rest on the same stated model.
const QString kFluxWs = QStringLiteral("[RA]\nTFCA=50\nSD=0\nFD=1\nMF=0\nPIT=0\n[LS]\nWS78=1\n");

}  // namespace

// Each method works in a sandbox folder with a window of its own. Most start from the reference
// DEM and parcel map, rewritten as GeoTIFF by GoldenAsTiff; refusedAndFailedFiles makes small
// rasters itself and so needs no reference data. What the user would see is read from the lists
// the scripted dialogs keep.
class GeoTiffTest : public QObject {
  Q_OBJECT

 private slots:
  void dialogsOfferTheRastersOfAGis();
  void geoTiffRunMatchesTheIdrisiRun_data();
  void geoTiffRunMatchesTheIdrisiRun();
  void parcelMapInAnotherCoordinateSystemIsRefused();
  void nodataOfTheDemReachesTheResult();
  void refusedAndFailedFiles_data();
  void refusedAndFailedFiles();
};

void GeoTiffTest::dialogsOfferTheRastersOfAGis() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst");
  // An empty answer cancels the save dialog. By then the command has shown its two open dialogs
  // and the save dialog, so their entries can be checked without computing anything.
  dialogs.saveAnswers << SaveAnswer{};
  w.runLsFactor();
  QCOMPARE(dialogs.openCalls.size(), 2);
  // The native entries keep their places, so the dialogs still start on "Idrisi image".
  QCOMPARE(dialogs.openCalls.at(0).filters,
           (QStringList{"Idrisi image (*.img *.IMG *.rst *.RST)", "Surfer *.grd (*.grd *.GRD)",
                        "GeoTIFF *.tif (*.tif *.TIF *.tiff *.TIFF)", "All rasters (*)"}));
  QCOMPARE(dialogs.openCalls.at(1).filters,
           (QStringList{"Idrisi image (*.img *.IMG *.rst *.RST)", "Surfer (*.grd *.GRD)",
                        "GeoTIFF *.tif (*.tif *.TIF *.tiff *.TIFF)", "All rasters (*)"}));
  // Entries count from 1, so 1 is the Idrisi entry and GeoTIFF, last of the four in the save
  // dialog, is 4. The runs below pass these numbers as their filter.
  QCOMPARE(dialogs.openCalls.at(0).filterIndex, 1);
  QCOMPARE(dialogs.openCalls.at(1).filterIndex, 1);
  QCOMPARE(dialogs.saveCalls.at(0).filters, (QStringList{"Idrisi16 *.img (*.img)", "Idrisi32 *.rst (*.rst)",
                                                         "Surfer *.grd (*.grd)", "GeoTIFF *.tif (*.tif)"}));

  // The conversion tool converts between the native formats and offers those, and any file to be
  // told why another one is refused.
  Project project;
  // The conversion window gets the same scripted dialogs, so its open call is recorded as the
  // third, at index 2.
  ConvertWindow convert(nullptr, project, dialogs);
  dialogs.openAnswers << "";
  convert.convert();
  QCOMPARE(dialogs.openCalls.size(), 3);
  QCOMPARE(dialogs.openCalls.at(2).filters,
           (QStringList{"Idrisi image (*.img *.IMG *.rst *.RST)", "Surfer *.grd (*.grd *.GRD)", "All files (*)"}));
}

// In each row one input has a coordinate system and the other has none, so there is no conflict
// and the result must carry the one that is known.
void GeoTiffTest::geoTiffRunMatchesTheIdrisiRun_data() {
  QTest::addColumn<int>("demEpsg");  // 0: no coordinate system
  QTest::addColumn<int>("parcelsEpsg");
  QTest::addColumn<int>("resultEpsg");
  QTest::newRow("the DEM's coordinate system") << 25832 << 0 << 25832;
  QTest::newRow("the parcel map's where the DEM has none") << 0 << 31370 << 31370;
}

// Both files have the same origin, cell size and number of cells, so the coordinate system is the
// one thing left that can cause the refusal.
void GeoTiffTest::parcelMapInAnotherCoordinateSystemIsRefused() {
  if (!HaveGolden()) QSKIP("reference data not found");
  Sandbox box;
  GoldenAsTiff(box, "dem.tif", "parcels.tif", WktOfEpsg(25832), WktOfEpsg(31370));
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("dem.tif") << box.path("parcels.tif");
  MainWindow w(dialogs, MainWindowStart{false});
  w.runLsFactor();
  // The refusal must come before the user is asked where to save.
  QVERIFY(dialogs.saveCalls.isEmpty());
  QCOMPARE(dialogs.errors.size(), 1);
  const QString expected = "Hilvan|The parcel map " + box.path("parcels.tif") +
                           " does not lie on the DEM's grid: the DEM has origin 1000, 2300, cell size 10, EPSG:25832";
  QVERIFY2(dialogs.errors.at(0).startsWith(expected), qPrintable(dialogs.errors.at(0)));
  // The two checks fix the start of the text and the parcel map's part, and leave open what stands
  // between them, such as further details of the DEM.
  QVERIFY2(dialogs.errors.at(0).contains("; the parcel map has origin 1000, 2300, cell size 10, EPSG:31370"),
           qPrintable(dialogs.errors.at(0)));
}

void GeoTiffTest::geoTiffRunMatchesTheIdrisiRun() {
  QVERIFY2(HaveGolden(), "reference data not found");
  QFETCH(int, demEpsg);
  QFETCH(int, parcelsEpsg);
  QFETCH(int, resultEpsg);
  const std::string resultWkt = WktOfEpsg(resultEpsg);
  // An empty text here would mean that the code was not resolved, and the later comparison of
  // coordinate systems would prove nothing.
  QVERIFY(!resultWkt.empty());
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  GoldenAsTiff(box, "dem.tif", "parcels.tif", WktOfEpsg(demEpsg), WktOfEpsg(parcelsEpsg));
  WriteSettings(kFluxWs);
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  // The same window, first on the Idrisi files, then on the GeoTIFF ones.
  RunLs(dialogs, w, box.path("dem.rst"), box.path("parcels.rst"), box.path("ls.rst"), 2);
  // The values are the same as in the first run and so are the settings; what differs is the
  // format of the inputs and of the output, entry 4 instead of 2.
  RunLs(dialogs, w, box.path("dem.tif"), box.path("parcels.tif"), box.path("ls.tif"), 4);

  ProjectState s;
  Rraster idrisi;
  // The LS result is a raster of real numbers, so the DEM reader can load it for the comparison.
  LoadDemFile(box.path("ls.rst").toStdString(), s, idrisi);
  const GdalRaster<float> tif = ReadWithGdal<float>(box.path("ls.tif").toStdString());
  QVERIFY2(tif.error.empty(), tif.error.c_str());
  // The reference grid is 300 m high and 400 m wide with 10 m cells, which makes 30 rows and 40
  // columns.
  QCOMPARE(tif.rows, 30);
  QCOMPARE(tif.cols, 40);
  QCOMPARE(tif.bands, 1);
  QCOMPARE(tif.type, GDT_Float32);
  QCOMPARE(tif.geotransform, kGoldenTransform);
  QVERIFY(!tif.nodata);  // the inputs have no nodata cells and name no nodata value
  QVERIFY2(SameCoordinateSystem(tif.wkt, resultWkt), tif.wkt.c_str());
  for (int r = 1; r <= tif.rows; ++r) {
    for (int c = 1; c <= tif.cols; ++c) {
      const float want = idrisi[r][c];
      const float got = tif.at(r, c);
      // Compares the bits rather than the values: unlike ==, this tells 0.0 from -0.0 and accepts
      // two NaNs with the same bits.
      if (std::memcmp(&want, &got, sizeof want) != 0)
        QFAIL(qPrintable(QStringLiteral("row %1, column %2: %3 instead of %4").arg(r).arg(c).arg(got).arg(want)));
    }
  }
  // A GeoTIFF read leaves nothing behind for the next Idrisi run: its result names no
  // coordinate system and no nodata, as before.
  RunLs(dialogs, w, box.path("dem.rst"), box.path("parcels.rst"), box.path("again.rst"), 2);
  QVERIFY(ReadAll(box.path("again.rst")) == ReadAll(box.path("ls.rst")));
  QVERIFY(ReadAll(box.path("again.rdc")) == ReadAll(box.path("ls.rdc")));
}

void GeoTiffTest::nodataOfTheDemReachesTheResult() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  // Marks a block of 2 rows by 3 columns, six cells, in the north-west corner.
  auto outside = [](int r, int c) { return r <= 2 && c <= 3; };
  // The parcel map gets no coordinate system, so nothing contradicts the DEM's.
  GoldenAsTiff(box, "dem.tif", "parcels.tif", WktOfEpsg(25832), {}, -9999.0, outside);
  WriteSettings(kFluxWs);
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  RunLs(dialogs, w, box.path("dem.tif"), box.path("parcels.tif"), box.path("ls.tif"), 4);
  const GdalRaster<float> tif = ReadWithGdal<float>(box.path("ls.tif").toStdString());
  QVERIFY2(tif.error.empty(), tif.error.c_str());
  QCOMPARE(tif.nodata, std::optional<double>(-9999.0));
  for (int r = 1; r <= tif.rows; ++r) {
    for (int c = 1; c <= tif.cols; ++c) {
      const float v = tif.at(r, c);
      // The value -9999 is exact in single precision, so == is enough for the marked cells. The
      // others must be finite and not negative, which shows that the nodata value did not leak
      // into their results.
      QVERIFY2(outside(r, c) ? v == -9999.0f : (std::isfinite(v) && v >= 0),
               qPrintable(QStringLiteral("row %1, column %2: %3").arg(r).arg(c).arg(v)));
    }
  }
}

// The number of open dialogs tells how far the command got: 1 means it stopped at the DEM, 2 at
// the parcel map. The expected DEM rows follow from that: 0 where no DEM was loaded, 3 where it
// was read before the parcel map stopped the command.
void GeoTiffTest::refusedAndFailedFiles_data() {
  QTest::addColumn<QStringList>("answers");  // DEM, then parcel map; "" cancels
  QTest::addColumn<int>("openDialogs");
  QTest::addColumn<QString>("message");  // part of the message box's text; empty: none
  QTest::addColumn<QString>("error");    // part of the error box's text; empty: none
  QTest::addColumn<int>("demRows");
  QTest::newRow("text file named .tif") << QStringList{"text.tif"} << 1 << "text.tif" << "" << 0;
  QTest::newRow("three-band DEM") << QStringList{"rgb.tif"} << 1 << "3 bands" << "" << 0;
  QTest::newRow("rotated parcel map") << QStringList{"dem.tif", "rotated.tif"} << 2 << "rotated" << "" << 3;
  QTest::newRow("parcel map of fractions") << QStringList{"dem.tif", "fractions.tif"} << 2 << ""
                                           << "parcel numbers must be whole numbers" << 3;
  // Idrisi files keep their own reader and its messages.
  QTest::newRow("Idrisi32 without header") << QStringList{"alone.rst"} << 1 << "" << "alone.rdc" << 0;
  QTest::newRow("GeoTIFF named .img") << QStringList{"tiff.img"} << 1 << "" << "tiff.doc" << 0;
  // The DEM is accepted here and the user cancels at the parcel map, so neither box appears and
  // the 3 rows stay loaded.
  QTest::newRow("Surfer grid as DEM") << QStringList{"dem.grd", ""} << 2 << "" << "" << 3;
}

void GeoTiffTest::refusedAndFailedFiles() {
  QFETCH(QStringList, answers);
  QFETCH(int, openDialogs);
  QFETCH(QString, message);
  QFETCH(QString, error);
  QFETCH(int, demRows);
  Sandbox box;
  // A plane falling to the south and east: 98.5 at (1, 1) and 95 at (3, 4).
  auto plain = [](int r, int c) { return 100.0 - r - 0.5 * c; };
  WriteTiff(box.path("dem.tif"), LayoutOf(3, 4), plain);
  WriteTiff(box.path("tiff.img"), LayoutOf(3, 4), plain);
  WriteTiff(box.path("rgb.tif"), LayoutOf(3, 4, GDT_Byte, 3), [](int, int) { return 7; });
  GdalRasterLayout rotated = LayoutOf(3, 4, GDT_Int16);
  // The third and fifth numbers are the rotation terms. With 2 instead of 0, x shifts with the row
  // and y with the column, so the grid is no longer north up.
  rotated.geotransform = {1000, 10, 2, 2300, 2, -10};
  WriteTiff(box.path("rotated.tif"), rotated, [](int, int) { return 1; });
  // Quarters in the columns: row 1 holds 1.25, 1.5, 1.75 and 2, so three of its four values are
  // not whole numbers.
  WriteTiff(box.path("fractions.tif"), LayoutOf(3, 4), [](int r, int c) { return r + c / 4.0; });
  WriteRaster(RasterFormat::Surfer, box.path("dem.grd"), 3, 4, plain);
  WriteRaster(RasterFormat::Idrisi32, box.path("alone.rst"), 3, 4, plain);
  // WriteRaster made a header as well. Removing it leaves the data file alone, and the check
  // confirms that there was a header to remove.
  QVERIFY(QFile::remove(box.path("alone.rdc")));
  {
    // The inner scope closes the file, so its text is on disk before the window reads it.
    QFile text(box.path("text.tif"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not a raster\n");
  }
  ScriptedDialogs dialogs;
  // An empty answer must stay empty to mean cancel; joined to the sandbox folder it would become a
  // path.
  for (const QString& a : answers) dialogs.openAnswers.enqueue(a.isEmpty() ? a : box.path(a));
  MainWindow w(dialogs, MainWindowStart{false});
  w.runLsFactor();
  QCOMPARE(dialogs.openCalls.size(), openDialogs);
  QVERIFY(dialogs.saveCalls.isEmpty());
  if (message.isEmpty()) {
    QCOMPARE(dialogs.messages, QStringList());
  } else {
    QCOMPARE(dialogs.messages.size(), 1);
    QVERIFY2(dialogs.messages.at(0).contains(message), qPrintable(dialogs.messages.at(0)));
  }
  if (error.isEmpty()) {
    QCOMPARE(dialogs.errors, QStringList());
  } else {
    QCOMPARE(dialogs.errors.size(), 1);
    QVERIFY2(dialogs.errors.at(0).startsWith("Hilvan|") && dialogs.errors.at(0).contains(error),
             qPrintable(dialogs.errors.at(0)));
  }
  // The status line tells what stopped the command: the first line of what was shown.
  const QString shown = !dialogs.messages.isEmpty() ? dialogs.messages.at(0)
                        : !dialogs.errors.isEmpty() ? dialogs.errors.at(0).mid(7)
                                                    : QStringLiteral("Cancelled");
  // Errors are recorded as title, bar, text. The seven characters of "Hilvan|" were cut off above,
  // and of the remaining text the status line shows the first line.
  QCOMPARE(w.statusText(), shown.section('\n', 0, 0));
  // A refused parcel map does not unload the DEM: the project keeps what was read before the
  // command stopped.
  QCOMPARE(w.project().state.Dem.rows(), demRows);
  QVERIFY(!w.running());
}

QTEST_MAIN(GeoTiffTest)
#include "geotiff_test.moc"
