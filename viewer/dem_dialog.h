#pragma once
// The DEM input dialog: one request, one open-file dialog, one read into a real grid.
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

#include "raster/project_state.h"

class QWidget;

namespace hilvan::gui {

class Dialogs;

// Result texts of a read request: empty when cancelled, "error" when the file was refused (the
// message has been shown), otherwise what the reader hands back. Errors other than a refusal
// propagate to the caller.
inline const QString kRefused = QStringLiteral("error");

// Runs `read` on the file the user has just chosen: a refusal is shown with its own text and gives
// kRefused; any other failure goes on to the caller with the file named in its message.
QString ReadChosenFile(QWidget* owner, Dialogs& dialogs, const QString& chosen, const std::function<std::string()>& read);

class DemDialog {
 public:
  DemDialog(QWidget* owner, Dialogs& dialogs) : owner_(owner), dialogs_(dialogs) {}

  static QStringList Filters();

  // An Idrisi16 or Idrisi32 raster of real values; returns the full chosen path.
  QString LoadDem(const QString& title, Rraster& grid, ProjectState& state);
  // A Surfer ASCII grid; returns the chosen file's name without its folder.
  QString LoadSurferGrid(const QString& title, Rraster& grid, ProjectState& state);

 private:
  QString Choose(const QString& title, int filterIndex);

  QWidget* owner_;
  Dialogs& dialogs_;
};

}  // namespace hilvan::gui
