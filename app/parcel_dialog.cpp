/*
 * Asks for a parcel file and reads it into the caller's grid and project state, with the reader
 * picked from the chosen path rather than from the filter entry.
 */
#include "app/parcel_dialog.h"

#include <QDir>
#include <QFileInfo>

#include "raster/error.h"
#include "raster/formats.h"
#include "raster/gdal_raster.h"
#include "raster/readers.h"
#include "viewer/dem_dialog.h"
#include "viewer/file_dialogs.h"

namespace hilvan::gui {

QStringList ParcelDialog::Filters() {
  return RunInputFilters(
      {QStringLiteral("Idrisi image (*.img *.IMG *.rst *.RST)"), QStringLiteral("Surfer (*.grd *.GRD)")});
}

ReadResult ParcelDialog::LoadParcels(const QString& title, Graster& grid, ProjectState& state) {
  const QString chosen = dialogs_.getOpenFileName(owner_, title, QDir::currentPath(), Filters(), 1);
  if (chosen.isEmpty()) return {ReadOutcome::Cancelled, {}, {}};
  // Set before reading, so the next dialog starts in this folder even if the read fails;
  // cancelling leaves folder, grid and state alone.
  QDir::setCurrent(QFileInfo(chosen).absolutePath());
  const bool idrisi = ReadsAsIdrisi(chosen);
  return ReadChosenFile(owner_, dialogs_, chosen, [&] {
    const std::string file = chosen.toStdString();
    return idrisi ? LoadParcelsFile(file, state, grid) : LoadAnyParcels(file, state, grid);
  });
}

}  // namespace hilvan::gui
