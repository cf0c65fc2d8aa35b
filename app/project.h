#pragma once
// The data the commands of the main window share: the project's rasters, the grid of the
// conversion tool, and whether a run is computing with them right now.
#include <QObject>

#include "raster/project_state.h"

namespace hilvan::gui {

class Project : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  ProjectState state;
  // One grid shared by every conversion window; it outlives them.
  Rraster conversionGrid;

  // While a run is in progress nothing may read into, resize or release the project data.
  bool running() const { return running_; }
  void setRunning(bool running) {
    if (running == running_) return;
    running_ = running;
    emit runningChanged(running);
  }

 signals:
  void runningChanged(bool running);

 private:
  bool running_ = false;
};

}  // namespace hilvan::gui
