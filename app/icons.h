#pragma once
// The program's pictures, drawn in code so that nothing has to be shipped beside the program.
#include <QIcon>
#include <QPixmap>

namespace hilvan::gui {

QPixmap ProgramPixmap(int side);  // a hillside with a flow line
QIcon ProgramIcon();
QIcon DisplayIcon();   // a small coloured raster
QIcon ExitIcon();      // a door with an arrow
QIcon HelpIcon();      // a question mark
QIcon SettingsIcon();  // sliders

}  // namespace hilvan::gui
