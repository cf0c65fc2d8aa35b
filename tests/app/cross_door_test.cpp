// The desktop door against the command line: for the defaults and every value of every model option
// of the option table, the main window's run and the real hilvan-cli, reading the same settings
// file, write the same bytes.
#include <QProcess>
#include <QTest>

#include "app/main_window.h"
#include "scripted_dialogs.h"
#include "terrain/option_table.h"
#include "test_support.h"

using namespace hilvan;
using namespace hilvan::gui;
using namespace hilvan::gui::test;

// Runs one model setup twice, through the main window and through the command-line program, and
// compares the two results byte for byte. The data method turns the option table into rows of
// name=value strings. The test method stores a row in the settings file, which is how the options
// reach both runs: the command line itself names just the inputs and the output. The window writes
// desktop.rst first, then the second process writes cli.rst in the same sandbox folder.
class CrossDoorTest : public QObject {
  Q_OBJECT

 private slots:
  void desktopWritesTheBytesOfTheCommandLine_data();
  void desktopWritesTheBytesOfTheCommandLine();
};

void CrossDoorTest::desktopWritesTheBytesOfTheCommandLine_data() {
  QTest::addColumn<bool>("ls");
  QTest::addColumn<QStringList>("options");  // command-line names and values: "routing=multiple"
  QTest::newRow("ls defaults") << true << QStringList{};
  QTest::newRow("upslope defaults") << false << QStringList{};
  for (const OptionRow& row : OptionTable()) {
    if (row.scope == OptionScope::Run) continue;
    QStringList values;
    if (row.kind == OptionKind::Choice) {
      for (const auto& v : row.values) values << QString::fromUtf8(v.name.data(), static_cast<int>(v.name.size()));
    } else if (row.kind == OptionKind::Integer) {
      // An integer option is tried at both ends of its range and in the middle: a range of 0 to
      // 100 gives 0, 50 and 100.
      values << QString::number(row.minimum) << QString::number((row.minimum + row.maximum) / 2)
             << QString::number(row.maximum);
    } else {
      values << QStringLiteral("on") << QStringLiteral("off");
    }
    const QString name = QString::fromUtf8(row.cli.data(), static_cast<int>(row.cli.size()));
    for (const QString& value : values) {
      QStringList given{name + QLatin1Char('=') + value};
      // An option that counts only under another setting gets that setting placed in front, so the
      // test applies both, the condition first.
      if (!row.appliesWhen.empty()) given.prepend(QString::fromUtf8(row.appliesWhen.data(), static_cast<int>(row.appliesWhen.size())));
      // The first column picks the command. Outside the Ls scope, connectivity=50 is the one pair
      // that selects the upslope run; the other rows made here run LS.
      QTest::newRow(qPrintable(given.join(QLatin1Char(' ')))) << (row.scope == OptionScope::Ls || name != "connectivity" || value != "50")
                                                               << given;
    }
  }
}

void CrossDoorTest::desktopWritesTheBytesOfTheCommandLine() {
  QVERIFY2(HaveGolden(), "reference data not found");
  QFETCH(bool, ls);
  QFETCH(QStringList, options);
  Sandbox box;
  CopyInput(box, "dem");
  CopyInput(box, "parcels");
  // The options go into the settings file as the Options dialog would write them.
  OptionValues given;
  for (const QString& o : options) {
    const auto parts = o.split(QLatin1Char('='));
    given.Set(parts.at(0).toStdString(), parts.at(1).toStdString());
  }
  ModelOptions flags = DefaultModelOptions();
  given.ApplyTo(flags);
  // The two defaults rows save nothing, so they compare what each program falls back to without
  // stored options.
  if (!options.isEmpty()) SaveOptions(DefaultSettingsPath(), OptionsToSave(flags));

  ScriptedDialogs dialogs;
  dialogs.openAnswers << box.path("dem.rst") << box.path("parcels.rst");
  dialogs.saveAnswers << SaveAnswer{box.path("desktop.rst"), 2};
  MainWindow w(dialogs, MainWindowStart{false});
  ls ? w.runLsFactor() : w.runUpslopeArea();
  QVERIFY(WaitForRun(w));
  QCOMPARE(dialogs.errors, QStringList());

  QProcess cli;
  cli.setWorkingDirectory(box.path(QString()));
  cli.start(QStringLiteral(HILVAN_CLI_PATH), {ls ? "ls" : "upslope", "--dem", "dem.rst", "--parcels", "parcels.rst",
                                               "--out", "cli.rst", "--quiet"});
  QVERIFY(cli.waitForFinished(120000));
  QCOMPARE(cli.exitCode(), 0);
  for (const char* ext : {".rst", ".rdc"}) {
    const QByteArray desktop = ReadAll(box.path(QStringLiteral("desktop") + ext));
    // Two empty readings would compare equal, so the window's file must have content before the
    // comparison counts.
    QVERIFY(!desktop.isEmpty());
    QVERIFY2(desktop == ReadAll(box.path(QStringLiteral("cli") + ext)), ext);
  }
}

QTEST_MAIN(CrossDoorTest)
#include "cross_door_test.moc"
