// The main window driven end to end: dialogs answered by a script, runs on the worker thread
// writing real files that are compared with the reference results.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/main_window.h"
#include "scripted_dialogs.h"
#include "terrain/model_options.h"
#include "test_support.h"
#include "viewer/display_window.h"

using namespace hilvan;
using namespace hilvan::gui;
using namespace hilvan::gui::test;

namespace {

// Records every status text, dropping repeats, as the reference .status files list them.
struct StatusLog {
  // Connected once the window exists, so texts set by its constructor are not logged. Only
  // neighbouring repeats are dropped: A, A, B, A is kept as A, B, A.
  explicit StatusLog(MainWindow& w) {
    QObject::connect(&w, &MainWindow::statusTextChanged, [this](const QString& t) {
      if (texts.isEmpty() || texts.last() != t) texts.append(t);
    });
  }
  QStringList texts;
};

// The final newline is removed first, because split would turn it into an extra empty line:
// "a\nb\n" gives a and b.
QStringList ReadLines(const QString& path) {
  QString text = QString::fromUtf8(ReadAll(path));
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  return text.split(QLatin1Char('\n'));
}

// Gives null for an unknown name, and the callers use the result directly, so the name must be
// that of an existing action.
QAction* Action(MainWindow& w, const char* name) { return w.findChild<QAction*>(QString::fromLatin1(name)); }

}  // namespace

// The tests share one pattern: fill a sandbox, write the settings, queue the dialog answers, build
// the window, start a command and, where it computes, wait for its end. Answers must be queued
// before the command, as it takes them while it is being called. The sandbox is declared before
// the window and so outlives it.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void startsWithLabelsAndMenus();
  void labelsFollowTheSettings_data();
  void labelsFollowTheSettings();
  void unreadableSettingsStopTheCommand();
  void cancelAndRefusal_data();
  void cancelAndRefusal();
  void mismatchedSizesStopBeforeTheSaveDialog();
  void failedReadNamesTheFile();
  void runWritesTheReferenceResult_data();
  void runWritesTheReferenceResult();
  void filterEntryChoosesTheWriter();
  void outputOntoAnInputIsRefused_data();
  void outputOntoAnInputIsRefused();
  void secondRunOffersTheFirstChoice();
  void pitWithoutOutletWritesNothing();
  void failedWriteIsReportedAndTheProgramStaysUsable();
  void commandsWaitWhileARunComputes();
  void cancelledRunLeavesTheFolderAsItWas_data();
  void cancelledRunLeavesTheFolderAsItWas();
  void recentRastersOutliveTheWindow();
  void oneViewerShowsEachFile();
};

void MainWindowTest::startsWithLabelsAndMenus() {
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  QCOMPARE(w.windowTitle(), QStringLiteral("Hilvan"));
  // No settings file yet: the defaults, flux decomposition and the fallback equation.
  QCOMPARE(w.findChild<QLabel*>("Label1")->text(), QStringLiteral("Flux Decomposition"));
  QCOMPARE(w.findChild<QLabel*>("Label4")->text(), QStringLiteral("Wischmeier & Smith"));
  const QList<QPair<const char*, const char*>> hints = {{"SpeedButton2", "Calculate contributing area"},
                                                        {"SpeedButton1", "Hilvan"},
                                                        {"SpeedButton5", "display"},
                                                        {"BitBtn1", "Exit"},
                                                        {"SpeedButton4", "Help"},
                                                        {"SpeedButton3", "Settings"}};
  for (const auto& [name, hint] : hints) {
    auto* button = w.findChild<QToolButton*>(name);
    QVERIFY2(button, name);
    // The short hint first, then what a click does and its key.
    QVERIFY2(button->toolTip().startsWith(QString::fromLatin1(hint)), qPrintable(button->toolTip()));
    // The tooltip has to end with its key in brackets: F1, or Ctrl+ and a single character.
    // "(Ctrl+L)" would pass, "(Ctrl+F4)" would not.
    QVERIFY2(button->toolTip().contains(QRegularExpression(QStringLiteral("\\((Ctrl\\+.|F1)\\)$"))),
             qPrintable(button->toolTip()));
  }
  QCOMPARE(Action(w, "LSmenu")->text(), QStringLiteral("HILVAN"));
  QCOMPARE(Action(w, "Updrainmenu")->text(), QStringLiteral("Updrain"));
  QCOMPARE(Action(w, "LS")->text(), QStringLiteral("LS algorithms"));
  QVERIFY(dialogs.errors.isEmpty());
}

