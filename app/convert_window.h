#pragma once
// The conversion tool: reads one raster and writes it in another of the program's formats.
#include <QWidget>

#include "raster/conversion.h"

class QLabel;
class QPushButton;

namespace hilvan::gui {

class Dialogs;
class Project;
class RadioGroup;

class ConvertWindow : public QWidget {
  Q_OBJECT
 public:
  ConvertWindow(QWidget* owner, Project& project, Dialogs& dialogs);

  void SelectItem(int index);

 public slots:
  // "&Convert": read the raster, ask for the output file, write it; the window's status line
  // then names the files written.
  void convert();

 private:
  Project& project_;
  Dialogs& dialogs_;
  RadioGroup* rgConvert_;
  QPushButton* convert_;
  QLabel* status_;
};

}  // namespace hilvan::gui
