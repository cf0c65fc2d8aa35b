// The desktop program. Options exist for screenshots and demonstrations only:
//   --no-about          no about box at start-up
//   --show WINDOW       open a side window at start: options-routing, options-ls, about, convert,
//                       display
//   --open FILE         with --show display: show this raster in the viewer
//   --palette N         with --show display: palette 1..7
//   --help-page         print the help start page the help button opens and exit (0 when it
//                       exists): checks an installation
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>

#include "app/main_window.h"
#include "app/shell.h"
#include "viewer/display_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Hilvan"));
  QApplication::setApplicationVersion(QStringLiteral("4.1"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Hilvan: LS factor and upslope area from a DEM and a parcel map"));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption noAbout(QStringLiteral("no-about"), QStringLiteral("Do not show the about box at start."));
  const QCommandLineOption show(QStringLiteral("show"),
                                QStringLiteral("Open a window at start: options-routing, options-ls, about, convert, "
                                               "display."),
                                QStringLiteral("window"));
  const QCommandLineOption open(QStringLiteral("open"), QStringLiteral("Raster for --show display."),
                                QStringLiteral("file"));
  const QCommandLineOption palette(QStringLiteral("palette"), QStringLiteral("Palette 1..7 for --show display."),
                                   QStringLiteral("number"), QStringLiteral("1"));
  const QCommandLineOption helpPage(QStringLiteral("help-page"),
                                    QStringLiteral("Print the help start page and exit (0 when it exists)."));
  parser.addOptions({noAbout, show, open, palette, helpPage});
  parser.process(app);

  if (parser.isSet(helpPage)) {
    const auto record = hilvan::gui::ReadInstallation(hilvan::gui::InstallationFile());
    QTextStream out(stdout);
    if (!record) {
      out << "no installation record: " << hilvan::gui::InstallationFile() << Qt::endl;
      return 1;
    }
    const QString page = hilvan::gui::HelpStartPage(*record);
    out << page << Qt::endl;
    return QFile::exists(page) ? 0 : 1;
  }

  using hilvan::gui::MainWindow;
  const QString window = parser.value(show);
  MainWindow::StartOptions start;
  start.aboutAtStart = !parser.isSet(noAbout) && window.isEmpty();
  auto* main = new MainWindow(hilvan::gui::AppDialogs(), start);
  main->setAttribute(Qt::WA_DeleteOnClose);
  main->show();

  if (window == QStringLiteral("options-routing")) {
    main->openRoutingOptions();
  } else if (window == QStringLiteral("options-ls")) {
    main->openLsOptions();
  } else if (window == QStringLiteral("about")) {
    main->showAbout();
  } else if (window == QStringLiteral("convert")) {
    main->openConversion();
  } else if (window == QStringLiteral("display")) {
    auto* viewer = new hilvan::gui::DisplayWindow(main, hilvan::gui::AppDialogs());
    viewer->SelectPalette(parser.value(palette).toInt());
    viewer->show();
    if (parser.isSet(open)) viewer->OpenChosen(parser.value(open));
  }
  return app.exec();
}