// The rows cover the cases where the flags do not name exactly one choice: several set at once, or
// none.
void MainWindowTest::labelsFollowTheSettings_data() {
  QTest::addColumn<QString>("settings");
  QTest::addColumn<QString>("routing");
  QTest::addColumn<QString>("equation");
  QTest::newRow("flux and multiple: the last wins") << "[RA]\nSD=0\nFD=1\nMF=1\n[LS]\nMC89=1\n"
                                                     << "Multiple Flow" << "McCool";
  QTest::newRow("no flag true: the run's fallbacks") << "[RA]\nSD=0\nFD=0\nMF=0\n[LS]\nWS78=0\n"
                                                     << "Flux Decomposition" << "Wischmeier & Smith";
  // Two equation flags are set here as well, GO91 and NE97, and the label must show the later one,
  // Nearing.
  QTest::newRow("steepest, govers and nearing") << "[RA]\nSD=1\nFD=0\n[LS]\nGO91=1\nNE97=1\n"
                                                << "Steepest Descent" << "Nearing";
}

void MainWindowTest::labelsFollowTheSettings() {
  QFETCH(QString, settings);
  Sandbox box;
  // Written before the window is built, since the labels are checked straight after construction,
  // with no command run.
  WriteSettings(settings);
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  QTEST(w.findChild<QLabel*>("Label1")->text(), "routing");
  QTEST(w.findChild<QLabel*>("Label4")->text(), "equation");
}

void MainWindowTest::unreadableSettingsStopTheCommand() {
  Sandbox box;
  WriteSettings("[RA]\nTFCA=abc\n");
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  // The label keeps its placeholder text, because reading the settings failed before a routing
  // name could be set.
  QCOMPARE(w.findChild<QLabel*>("Label1")->text(), QStringLiteral("Label1"));
  QCOMPARE(dialogs.errors, QStringList{"Hilvan|'abc' is not a valid integer value"});
  // The run command ends before its first dialog (the script has no answers for one).
  w.runLsFactor();
  QVERIFY(dialogs.openCalls.isEmpty());
  // The first error came from building the window; the command reads the settings again and
  // reports a second one.
  QCOMPARE(dialogs.errors.size(), 2);
}

// The DEM rows show what a stopped command leaves in the project: 0 when the DEM itself was
// cancelled or refused, 30 when the command stopped at the parcel map, after the DEM was loaded.
void MainWindowTest::cancelAndRefusal_data() {
  QTest::addColumn<QStringList>("answers");
  QTest::addColumn<int>("openDialogs");
  QTest::addColumn<QString>("message");
  QTest::addColumn<int>("demRows");
  QTest::addColumn<QString>("status");  // what happened, never "Data..." left standing
  QTest::newRow("DEM cancelled") << QStringList{""} << 1 << "" << 0 << "Cancelled";
  QTest::newRow("parcel map cancelled") << QStringList{"dem.rst", ""} << 2 << "" << 30 << "Cancelled";
  // The inputs are given in the wrong places to provoke both type checks: the integer parcel map
  // as DEM here, the real DEM as parcel map in the next row.
  QTest::newRow("integer DEM refused") << QStringList{"parcels.rst"} << 1
                                       << "Data type must be real !!\nPlease Re-enter data" << 0
                                       << "Data type must be real !!";
  QTest::newRow("real parcel map refused") << QStringList{"dem.rst", "dem.rst"} << 2
                                           << "File type must be integer !!\nPlease Re-enter data" << 30
                                           << "File type must be integer !!";
}

