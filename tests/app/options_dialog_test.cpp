// The options dialog against a real settings file in a fresh configuration folder.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "app/main_window.h"
#include "app/options_dialog.h"
#include "app/radio_group.h"
#include "scripted_dialogs.h"
#include "test_support.h"

using namespace hilvan;
using namespace hilvan::gui;
using namespace hilvan::gui::test;

namespace {

// The dialog the main window just opened (several may be open; the newest is last).
OptionsDialog* Newest(MainWindow& w) {
  // findChildren gives an empty list when no dialog is open, and the result is then null. Most
  // tests dereference it straight away, so an options dialog has to be opened first.
  const auto all = w.findChildren<OptionsDialog*>();
  return all.isEmpty() ? nullptr : all.last();
}

// Looks the group up by object name at any depth below d; a name that matches nothing gives null,
// which callers do not check.
RadioGroup* Group(QWidget* d, const char* name) { return d->findChild<RadioGroup*>(QString::fromLatin1(name)); }

// key=value lines of the settings file, in file order, section headers as they are.
QStringList FileLines(const Sandbox& box) {
  QString text = QString::fromUtf8(ReadAll(box.settingsFile()));
  // Dropping carriage returns and, below, empty lines makes the comparison independent of line
  // endings and blank lines; the order and text of the remaining lines still count.
  text.remove(QLatin1Char('\r'));
  QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  return lines;
}

// A button's caption as the user sees it: "&&" shows one "&", a single "&" marks a mnemonic.
QString Shown(const QAbstractButton* button) {
  QString text = button->text();
  // The doubled ampersands are parked as \x01 before single ones are removed, or both would
  // vanish: "A && B" becomes "A \x01 B", then "A & B".
  text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  text.remove(QLatin1Char('&'));
  return text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

void ClickOk(QWidget* d) { QTest::mouseClick(d->findChild<QPushButton*>("BitBtn1"), Qt::LeftButton); }

}  // namespace

// Drives the options dialog through its widgets and checks the outcome in the settings file, the
// main window's labels and a reopened dialog. Each test builds its own Sandbox, ScriptedDialogs
// and MainWindow, in that order, so the window is destroyed before the two objects it was set up
// with. A slot ending in _data supplies the rows for the slot of the same name, which runs once
// per row.
class OptionsDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void defaultsAndFirstSave();
  void subOptionsRoundTrip_data();
  void subOptionsRoundTrip();
  void cancelWritesNothing();
  void upDownStepsAndWraps_data();
  void upDownStepsAndWraps();
  void typedConnectivityIsSavedAsTyped();
  void connectivityIsCheckedAtOk_data();
  void connectivityIsCheckedAtOk();
  void unwritableSettingsKeepTheDialogOpen();
};

void OptionsDialogTest::defaultsAndFirstSave() {
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  w.openRoutingOptions();
  OptionsDialog* d = Newest(w);
  QVERIFY(d);
  QVERIFY(d->isVisible());
  QVERIFY(!d->isModal());
  QCOMPARE(d->windowTitle(), QStringLiteral("Options"));
  QCOMPARE(d->findChild<QTabWidget*>("PageControl1")->currentWidget()->objectName(), QStringLiteral("Routing"));
  QCOMPARE(Group(d, "RG1")->itemIndex(), 1);
  QCOMPARE(d->findChild<QLineEdit*>("Edit1")->text(), QStringLiteral("0"));
  QVERIFY(!d->findChild<QCheckBox*>("CheckBox1")->isChecked());
  QCOMPARE(Group(d, "RG2")->itemIndex(), 0);
  // The "&" of the name is shown, not taken for a mnemonic, in both groups that name it.
  for (const char* group : {"RG2", "RG3"}) {
    const QRadioButton* item = Group(d, group)->item(0);
    QCOMPARE(Shown(item), QStringLiteral("Wischmeier & Smith (1978)"));
    QVERIFY(QKeySequence::mnemonic(item->text()).isEmpty());
  }
  // isHidden reads the group's own state; isVisible would also be false merely because an
  // enclosing tab page is not the current one.
  QVERIFY(Group(d, "RG3")->isHidden());
  QVERIFY(Group(d, "RG4")->isHidden());
  ClickOk(d);
  // Each radio group is saved as one flag per item: index 1 of RG1 gives SD=0, FD=1, MF=0. The
  // hidden groups are written too, with NESEMC89 and BETA2 set. Comparing the whole list also
  // fixes the order and shows that an unticked FillCheckBox adds no line here.
  QCOMPARE(FileLines(box), (QStringList{"[RA]", "TFCA=0", "SD=0", "FD=1", "MF=0", "PIT=0", "[LS]", "WS78=1", "MC89=0",
                                        "GO91=0", "NE97=0", "NESEWS78=0", "NESEMC89=1", "BETA1=0", "BETA2=1",
                                        "BETA3=0"}));
  // The release needs the event loop, so the check polls while events are processed; d must not be
  // used from here on.
  QTRY_VERIFY(w.findChildren<OptionsDialog*>().isEmpty());  // released on close
}

