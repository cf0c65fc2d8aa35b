#pragma once
// The parcel map input dialog: one request, one open-file dialog, one read into an integer grid.
#include <QString>
#include <QStringList>

#include "raster/project_state.h"
#include "viewer/dem_dialog.h"

class QWidget;

namespace hilvan::gui {

class Dialogs;

class ParcelDialog {
 public:
  ParcelDialog(QWidget* owner, Dialogs& dialogs) : owner_(owner), dialogs_(dialogs) {}

  static QStringList Filters();

  // When read, the data file's name. An Idrisi file is read by the Idrisi reader, any other raster (a GeoTIFF from a GIS, say) by the
  // reader that takes any format.
  ReadResult LoadParcels(const QString& title, Graster& grid, ProjectState& state);

 private:
  QWidget* owner_;
  Dialogs& dialogs_;
};

}  // namespace hilvan::gui