void MainWindowTest::cancelAndRefusal() {
  QVERIFY2(HaveGolden(), "reference data not found");
  QFETCH(QStringList, answers);
  QFETCH(int, openDialogs);
  QFETCH(QString, message);
  QFETCH(int, demRows);
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  ScriptedDialogs dialogs;
  for (const QString& a : answers) dialogs.openAnswers.enqueue(a.isEmpty() ? a : box.path(a));
  MainWindow w(dialogs, MainWindowStart{false});
  w.runLsFactor();
  QCOMPARE(dialogs.openCalls.size(), openDialogs);
  QCOMPARE(dialogs.openCalls.at(0).title, QStringLiteral("Open DEM"));
  QCOMPARE(dialogs.openCalls.at(0).filters.at(0), QStringLiteral("Idrisi image (*.img *.IMG *.rst *.RST)"));
  // The second call exists only in the rows that reach the parcel map, and at(1) must not be used
  // without it.
  if (openDialogs > 1) QCOMPARE(dialogs.openCalls.at(1).title, QStringLiteral("Open Parcel"));
  QVERIFY(dialogs.saveCalls.isEmpty());
  QCOMPARE(dialogs.messages, message.isEmpty() ? QStringList() : QStringList{message});
  QVERIFY(dialogs.errors.isEmpty());
  QTEST(w.statusText(), "status");
  QCOMPARE(w.project().state.Dem.rows(), demRows);
  QVERIFY(!w.running());
}

void MainWindowTest::mismatchedSizesStopBeforeTheSaveDialog() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  CopyInput(box, "parcels");
  // The small DEM is valid on its own. The command can stop only once the parcel map is known as
  // well and 3 by 4 cells meet 30 by 40.
  WriteRaster(RasterFormat::Idrisi32, box.path("small.rst"), 3, 4, [](int r, int c) { return r + c; });
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("small.rst") << box.path("parcels.rst");
  MainWindow w(dialogs, MainWindowStart{false});
  w.runUpslopeArea();
  QVERIFY(dialogs.saveCalls.isEmpty());
  QCOMPARE(dialogs.errors.size(), 1);
  QVERIFY2(dialogs.errors.at(0).startsWith("Hilvan|"), qPrintable(dialogs.errors.at(0)));
  // Cuts the seven characters of "Hilvan|" off the recorded error; the status line shows the first
  // line of what remains.
  QCOMPARE(w.statusText(), dialogs.errors.at(0).mid(7).section('\n', 0, 0));
}

void MainWindowTest::failedReadNamesTheFile() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  CopyInput(box, "dem");
  // The grid needs 30 * 40 * 4 = 4800 bytes, and 100 bytes hold just 25 singles. The header is
  // left as it was, so the reader starts and then runs out of data.
  QFile::resize(box.path("dem.rst"), 100);  // the header promises 30 x 40 singles
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("dem.rst");
  MainWindow w(dialogs, MainWindowStart{false});
  w.runLsFactor();
  QCOMPARE(dialogs.errors, QStringList{"Hilvan|Read beyond end of file\nFile: " + box.path("dem.rst")});
  // The line naming the file is in the error box alone; the status line keeps the first line.
  QCOMPARE(w.statusText(), QStringLiteral("Read beyond end of file"));
  QVERIFY(!w.running());
}

void MainWindowTest::runWritesTheReferenceResult_data() {
  QTest::addColumn<QString>("settings");
  QTest::addColumn<bool>("ls");
  QTest::addColumn<int>("filter");
  QTest::addColumn<QString>("output");
  QTest::addColumn<QStringList>("expected");  // reference file, then written file, pairs
  QTest::addColumn<QString>("statusFile");
  const QString fluxWs = "[RA]\nTFCA=50\nSD=0\nFD=1\nMF=0\nPIT=0\n[LS]\nWS78=1\n";
  QTest::newRow("LS Idrisi32") << fluxWs << true << 2 << "out.rst"
                               << QStringList{"ls-ws-fd-p50.rst", "out.rst", "ls-ws-fd-p50.rdc", "out.rdc"}
                               << "ls-ws-fd-p50.status";
  // Without a status file, the row compares the written files and skips the log of status texts.
  QTest::newRow("LS Idrisi16") << fluxWs << true << 1 << "out.img"
                               << QStringList{"ls-ws-fd-p50-idrisi16.img", "out.img", "ls-ws-fd-p50-idrisi16.DOC",
                                              "out.DOC"}
                               << "";
  QTest::newRow("LS Surfer") << fluxWs << true << 3 << "out.grd"
                             << QStringList{"ls-ws-fd-p50-surfer.grd", "out.grd"} << "";
  QTest::newRow("upslope with pit correction")
      << "[RA]\nTFCA=50\nSD=0\nFD=1\nMF=0\nPIT=1\n" << false << 2 << "up.rst"
      << QStringList{"upslope-fd-p50-pit.rst", "up.rst", "upslope-fd-p50-pit.rdc", "up.rdc"}
      << "upslope-fd-p50-pit.status";
}

