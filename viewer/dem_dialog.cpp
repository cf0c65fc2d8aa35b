/*
 * Asks the user for an elevation raster and reads the one chosen into the caller's grid and state.
 * Each Load method picks a file through Choose, returns Cancelled if there is none, and hands
 * ReadChosenFile a closure with the reader to run. A refusal is shown and becomes a result, while
 * an Error goes on to the caller as an exception. Choose also moves the working directory, which
 * is where the next dialog starts.
 */
#include "viewer/dem_dialog.h"

#include <QDir>
#include <QFileInfo>

#include "raster/error.h"
#include "raster/formats.h"
#include "raster/gdal_raster.h"
#include "raster/readers.h"
#include "viewer/file_dialogs.h"

namespace hilvan::gui {

// The order matters: dialogs count entries from 1, so LoadDem starts on 1 and LoadSurferGrid on 2.
QStringList DemDialog::Filters() {
  // Both cases of each extension: Linux file systems tell them apart.
  return {QStringLiteral("Idrisi image (*.img *.IMG *.rst *.RST)"), QStringLiteral("Surfer *.grd (*.grd *.GRD)")};
}

QStringList RunInputFilters(QStringList nativeEntries) {
  // Added at the end, so the native entries keep their numbers.
  nativeEntries << QStringLiteral("GeoTIFF *.tif (*.tif *.TIF *.tiff *.TIFF)") << QStringLiteral("All rasters (*)");
  return nativeEntries;
}

// "dem.img" and "dem.RST" give true, "dem.IMG" false, so LoadRunDem sends the last to LoadAnyDem.
bool ReadsAsIdrisi(const QString& chosen) {
  return chosen.endsWith(QStringLiteral(".img"), Qt::CaseSensitive) ||
         chosen.endsWith(QStringLiteral(".rst"), Qt::CaseInsensitive);
}

QStringList DemDialog::RunFilters() { return RunInputFilters(Filters()); }

QString DemDialog::Choose(const QString& title, const QStringList& filters, int filterIndex) {
  const QString chosen = dialogs_.getOpenFileName(owner_, title, QDir::currentPath(), filters, filterIndex);
  // A cancelled dialog leaves the working directory as it was.
  if (chosen.isEmpty()) return {};
  // The next open dialog starts where the user found this file.
  QDir::setCurrent(QFileInfo(chosen).absolutePath());
  return chosen;
}

ReadResult ReadChosenFile(QWidget* owner, Dialogs& dialogs, const QString& chosen,
                          const std::function<std::string()>& read) {
  // `read` runs before this function returns, so the callers' closures may capture their locals by
  // reference. Exceptions other than Rejection and Error pass through unchanged.
  try {
    return {ReadOutcome::Read, QString::fromStdString(read()), {}};
  } catch (const Rejection& refused) {
    // The user has just picked this file; the refusal's own text says what is wrong with it.
    const QString message = MessageText(refused.what());
    dialogs.message(owner, message);
    return {ReadOutcome::Refused, {}, message};
  } catch (const Error& failed) {
    throw Error(MessageNamingFile(failed.what(), chosen.toStdString()));
  }
}

ReadResult DemDialog::LoadDem(const QString& title, Rraster& grid, ProjectState& state) {
  const QString chosen = Choose(title, Filters(), 1);
  if (chosen.isEmpty()) return {ReadOutcome::Cancelled, {}, {}};
  return ReadChosenFile(owner_, dialogs_, chosen, [&] { return LoadDemFile(chosen.toStdString(), state, grid); });
}

ReadResult DemDialog::LoadRunDem(const QString& title, Rraster& grid, ProjectState& state) {
  const QString chosen = Choose(title, RunFilters(), 1);
  if (chosen.isEmpty()) return {ReadOutcome::Cancelled, {}, {}};
  const bool idrisi = ReadsAsIdrisi(chosen);
  return ReadChosenFile(owner_, dialogs_, chosen, [&] {
    const std::string file = chosen.toStdString();
    return idrisi ? LoadDemFile(file, state, grid) : LoadAnyDem(file, state, grid);
  });
}

ReadResult DemDialog::LoadSurferGrid(const QString& title, Rraster& grid, ProjectState& state) {
  const QString chosen = Choose(title, Filters(), 2);
  if (chosen.isEmpty()) return {ReadOutcome::Cancelled, {}, {}};
  return ReadChosenFile(owner_, dialogs_, chosen,
                        [&] { return LoadSurferGridFile(chosen.toStdString(), state, grid); });
}

}  // namespace hilvan::gui
