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

// How a read request ended. Errors other than a refusal propagate to the caller.
enum class ReadOutcome {
  Read,       // `file` holds what the reader hands back
  Cancelled,  // the user closed the file dialog
  Refused,    // the reader refused the file; `message` (already shown) says why
};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Cancelled;
  QString file;
  QString message;
  bool read() const { return outcome == ReadOutcome::Read; }
};

// Runs `read` on the file the user has just chosen: a refusal is shown with its own text and gives
// ReadOutcome::Refused; any other failure goes on to the caller with the file named in its message.
ReadResult ReadChosenFile(QWidget* owner, Dialogs& dialogs, const QString& chosen,
                          const std::function<std::string()>& read);

// The open dialogs of the run commands offer their native entries first, so that the entry the
// dialog starts on stays the Idrisi one, then the rasters a GIS hands over.
QStringList RunInputFilters(QStringList nativeEntries);

// Whether a run reads the chosen file with the Idrisi readers as they always did: a name ending
// in exactly ".img", or in ".rst" in any case. Every other file goes to the readers that take any
// raster (Surfer grids, GeoTIFF and whatever else the raster library opens).
bool ReadsAsIdrisi(const QString& chosen);

class DemDialog {
 public:
  DemDialog(QWidget* owner, Dialogs& dialogs) : owner_(owner), dialogs_(dialogs) {}

  // The entries of the conversion tool and the viewer, which read the native formats only.
  static QStringList Filters();
  // The entries of the run commands' "Open DEM".
  static QStringList RunFilters();

  // An Idrisi16 or Idrisi32 raster of real values; returns the full chosen path.
  ReadResult LoadDem(const QString& title, Rraster& grid, ProjectState& state);
  // A Surfer ASCII grid; returns the chosen file's name without its folder.
  ReadResult LoadSurferGrid(const QString& title, Rraster& grid, ProjectState& state);
  // The DEM of a run: an Idrisi file as LoadDem reads it, any other raster through the readers
  // that take any format; returns what the reader hands back.
  ReadResult LoadRunDem(const QString& title, Rraster& grid, ProjectState& state);

 private:
  QString Choose(const QString& title, const QStringList& filters, int filterIndex);

  QWidget* owner_;
  Dialogs& dialogs_;
};

}  // namespace hilvan::gui