void MainWindowTest::runWritesTheReferenceResult() {
  QVERIFY2(HaveGolden(), "reference data not found");
  QFETCH(QString, settings);
  QFETCH(bool, ls);
  QFETCH(int, filter);
  QFETCH(QString, output);
  QFETCH(QStringList, expected);
  QFETCH(QString, statusFile);
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  WriteSettings(settings);
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst");
  dialogs.saveAnswers << SaveAnswer{box.path(output), filter};
  MainWindow w(dialogs, MainWindowStart{false});
  // Attached after construction and before the command, so the log starts with the first text of
  // the run, as the reference list does.
  StatusLog log(w);
  ls ? w.runLsFactor() : w.runUpslopeArea();
  QVERIFY(WaitForRun(w));
  QCOMPARE(dialogs.errors, QStringList());
  QCOMPARE(w.statusText(), QStringLiteral("Done: ") + box.path(output));
  // The save dialog offers the formats in their order: the entry's number is the format's.
  QCOMPARE(dialogs.saveCalls.at(0).filters, (QStringList{"Idrisi16 *.img (*.img)", "Idrisi32 *.rst (*.rst)",
                                                         "Surfer *.grd (*.grd)", "GeoTIFF *.tif (*.tif)"}));
  QVERIFY(dialogs.saveCalls.at(0).confirmOverwrite);
  // Steps by two: the even entry names the reference, the odd one after it the file the run wrote.
  for (int i = 0; i < expected.size(); i += 2) {
    const QByteArray want = ReadAll(GoldenExpected(expected.at(i)));
    // An empty reference could match an output that is empty too, so the reference must have
    // content first.
    QVERIFY2(!want.isEmpty(), qPrintable(expected.at(i)));
    QVERIFY2(ReadAll(box.path(expected.at(i + 1))) == want, qPrintable(expected.at(i + 1)));
  }
  // The engine's texts as the reference lists them, then the window names the file written.
  if (!statusFile.isEmpty()) QCOMPARE(log.texts, ReadLines(GoldenExpected(statusFile)) << "Done: " + box.path(output));
}

void MainWindowTest::filterEntryChoosesTheWriter() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst");
  // An extension of no format: the entry decides the writer.
  dialogs.saveAnswers << SaveAnswer{box.path("named.dat"), 1};
  MainWindow w(dialogs, MainWindowStart{false});
  w.runUpslopeArea();
  QVERIFY(WaitForRun(w));
  QVERIFY(QFile::exists(box.path("named.dat")));
  // The header takes the output's name with its own extension, so named.dat gets named.DOC beside
  // it. Which header appears shows which writer ran.
  QVERIFY(QFile::exists(box.path("named.DOC")));  // the Idrisi16 header, not an Idrisi32 one
  QVERIFY(!QFile::exists(box.path("named.rdc")));
}

// The rows reach an input in three ways: by its full name, by a name that becomes parcels.rst once
// the Idrisi32 entry adds its extension, and through dem.rdc, the header without which the DEM
// cannot be read.
void MainWindowTest::outputOntoAnInputIsRefused_data() {
  QTest::addColumn<QString>("output");
  QTest::addColumn<int>("filter");
  QTest::newRow("the DEM") << "dem.rst" << 2;
  QTest::newRow("the parcel map, no extension") << "parcels" << 2;
  QTest::newRow("the DEM's header by the Idrisi16 entry") << "dem.rdc" << 1;
}

// Saving over the DEM or the parcel map would destroy it: refused, and the input is untouched.
void MainWindowTest::outputOntoAnInputIsRefused() {
  QFETCH(QString, output);
  QFETCH(int, filter);
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  const QStringList inputs{"dem.rst", "dem.rdc", "parcels.rst", "parcels.rdc"};
  // The bytes of both data files and both headers are kept from before the window exists, to prove
  // at the end that none of the four changed.
  QList<QByteArray> before;
  for (const QString& f : inputs) before << ReadAll(box.path(f));
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst");
  // Refused, and the save dialog shown again (then cancelled).
  dialogs.saveAnswers << SaveAnswer{box.path(output), filter} << SaveAnswer{};
  MainWindow w(dialogs, MainWindowStart{false});
  w.runLsFactor();
  // No run was started, since the second save dialog was cancelled; the wait has to succeed for an
  // idle window too.
  QVERIFY(WaitForRun(w));
  QCOMPARE(dialogs.errors.size(), 1);
  QVERIFY2(dialogs.errors.at(0).contains("is the same file as the input"), qPrintable(dialogs.errors.at(0)));
  QCOMPARE(dialogs.saveCalls.size(), 2);
  // The user is not asked whether to overwrite an input: the choice is refused outright.
  QVERIFY(dialogs.questions.isEmpty());
  for (int i = 0; i < inputs.size(); ++i) QCOMPARE(ReadAll(box.path(inputs.at(i))), before.at(i));
}

