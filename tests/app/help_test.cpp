// Help, the about box and the home page, with the desktop's opener replaced by a recorder.
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "app/about_box.h"
#include "app/main_window.h"
#include "app/shell.h"
#include "scripted_dialogs.h"
#include "test_support.h"

using namespace hilvan;
using namespace hilvan::gui;
using namespace hilvan::gui::test;

namespace {

struct Opener {
  explicit Opener(int succeedFrom = 1) {
    SetUrlOpener([this, succeedFrom](const QUrl& url) {
      opened.append(url);
      return opened.size() >= succeedFrom;
    });
  }
  ~Opener() { SetUrlOpener({}); }
  QList<QUrl> opened;
};

struct InstallationRecord {
  explicit InstallationRecord(const QString& file) { SetInstallationFile(file); }
  ~InstallationRecord() { SetInstallationFile({}); }
};

void Write(const QString& file, const QByteArray& text) {
  QFile f(file);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(text);
}

}  // namespace

class HelpTest : public QObject {
  Q_OBJECT

 private slots:
  void helpOpensTheInstalledStartPage();
  void helpWithoutInstallationRecordSaysWhere();
  void homePageTriesThreeForms_data();
  void homePageTriesThreeForms();
  void aboutBoxAtStartAndFromTheMenu();
  void buildTreeRecordFindsTheHelpPages();
};

void HelpTest::helpOpensTheInstalledStartPage() {
  Sandbox box;
  Write(box.path("installation.ini"), "DIR=/opt/hilvan/share/hilvan\n");
  InstallationRecord record(box.path("installation.ini"));
  Opener opener;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  QTest::mouseClick(w.findChild<QWidget*>("SpeedButton4"), Qt::LeftButton);
  QCOMPARE(opener.opened, QList<QUrl>{QUrl::fromLocalFile("/opt/hilvan/share/hilvan/help/Hilvanhome.htm")});
  QVERIFY(dialogs.messages.isEmpty());
}

void HelpTest::helpWithoutInstallationRecordSaysWhere() {
  Sandbox box;
  InstallationRecord record(box.path("no-such-file.ini"));
  Opener opener;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  w.openHelp();
  QVERIFY(opener.opened.isEmpty());
  QCOMPARE(dialogs.messages, QStringList{"Could not open help\nOpen help in Hilvan/help directory"});
}

void HelpTest::homePageTriesThreeForms_data() {
  QTest::addColumn<int>("succeedFrom");
  QTest::addColumn<int>("attempts");
  QTest::addColumn<QStringList>("messages");
  QTest::newRow("first form opens") << 1 << 1 << QStringList();
  QTest::newRow("second form opens") << 2 << 2 << QStringList();
  QTest::newRow("no browser") << 99 << 3 << QStringList{"error while opening your web-browser"};
}

void HelpTest::homePageTriesThreeForms() {
  QFETCH(int, succeedFrom);
  QFETCH(int, attempts);
  Sandbox box;
  Write(box.path("installation.ini"), "DIR=/x\nHOMEPAGE=https://soil.example/hilvan/index.htm\n");
  InstallationRecord record(box.path("installation.ini"));
  Opener opener(succeedFrom);
  ScriptedDialogs dialogs;
  AboutBox about(nullptr, dialogs);
  QTest::mouseClick(about.findChild<QWidget*>("StaticText1"), Qt::LeftButton);
  QCOMPARE(opener.opened.size(), attempts);
  const QList<QUrl> forms = {QUrl("https://soil.example/hilvan/index.htm"), QUrl("http://soil.example/hilvan/index.htm"),
                             QUrl("https://soil.example/hilvan/index.html")};
  QCOMPARE(opener.opened, forms.mid(0, attempts));
  QTEST(dialogs.messages, "messages");
}

void HelpTest::aboutBoxAtStartAndFromTheMenu() {
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs);
  QList<AboutBox*> boxes = w.findChildren<AboutBox*>();
  QCOMPARE(boxes.size(), 1);
  AboutBox* first = boxes.first();
  QVERIFY(first->isVisible());
  QVERIFY(!first->isModal());
  QVERIFY(first->windowFlags() & Qt::WindowStaysOnTopHint);
  QCOMPARE(first->windowTitle(), QStringLiteral("About"));
  w.showAbout();
  QCOMPARE(w.findChildren<AboutBox*>().size(), 2);
  QTest::mouseClick(first->findChild<QPushButton*>("OKButton"), Qt::LeftButton);
  QTRY_COMPARE(w.findChildren<AboutBox*>().size(), 1);  // each closes with its own OK
}

void HelpTest::buildTreeRecordFindsTheHelpPages() {
  // The build writes the record beside the programs; it must lead to the start page.
  const auto record = ReadInstallation(InstallationFile());
  QVERIFY2(record.has_value(), qPrintable(InstallationFile()));
  QVERIFY2(QFile::exists(record->dir + "/help/Hilvanhome.htm"), qPrintable(record->dir));
}

QTEST_MAIN(HelpTest)
#include "help_test.moc"
