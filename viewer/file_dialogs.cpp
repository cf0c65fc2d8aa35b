#include "viewer/file_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace hilvan::gui {

namespace {
QStringList AnyCase(const QStringList& entries) {
  QStringList out;
  for (const QString& entry : entries) out << AnyCasePatterns(entry);
  return out;
}

// "Label (patterns)": the label, or the whole entry when it names no patterns.
QString LabelOf(const QString& entry) {
  const auto open = entry.lastIndexOf(QStringLiteral(" ("));
  if (!entry.endsWith(QLatin1Char(')')) || open < 0) return entry.trimmed();
  return entry.left(open).trimmed();
}
}  // namespace

QString AnyCasePatterns(const QString& entry) {
  const auto open = entry.lastIndexOf(QLatin1Char('('));
  if (!entry.endsWith(QLatin1Char(')')) || open < 0) return entry;
  QString patterns;
  for (const QChar ch : QStringView(entry).mid(open + 1, entry.size() - open - 2)) {
    if (ch.isLetter() && ch.toLower() != ch.toUpper()) {
      patterns += QLatin1Char('[') + ch.toLower() + ch.toUpper() + QLatin1Char(']');
    } else {
      patterns += ch;
    }
  }
  return entry.left(open + 1) + patterns + QLatin1Char(')');
}

int EntryOfChosenFilter(const QStringList& entries, const QString& chosen) {
  const int exact = static_cast<int>(entries.indexOf(chosen));
  if (exact >= 0) return exact + 1;
  const QString label = LabelOf(chosen);
  for (int i = 0; i < entries.size(); ++i) {
    if (LabelOf(entries.at(i)) == label) return i + 1;
  }
  return 0;
}

QString QtDialogs::getOpenFileName(QWidget* parent, const QString& title, const QString& directory,
                                   const QStringList& filters, int filterIndex) {
  QFileDialog dialog(parent, title, directory.isEmpty() ? QDir::currentPath() : directory);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  // The labels already name their patterns ("Surfer *.grd"): show them as they are.
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  const QStringList shown = AnyCase(filters);
  dialog.setNameFilters(shown);
  if (filterIndex >= 1 && filterIndex <= shown.size()) dialog.selectNameFilter(shown.at(filterIndex - 1));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

bool QtDialogs::getSaveFileName(QWidget* parent, SaveRequest& request) {
  QFileDialog dialog(parent, request.title);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  const QStringList shown = AnyCase(request.filters);
  dialog.setNameFilters(shown);
  // No default suffix: the name goes to the writer as the user typed it.
  dialog.setDefaultSuffix(QString());
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
  dialog.setSizeGripEnabled(true);
  const QString start = request.directory.isEmpty() ? QDir::currentPath() : request.directory;
  if (!request.fileName.isEmpty()) {
    dialog.selectFile(request.fileName);
  } else {
    dialog.setDirectory(start);
  }
  if (request.filterIndex >= 1 && request.filterIndex <= shown.size())
    dialog.selectNameFilter(shown.at(request.filterIndex - 1));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  // The entry decides the writer, so an entry the dialog reports in an unknown form is an
  // error, never a silent fall back to the first format.
  const int chosen = EntryOfChosenFilter(shown, dialog.selectedNameFilter());
  if (chosen == 0) {
    error(parent, QApplication::applicationName(),
          QStringLiteral("Unknown file type chosen: ") + dialog.selectedNameFilter());
    return false;
  }
  request.fileName = dialog.selectedFiles().constFirst();
  request.filterIndex = chosen;
  return true;
}

void QtDialogs::message(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, QApplication::applicationName(), text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}

bool QtDialogs::question(QWidget* parent, const QString& text) {
  return QMessageBox::question(parent, QApplication::applicationName(), text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

namespace {
Dialogs* g_override = nullptr;
}

Dialogs& AppDialogs() {
  static QtDialogs real;
  return g_override ? *g_override : real;
}

void SetAppDialogs(Dialogs* dialogs) { g_override = dialogs; }

QString MessageText(const std::string& engineText) {
  QString text = QString::fromStdString(engineText);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

QString FirstLine(const QString& text) { return text.section(QLatin1Char('\n'), 0, 0).trimmed(); }

}  // namespace hilvan::gui
