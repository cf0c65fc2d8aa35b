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

// Replaces two global hooks for the length of a test: the function that opens URLs and the path of
// the installation record. Each helper sets its hook in the constructor and resets it with an
// empty value in the destructor, so that a replacement does not reach into the next test. A test
// typically writes a small record, triggers help or the home page, then compares the URLs the
// opener collected and the messages the scripted dialogs kept.
struct Opener {
  // The number is the first attempt that succeeds, counted from 1: with 2 the first URL fails and
  // the second opens, and 99 stands for a desktop that opens nothing. The lambda holds this
  // object's address, so the object must stay in place while it is installed.
  explicit Opener(int succeedFrom = 1) {
    SetUrlOpener([this, succeedFrom](const QUrl& url) {
      opened.append(url);
      // The URL was added just before, so the size is the number of the current attempt.
      return opened.size() >= succeedFrom;
    });
  }
  ~Opener() { SetUrlOpener({}); }
  QList<QUrl> opened;
};

// Sets the path alone and creates nothing: a test writes the file itself, or names a missing one
// to play a program without a record.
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
  void helpOpensTheInstalledStartPage_data();
  void helpOpensTheInstalledStartPage();
  void homePageIsTheProjectPageUntilThereIsAnAddress();
  void helpWithoutInstallationRecordSaysWhere();
  void homePageTriesThreeForms_data();
  void homePageTriesThreeForms();
  void aboutBoxAtStartAndFromTheMenu();
  void buildTreeRecordFindsTheHelpPages();
};

// With the page missing, the second column has no effect, because the opener is not called at all.
void HelpTest::helpOpensTheInstalledStartPage_data() {
  QTest::addColumn<bool>("pageThere");
  QTest::addColumn<bool>("opens");
  QTest::addColumn<QString>("message");  // %1: the page
  QTest::newRow("opened") << true << true << "";
  QTest::newRow("no browser or launcher") << true << false
                                          << "No web browser or launcher could open the help page.\nOpen it yourself: %1";
  QTest::newRow("page missing") << false << true << "The help page is missing:\n%1";
}

void HelpTest::helpOpensTheInstalledStartPage() {
  QFETCH(bool, pageThere);
  QFETCH(bool, opens);
  QFETCH(QString, message);
  Sandbox box;
  const QString page = box.path("share/help/Hilvanhome.htm");
  if (pageThere) {
    QDir().mkpath(box.path("share/help"));
    Write(page, "<html></html>");
  }
  Write(box.path("installation.ini"), "DIR=" + box.path("share").toUtf8() + "\n");
  InstallationRecord record(box.path("installation.ini"));
  Opener opener(opens ? 1 : 99);
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  w.show();
  w.activateWindow();
  // The F1 key below reaches its shortcut only in an active window.
  QVERIFY(QTest::qWaitForWindowActive(&w));
  // The help button and F1 alike.
  QTest::mouseClick(w.findChild<QWidget*>("SpeedButton4"), Qt::LeftButton);
  QTest::keyClick(&w, Qt::Key_F1);
  // Help is asked for twice, by button and by key, so each expected URL or message appears twice.
  const QList<QUrl> tried = pageThere ? QList<QUrl>{QUrl::fromLocalFile(page), QUrl::fromLocalFile(page)} : QList<QUrl>{};
  QCOMPARE(opener.opened, tried);
  const QStringList said = message.isEmpty() ? QStringList() : QStringList{message.arg(page), message.arg(page)};
  QCOMPARE(dialogs.messages, said);
}

void HelpTest::homePageIsTheProjectPageUntilThereIsAnAddress() {
  Sandbox box;
  Write(box.path("installation.ini"), "DIR=/opt/hilvan/share/hilvan\nHOMEPAGE=\n");
  InstallationRecord record(box.path("installation.ini"));
  Opener opener;
  ScriptedDialogs dialogs;
  AboutBox about(nullptr, dialogs);
  QTest::mouseClick(about.findChild<QWidget*>("StaticText1"), Qt::LeftButton);
  // The folder need not exist, since the opener just records the URL: an empty HOMEPAGE leads to
  // help/project.htm under DIR.
  QCOMPARE(opener.opened, QList<QUrl>{QUrl::fromLocalFile("/opt/hilvan/share/hilvan/help/project.htm")});
  // The page is installed with the others.
  QVERIFY(QFile::exists(QStringLiteral(HILVAN_SOURCE_DIR "/help/project.htm")));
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

// The address is tried as recorded, then with http for https, then with .html for .htm and https
// again. The attempts stop at the first that opens, and a message appears when the third has
// failed too.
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
  // QTEST fetches the expected column itself, which is why messages has no QFETCH above.
  QTEST(dialogs.messages, "messages");
}

void HelpTest::aboutBoxAtStartAndFromTheMenu() {
  Sandbox box;
  ScriptedDialogs dialogs;
  // No start argument here, unlike in the other tests: the window then shows its about box while
  // it is being built.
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
  // A closed box is deleted later by the event loop, so the count is polled rather than read once.
  QTRY_COMPARE(w.findChildren<AboutBox*>().size(), 1);  // each closes with its own OK
}

// No replacement record is set, so this reads the path the program uses by default.
void HelpTest::buildTreeRecordFindsTheHelpPages() {
  // The build writes the record beside the programs; it must lead to the start page.
  const auto record = ReadInstallation(InstallationFile());
  QVERIFY2(record.has_value(), qPrintable(InstallationFile()));
  QVERIFY2(QFile::exists(record->dir + "/help/Hilvanhome.htm"), qPrintable(record->dir));
}

QTEST_MAIN(HelpTest)
#include "help_test.moc"