void MainWindowTest::secondRunOffersTheFirstChoice() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  ScriptedDialogs dialogs;
  // Each command asks for both inputs again, so two commands need four answers.
  dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst") << box.path("dem.rst")
                      << box.path("parcels.rst");
  dialogs.saveAnswers << SaveAnswer{box.path("first.grd"), 3} << SaveAnswer{};
  MainWindow w(dialogs, MainWindowStart{false});
  QCOMPARE(dialogs.saveCalls.size(), 0);
  w.runUpslopeArea();
  QVERIFY(WaitForRun(w));
  w.runLsFactor();
  QCOMPARE(dialogs.saveCalls.size(), 2);
  // The first dialog starts on entry 1. The second, opened by the other command, proposes the file
  // and the entry of the first run, so the two commands share the last choice.
  QCOMPARE(dialogs.saveCalls.at(0).filterIndex, 1);
  QCOMPARE(dialogs.saveCalls.at(1).fileName, box.path("first.grd"));
  QCOMPARE(dialogs.saveCalls.at(1).filterIndex, 3);
  // Cancelled: nothing computed, and the status says so rather than "Done".
  QCOMPARE(w.statusText(), QStringLiteral("Cancelled"));
  QVERIFY(!w.running());
}

void MainWindowTest::pitWithoutOutletWritesNothing() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  CopyInput(box, "closed");
  CopyInput(box, "parcels");
  WriteSettings("[RA]\nFD=1\nPIT=1\n");
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("closed.rst") << box.path("parcels.rst");
  dialogs.saveAnswers << SaveAnswer{box.path("pit.rst"), 2};
  MainWindow w(dialogs, MainWindowStart{false});
  StatusLog log(w);
  w.runUpslopeArea();
  // The missing outlet is found during the computation, after the output was chosen, so the error
  // arrives while waiting here and not from the command call.
  QVERIFY(WaitForRun(w));
  QCOMPARE(dialogs.errors,
           QStringList{"Hilvan|No outlet was found\nplease check quality of DEM or\nuncheck pit correction option"});
  QVERIFY(!QFile::exists(box.path("pit.rst")));
  // The engine's texts must match the reference list, followed by the first line of the error in
  // place of a "Done" text.
  QCOMPARE(log.texts, ReadLines(GoldenExpected("closed-pit.status")) << "No outlet was found");
}

void MainWindowTest::failedWriteIsReportedAndTheProgramStaysUsable() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  ScriptedDialogs dialogs;
  // The third, empty answer is for the second command at the end: it cancels that command at its
  // DEM dialog.
  dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst") << "";
  // The folder is not created by the test, so the run can compute its result but cannot write it.
  dialogs.saveAnswers << SaveAnswer{box.path("missing-folder/out.rst"), 2};
  MainWindow w(dialogs, MainWindowStart{false});
  w.runUpslopeArea();
  // The wait also succeeds for a run that ended in an error; the failure itself is checked in the
  // lines below.
  QVERIFY(WaitForRun(w));
  QCOMPARE(dialogs.errors.size(), 1);
  QVERIFY2(dialogs.errors.at(0).startsWith("Hilvan|"), qPrintable(dialogs.errors.at(0)));
  QCOMPARE(w.statusText(), dialogs.errors.at(0).mid(7).section('\n', 0, 0));
  QVERIFY(Action(w, "LSmenu")->isEnabled());
  w.runLsFactor();  // usable again: the next command asks for a DEM
  // Two open calls belong to the failed run. The third shows that the new command got as far as
  // asking for a DEM.
  QCOMPARE(dialogs.openCalls.size(), 3);
}

