#pragma once
// Answers the toolkit's real file dialogs and message boxes the way a user does: picks the entry
// in the file-type box, types the name into the name field and presses Return.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QPointer>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QQueue>
#include <QTest>
#include <QTimer>

namespace hilvan::gui::test {

struct FileAnswer {
  explicit FileAnswer(QString typed = {}, int pick = 0, QString listed = {})
      : name(std::move(typed)), entry(pick), mustBeListed(std::move(listed)) {}
  QString name;          // typed into the name field (a name in the dialog's folder); empty: cancel
  int entry = 0;         // 1-based entry of the file-type box to pick first; 0 leaves it
  QString mustBeListed;  // a file name the dialog must show (under the picked entry) first
};

// What one file dialog offered.
struct FileDialogSeen {
  QString title;
  QStringList entries;     // the texts of the file-type box
  bool listed = true;      // mustBeListed was shown
  QStringList shownFiles;  // what the dialog listed when mustBeListed was asked for
  QString startEntry;      // the file-type entry the dialog opened on
  QString suggested;       // the name field as the dialog opened
  QString afterEntry;      // the name field once the entry was picked
};

class DialogDriver : public QObject {
 public:
  DialogDriver() {
    // The real dialogs of the toolkit, not the desktop's, whatever the platform offers.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    connect(&timer_, &QTimer::timeout, this, &DialogDriver::answer);
    timer_.start(10);
  }

  QQueue<FileAnswer> files;
  QQueue<bool> questions;  // true: Yes
  QList<FileDialogSeen> seen;
  QStringList messages;  // the texts of the message boxes closed
  QStringList failures;  // dialogs nobody expected

 private:
  void answer() {
    if (busy_) return;
    busy_ = true;
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      answerFile(dialog);
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      answerBox(box);
    } else if (auto* other = qobject_cast<QDialog*>(modal); other && other->objectName() == "FigureDialog") {
      other->accept();  // the figure's title, size and shading as offered
    }
    busy_ = false;
  }

  void answerFile(QFileDialog* dialog) {
    if (files.isEmpty()) {
      failures << QStringLiteral("unexpected file dialog: ") + dialog->windowTitle();
      dialog->reject();
      return;
    }
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!types || !name) {
      failures << QStringLiteral("not the toolkit's file dialog");
      dialog->reject();
      return;
    }
    if (dialog == answered_) {
      failures << QStringLiteral("the dialog did not take the answer: ") + dialog->windowTitle();
      dialog->reject();
      return;
    }
    FileAnswer next = files.head();
    if (waiting_ == nullptr || waiting_ != dialog) {
      waiting_ = dialog;
      FileDialogSeen record;
      record.title = dialog->windowTitle();
      for (int i = 0; i < types->count(); ++i) record.entries << types->itemText(i);
      record.suggested = name->text();
      record.startEntry = types->currentText();
      if (next.entry > 0) {
        // As with the keyboard: to the first entry, then down.
        types->setFocus();
        QTest::keyClick(types, Qt::Key_Home);
        for (int i = 1; i < next.entry; ++i) QTest::keyClick(types, Qt::Key_Down);
      }
      record.afterEntry = name->text();
      seen << record;
      deadline_ = QDeadlineTimer(5000);
    }
    if (!next.mustBeListed.isEmpty()) {
      // The listing fills in the background: look again on the next tick until it shows.
      auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
      QStringList shown;
      if (view && view->model()) {
        const QModelIndex root = view->rootIndex();
        for (int r = 0; r < view->model()->rowCount(root); ++r)
          shown << view->model()->index(r, 0, root).data().toString();
      }
      const bool listed = shown.contains(next.mustBeListed);
      if (!listed && !deadline_.hasExpired()) return;
      seen.last().listed = listed;
      seen.last().shownFiles = shown;
    }
    files.dequeue();
    waiting_ = nullptr;
    answered_ = dialog;
    if (next.name.isEmpty()) {
      dialog->reject();
      return;
    }
    // Typed into the focused name field of the active dialog, as a user's keys go: the dialog
    // follows the name with its file list only while the field has the focus.
    dialog->activateWindow();
    if (!QTest::qWaitForWindowActive(dialog, 1000)) failures << QStringLiteral("the dialog did not become active");
    name->setFocus();
    // As a user replaces a proposed name: select it all, then type over it.
    QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(name, Qt::Key_Backspace);
    // At a typist's pace: the dialog looks each partial name up in its folder.
    for (const QChar ch : next.name) {
      QTest::keyClicks(name, QString(ch));
      QTest::qWait(5);
    }
    // The dialog may still be reading its folder in the background: give it until the deadline
    // to take the name.
    auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* accept =
        box ? box->button(dialog->acceptMode() == QFileDialog::AcceptSave ? QDialogButtonBox::Save
                                                                          : QDialogButtonBox::Open)
            : nullptr;
    // The completion list a name in the folder opens closes as the user moves to the Save button.
    if (QCompleter* completer = name->completer(); completer && completer->popup()->isVisible()) {
      completer->popup()->hide();
    }
    while (accept && !accept->isEnabled() && !deadline_.hasExpired()) {
      QTest::qWait(20);
      if (name->text() != next.name) {
        name->clear();
        QTest::keyClicks(name, next.name);
      }
    }
    // Then the dialog's Open or Save button.
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* ok = buttons ? buttons->button(dialog->acceptMode() == QFileDialog::AcceptSave ? QDialogButtonBox::Save
                                                                                               : QDialogButtonBox::Open)
                              : nullptr;
    if (!ok || !ok->isEnabled()) {
      failures << QStringLiteral("no enabled accept button in ") + dialog->windowTitle() + QStringLiteral(" for ") +
                      name->text();
      dialog->reject();
      return;
    }
    ok->click();
  }

  void answerBox(QMessageBox* box) {
    messages << box->text();
    if (box->standardButtons() & QMessageBox::Yes) {
      if (questions.isEmpty()) failures << QStringLiteral("unexpected question: ") + box->text();
      const bool yes = !questions.isEmpty() && questions.dequeue();
      box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    } else {
      box->accept();
    }
  }

  QTimer timer_;
  bool busy_ = false;
  QFileDialog* waiting_ = nullptr;
  QPointer<QFileDialog> answered_;
  QDeadlineTimer deadline_;
};

}  // namespace hilvan::gui::test