// The four numbers are zero-based radio indexes. Equation 1 shows RG4, 3 shows RG3 and 2 shows
// neither, so the Govers row proves that sub-options are kept even while both groups are hidden.
void OptionsDialogTest::subOptionsRoundTrip_data() {
  QTest::addColumn<int>("routing");
  QTest::addColumn<int>("equation");
  QTest::addColumn<int>("nearing");
  QTest::addColumn<int>("ratio");
  QTest::addColumn<QString>("routingLabel");
  QTest::addColumn<QString>("equationLabel");
  QTest::newRow("McCool, high ratio") << 0 << 1 << 1 << 2 << "Steepest Descent" << "McCool";
  QTest::newRow("Nearing, Wischmeier-Smith exponent") << 2 << 3 << 0 << 1 << "Multiple Flow" << "Nearing";
  QTest::newRow("Govers") << 1 << 2 << 1 << 0 << "Flux Decomposition" << "Govers";
}

void OptionsDialogTest::subOptionsRoundTrip() {
  QFETCH(int, routing);
  QFETCH(int, equation);
  QFETCH(int, nearing);
  QFETCH(int, ratio);
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  w.openLsOptions();
  OptionsDialog* d = Newest(w);
  // The visibility checks below depend on this page being current, since isVisible also needs
  // every ancestor to be shown.
  QCOMPARE(d->findChild<QTabWidget*>("PageControl1")->currentWidget()->objectName(), QStringLiteral("LS"));
  Group(d, "RG1")->item(routing)->click();
  Group(d, "RG2")->item(equation)->click();
  // Only the sub-options of the chosen equation are shown.
  QCOMPARE(Group(d, "RG3")->isVisible(), equation == 3);
  QCOMPARE(Group(d, "RG4")->isVisible(), equation == 1);
  // Both groups are set whichever one is showing, because the reopened dialog must bring back the
  // hidden choice as well.
  Group(d, "RG3")->setItemIndex(nearing);
  Group(d, "RG4")->setItemIndex(ratio);
  d->findChild<QCheckBox*>("CheckBox1")->setChecked(true);
  QVERIFY(!d->findChild<QCheckBox*>("FillCheckBox")->isChecked());
  d->findChild<QCheckBox*>("FillCheckBox")->setChecked(true);
  ClickOk(d);
  // QTEST compares with the named column of the current row, which is why the two label columns
  // are not fetched above.
  QTEST(w.findChild<QLabel*>("Label1")->text(), "routingLabel");
  QTEST(w.findChild<QLabel*>("Label4")->text(), "equationLabel");

  w.openRoutingOptions();
  OptionsDialog* again = Newest(w);
  // After OK the first dialog may already be released, so d is compared as an address and not
  // dereferenced.
  QVERIFY(again != d);
  QCOMPARE(Group(again, "RG1")->itemIndex(), routing);
  QCOMPARE(Group(again, "RG2")->itemIndex(), equation);
  QCOMPARE(Group(again, "RG3")->itemIndex(), nearing);
  QCOMPARE(Group(again, "RG4")->itemIndex(), ratio);
  QCOMPARE(Group(again, "RG3")->isHidden(), equation != 3);
  QCOMPARE(Group(again, "RG4")->isHidden(), equation != 1);
  QVERIFY(again->findChild<QCheckBox*>("CheckBox1")->isChecked());
  QVERIFY(again->findChild<QCheckBox*>("FillCheckBox")->isChecked());
  // Reading the file afresh shows that the choices reached the disk. In the McCool row, ratio 2
  // must give BETA3 true and nearing 1 must give NESEWS78 false.
  const ModelOptions o = LoadOptions(DefaultSettingsPath());
  QVERIFY(o.PIT);
  QVERIFY(o.FILL);
  QCOMPARE(o.BETA3, ratio == 2);
  QCOMPARE(o.NESEWS78, nearing == 0);
}