void MainWindowTest::commandsWaitWhileARunComputes() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst");
  dialogs.saveAnswers << SaveAnswer{box.path("busy.rst"), 2};
  MainWindow w(dialogs, MainWindowStart{false});
  // The window must be shown: a child of a hidden window does not count as visible, so the
  // progress bar check below would fail.
  w.show();
  w.runLsFactor();
  // The end of a run reaches the window through its event loop, so it is still running here.
  QVERIFY(w.running());
  for (const char* name : {"LSmenu", "Updrainmenu", "Close1", "Convert1"}) QVERIFY2(!Action(w, name)->isEnabled(), name);
  for (const char* name : {"SpeedButton1", "SpeedButton2", "BitBtn1"})
    QVERIFY2(!w.findChild<QToolButton*>(name)->isEnabled(), name);
  QVERIFY(w.findChild<QProgressBar*>("Progress")->isVisible());
  w.runLsFactor();  // ignored: no further dialog is asked for
  QCOMPARE(dialogs.openCalls.size(), 2);
  // Queued before close(), because the question is asked inside that call.
  dialogs.questionAnswers << false;
  QVERIFY(!w.close());  // the user keeps the run: the window and the grids stay
  QVERIFY(w.isVisible());
  QCOMPARE(dialogs.questions, QStringList{"A run is in progress. Cancel it and close Hilvan?"});
  QVERIFY(WaitForRun(w));
  QVERIFY(Action(w, "LSmenu")->isEnabled());
  QVERIFY(QFile::exists(box.path("busy.rst")));
  QVERIFY(!w.findChild<QProgressBar*>("Progress")->isVisible());
  // The one queued answer was used above. With the run over, closing has to work without another.
  QVERIFY(w.close());
}

void MainWindowTest::cancelledRunLeavesTheFolderAsItWas_data() {
  QTest::addColumn<bool>("byClosing");
  QTest::newRow("Cancel button") << false;
  QTest::newRow("closing the window") << true;
}

void MainWindowTest::cancelledRunLeavesTheFolderAsItWas() {
  QFETCH(bool, byClosing);
  Sandbox box;
  // Large enough that the run is still computing when the cancel comes.
  const int side = 1200;
  // A plane falling to the south and east with a ripple of 0 to 0.6 on it, so neighbouring cells
  // do not simply repeat one slope. At (1, 1) the ripple term is 48 % 13 = 9, which gives 999 +
  // 0.45 = 999.45.
  WriteRaster(RasterFormat::Idrisi32, box.path("dem.rst"), side, side,
              [](int r, int c) { return 1000.0 - r * 0.7 - c * 0.3 + ((r * 31 + c * 17) % 13) * 0.05; });
  {
    ProjectState s;
    // The sizes are set before AllocGraster, which takes the state to size the grid. At 10 m per
    // cell, 1200 cells put the far edges at 12000.
    s.Rows = s.Cols = side;
    s.Resolution = 10;
    s.MaxX = s.MaxY = 10.0 * side;
    Graster parcels;
    AllocGraster(s, parcels);
    // Parcels are blocks of about 100 by 100 cells. The block column is at most 12, below the
    // factor 20, so no two blocks share a number. The last cell gets 1 + 12 * 20 + 12 = 253, which
    // fits in 16 bits.
    for (int r = 1; r <= side; ++r)
      for (int c = 1; c <= side; ++c) parcels[r][c] = static_cast<std::int16_t>(1 + (r / 100) * 20 + c / 100);
    WriteIdrisi32Integer(side, side, box.path("parcels.rst").toStdString(), parcels, Georeference::Of(s));
  }
  // An earlier result the cancelled run would have replaced.
  WriteRaster(RasterFormat::Idrisi32, box.path("out.rst"), 2, 2, [](int r, int c) { return r * 10 + c; });
  // Maps each file name to its bytes. Comparing two such maps finds a changed file as well as one
  // that was added, for example a leftover partial output, or removed.
  QMap<QString, QByteArray> before;
  for (const QString& f : QDir(box.path(".")).entryList(QDir::Files)) before[f] = ReadAll(box.path(f));

  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst");
  dialogs.saveAnswers << SaveAnswer{box.path("out.rst"), 2};
  dialogs.questionAnswers << true;  // replace out.rst and out.rdc
  auto* w = new MainWindow(dialogs, MainWindowStart{false});
  // Closing must not delete the window: the test still reads its status, output and visibility
  // afterwards, and deletes it itself at the end.
  w->setAttribute(Qt::WA_DeleteOnClose, false);
  w->show();
  w->runLsFactor();
  QVERIFY(w->running());
  // The end of the run is delivered by the event loop, which has not run since the command
  // started, so the spy is still in time to catch it.
  QSignalSpy finished(w, &MainWindow::runFinished);
  if (byClosing) {
    dialogs.questionAnswers << true;
    QVERIFY(!w->close());  // the run must stop first
    // The first question was about replacing the earlier result, the second about cancelling the
    // run and closing.
    QCOMPARE(dialogs.questions.size(), 2);
  } else {
    auto* cancel = w->findChild<QPushButton*>("CancelRun");
    QVERIFY(cancel->isVisible());
    QTest::mouseClick(cancel, Qt::LeftButton);
  }
  // Waiting runs the event loop, which lets the worker's end reach the window. The limit is two
  // minutes.
  QVERIFY(finished.wait(120000));
  // A cancelled run is not a failure: no error box appears, and the status line alone tells of it.
  QCOMPARE(dialogs.errors, QStringList());
  QCOMPARE(w->statusText(), QStringLiteral("Cancelled"));
  // Without a finished result there is no output to name, although a file had been chosen.
  QCOMPARE(w->lastOutput(), QString());
  // Closing was asked for: the window closes once the run has stopped.
  QCOMPARE(w->isVisible(), !byClosing);
  QMap<QString, QByteArray> after;
  for (const QString& f : QDir(box.path(".")).entryList(QDir::Files)) after[f] = ReadAll(box.path(f));
  QVERIFY(after == before);
  delete w;
}

