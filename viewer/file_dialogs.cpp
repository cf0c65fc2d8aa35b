#include "viewer/file_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace hilvan::gui {

QString QtDialogs::getOpenFileName(QWidget* parent, const QString& title, const QString& directory,
                                   const QStringList& filters, int filterIndex) {
  QFileDialog dialog(parent, title, directory.isEmpty() ? QDir::currentPath() : directory);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  // The labels already name their patterns ("Surfer *.grd"): show them as they are.
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setNameFilters(filters);
  if (filterIndex >= 1 && filterIndex <= filters.size()) dialog.selectNameFilter(filters.at(filterIndex - 1));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

bool QtDialogs::getSaveFileName(QWidget* parent, SaveRequest& request) {
  QFileDialog dialog(parent, request.title);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setNameFilters(request.filters);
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
  if (request.filterIndex >= 1 && request.filterIndex <= request.filters.size())
    dialog.selectNameFilter(request.filters.at(request.filterIndex - 1));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  request.fileName = dialog.selectedFiles().constFirst();
  const int chosen = static_cast<int>(request.filters.indexOf(dialog.selectedNameFilter()));
  request.filterIndex = chosen >= 0 ? chosen + 1 : 1;
  return true;
}

void QtDialogs::message(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, QApplication::applicationName(), text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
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

}  // namespace hilvan::gui