void OptionsDialogTest::cancelWritesNothing() {
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  w.openRoutingOptions();
  OptionsDialog* first = Newest(w);
  ClickOk(first);
  // The first OK creates the file, giving cancel something to be compared with byte by byte.
  const QByteArray before = ReadAll(box.settingsFile());
  w.openRoutingOptions();
  w.openLsOptions();  // two dialogs at once
  // The dialog closed by OK may still await release, so the count can start at 3 before settling
  // at 2.
  QTRY_COMPARE(w.findChildren<OptionsDialog*>().size(), 2);
  OptionsDialog* d = Newest(w);
  Group(d, "RG1")->item(0)->click();
  Group(d, "RG2")->item(3)->click();
  d->findChild<QLineEdit*>("Edit1")->setText("77");
  d->findChild<QCheckBox*>("CheckBox1")->setChecked(true);
  QTest::mouseClick(d->findChild<QPushButton*>("BitBtn2"), Qt::LeftButton);
  QCOMPARE(ReadAll(box.settingsFile()), before);
  QTRY_COMPARE(w.findChildren<OptionsDialog*>().size(), 1);
  // Item 0 was picked before cancelling, yet the label still names item 1, the saved routing.
  QCOMPARE(w.findChild<QLabel*>("Label1")->text(), QStringLiteral("Flux Decomposition"));
}

void OptionsDialogTest::upDownStepsAndWraps_data() {
  QTest::addColumn<QString>("start");
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("after");
  QTest::newRow("up") << "5" << "UpButton" << "6";
  QTest::newRow("down") << "5" << "DownButton" << "4";
  QTest::newRow("100 wraps to 0") << "100" << "UpButton" << "0";
  QTest::newRow("0 wraps to 100") << "0" << "DownButton" << "100";
  // A typed 250 counts as the upper limit before the step, so one step down gives 99, not 249.
  QTest::newRow("typed beyond the range") << "250" << "DownButton" << "99";
}

void OptionsDialogTest::upDownStepsAndWraps() {
  QFETCH(QString, start);
  QFETCH(QString, button);
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  w.openRoutingOptions();
  OptionsDialog* d = Newest(w);
  auto* edit = d->findChild<QLineEdit*>("Edit1");
  // The text is set directly, so a correct result shows that stepping starts from what the field
  // holds, not from the value the dialog opened with.
  edit->setText(start);
  QWidget* upDown = d->findChild<QWidget*>("UpDown1");
  QTest::mouseClick(upDown->findChild<QToolButton*>(button), Qt::LeftButton);
  QTEST(edit->text(), "after");
}