void MainWindowTest::recentRastersOutliveTheWindow() {
  if (!HaveGolden()) QSKIP("reference data not found");
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  WriteSettings("[RA]\nFD=1\n");
  // Kept before the first window runs, to show later that remembering folders and rasters left the
  // model settings untouched.
  const QByteArray modelSettings = ReadAll(box.settingsFile());
  {
    // The inner scope destroys the first window before the second is built, so the second can know
    // the rasters only from what was stored on disk.
    ScriptedDialogs dialogs;
    dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst");
    dialogs.saveAnswers << SaveAnswer{box.path("up.rst"), 2};
    MainWindow w(dialogs, MainWindowStart{false});
    w.runUpslopeArea();
    QVERIFY(WaitForRun(w));
  }
  // A new window, as after a restart elsewhere: the last folder and the recent rasters are back.
  QDir::setCurrent(QDir::tempPath());
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  // Building the window is enough to bring the folder back. The canonical path is compared because
  // a temporary folder may be reached through a symbolic link.
  QCOMPARE(QDir::currentPath(), QFileInfo(box.path(".")).canonicalFilePath());
  auto* menu = w.findChild<QMenu*>("RecentMenu");
  // The signal is sent by hand so that the menu can bring its entries up to date without being
  // opened on screen.
  emit menu->aboutToShow();
  QStringList items;
  for (QAction* a : menu->actions()) items << a->text();  // section titles and files
  QCOMPARE(items, (QStringList{"Results", "up.rst", "DEMs", "dem.rst", "Parcel maps", "parcels.rst"}));
  // Kept apart from the model's settings file.
  QCOMPARE(ReadAll(box.settingsFile()), modelSettings);
  QVERIFY(QFile::exists(box.path("config/hilvan/desktop.ini")));
}

void MainWindowTest::oneViewerShowsEachFile() {
  QVERIFY2(HaveGolden(), "reference data not found");
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  // Three calls in a row: two with a file, one without. They must share one viewer, and the call
  // without a file leaves the last one, parcels.rst, on display.
  w.openViewer(GoldenInput("dem.rst"));
  w.openViewer(GoldenInput("parcels.rst"));
  w.openViewer();
  const auto viewers = w.findChildren<DisplayWindow*>();
  QCOMPARE(viewers.size(), 1);
  QCOMPARE(viewers.at(0)->windowTitle(), QStringLiteral("Display - parcels.rst"));
  // Closed, it is made anew by the next command.
  viewers.at(0)->close();
  // The closed viewer is deleted through the event loop, so the count is polled until it drops to
  // 0; only then does the next call have to make a new one.
  QTRY_COMPARE(w.findChildren<DisplayWindow*>().size(), 0);
  w.openViewer();
  QCOMPARE(w.findChildren<DisplayWindow*>().size(), 1);
}

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