void OptionsDialogTest::typedConnectivityIsSavedAsTyped() {
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  w.openRoutingOptions();
  OptionsDialog* d = Newest(w);
  d->findChild<QLineEdit*>("Edit1")->setText("$1E");
  ClickOk(d);
  // The file keeps the typed notation, while loading turns hexadecimal 1E into 1 * 16 + 14 = 30.
  QVERIFY(FileLines(box).contains("TFCA=$1E"));
  QCOMPARE(LoadOptions(DefaultSettingsPath()).TFCA, 30);
}

// The field is read by the settings file's own parser, and a percentage is all it may hold.
void OptionsDialogTest::connectivityIsCheckedAtOk_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("message");  // empty: saved
  QTest::addColumn<int>("saved");
  QTest::newRow("letters") << "12a" << "'12a' is not a valid integer value" << 0;
  // U+0663 is a digit in Unicode but not in ASCII; a parser relying on a general Unicode digit
  // test would let it through.
  QTest::newRow("other digits") << QString::fromUtf8("0x\u0663") << QString::fromUtf8("'0x\u0663' is not a valid integer value") << 0;
  QTest::newRow("above") << "101" << "Parcel connectivity is a percentage from 0 to 100, not 101" << 0;
  QTest::newRow("below") << "-5" << "Parcel connectivity is a percentage from 0 to 100, not -5" << 0;
  // Eight F digits fill 32 bits and read as -1 when signed, so the range check refuses the value
  // and the message shows -1.
  QTest::newRow("hex wrapping") << "$FFFFFFFF" << "Parcel connectivity is a percentage from 0 to 100, not -1" << 0;
  // Nine hexadecimal digits are accepted because the leading zeros add nothing: the value is 16.
  QTest::newRow("long hex") << "0x000000010" << "" << 16;
  QTest::newRow("blanks") << " 100 " << "" << 100;
}

void OptionsDialogTest::connectivityIsCheckedAtOk() {
  QFETCH(QString, text);
  QFETCH(QString, message);
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  w.openRoutingOptions();
  // An accepted value closes and releases the dialog; QPointer then turns null instead of
  // dangling, so the check in the refusal branch can test d first.
  QPointer<OptionsDialog> d = Newest(w);
  d->findChild<QLineEdit*>("Edit1")->setText(text);
  ClickOk(d);
  if (message.isEmpty()) {
    QVERIFY(dialogs.messages.isEmpty());
    QTEST(LoadOptions(DefaultSettingsPath()).TFCA, "saved");
  } else {
    QCOMPARE(dialogs.messages, QStringList{message});
    QVERIFY(d && d->isVisible());
    // The sandbox starts without a settings file, so its absence proves that a refused value wrote
    // nothing at all.
    QVERIFY(!QFile::exists(box.settingsFile()));
  }
}

void OptionsDialogTest::unwritableSettingsKeepTheDialogOpen() {
  Sandbox box;
  ScriptedDialogs dialogs;
  MainWindow w(dialogs, MainWindowStart{false});
  w.openRoutingOptions();
  OptionsDialog* d = Newest(w);
  // The configuration folder becomes a file: nothing can be written below it.
  const QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
  QVERIFY(QDir(config).removeRecursively());
  // Opening for writing creates an empty file at the folder's own path. Unlike removed write
  // permission, this also stops a privileged user from creating anything below it.
  QFile blocker(config);
  QVERIFY(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Group(d, "RG1")->item(2)->click();
  ClickOk(d);
  QCOMPARE(dialogs.errors.size(), 1);
  QVERIFY2(dialogs.errors.at(0).startsWith("Hilvan|Unable to write to "), qPrintable(dialogs.errors.at(0)));
  QVERIFY(d->isVisible());
  // Item 2 was picked, but the window keeps the earlier routing because a choice that could not be
  // saved is not taken over.
  QCOMPARE(w.findChild<QLabel*>("Label1")->text(), QStringLiteral("Flux Decomposition"));
}

// QTEST_MAIN supplies main with an application object, which widgets need. The .moc include after
// it is required because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_MAIN(OptionsDialogTest)
#include "options_dialog_test.moc"
