// The desktop program. Options exist for screenshots and demonstrations only:
//   --no-about          no about box at start-up
//   --show WINDOW       open a side window at start: options-routing, options-ls, about, convert,
//                       display
//   --open FILE         with --show display: show this raster in the viewer
//   --palette N         with --show display: palette 1..10
//   --stretch NAME      with --show display: minmax, percent or log
//   --screenshot FILE   save a picture of the window shown (the side window, else the main
//                       window) as PNG once it is drawn, and exit
//   --help-page         print the help start page the help button opens and exit (0 when it
//                       exists): checks an installation
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QPointer>
#include <QTextStream>
#include <QTimer>

#include "app/about_box.h"
#include "app/convert_window.h"
#include "app/main_window.h"
#include "app/options_dialog.h"
#include "app/shell.h"
#include "viewer/display_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Hilvan"));
  QApplication::setApplicationVersion(QStringLiteral("4.1"));
  QApplication::setDesktopFileName(QStringLiteral("hilvan"));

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
  const QCommandLineOption palette(QStringLiteral("palette"), QStringLiteral("Palette 1..10 for --show display."),
                                   QStringLiteral("number"), QStringLiteral("1"));
  const QCommandLineOption stretch(QStringLiteral("stretch"),
                                   QStringLiteral("Stretch for --show display: minmax, percent or log."),
                                   QStringLiteral("name"), QStringLiteral("minmax"));
  const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                      QStringLiteral("Save a PNG picture of the window shown and exit."),
                                      QStringLiteral("file"));
  const QCommandLineOption helpPage(QStringLiteral("help-page"),
                                    QStringLiteral("Print the help start page and exit (0 when it exists)."));
  parser.addOptions({noAbout, show, open, palette, stretch, screenshot, helpPage});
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

  QPointer<QWidget> shown = main;
  if (window == QStringLiteral("options-routing")) {
    main->openRoutingOptions();
    shown = main->findChild<hilvan::gui::OptionsDialog*>();
  } else if (window == QStringLiteral("options-ls")) {
    main->openLsOptions();
    shown = main->findChild<hilvan::gui::OptionsDialog*>();
  } else if (window == QStringLiteral("about")) {
    main->showAbout();
    shown = main->findChild<hilvan::gui::AboutBox*>();
  } else if (window == QStringLiteral("convert")) {
    main->openConversion();
    shown = main->findChild<hilvan::gui::ConvertWindow*>();
  } else if (window == QStringLiteral("display")) {
    auto* viewer = new hilvan::gui::DisplayWindow(main, hilvan::gui::AppDialogs());
    viewer->show();
    if (parser.isSet(open)) viewer->OpenChosen(parser.value(open));
    // Given here, they replace the look the raster opened with.
    if (parser.isSet(palette)) viewer->SelectPalette(parser.value(palette).toInt());
    const QString how = parser.value(stretch);
    if (parser.isSet(stretch)) {
      viewer->SelectStretch(how == QStringLiteral("log")       ? hilvan::Stretch::Log
                            : how == QStringLiteral("percent") ? hilvan::Stretch::Percent
                                                               : hilvan::Stretch::MinMax);
    }
    shown = viewer;
  }
  if (parser.isSet(screenshot)) {
    const QString file = parser.value(screenshot);
    QTimer::singleShot(800, &app, [shown, file] {
      const bool saved = shown && shown->grab().save(file, "PNG");
      QTextStream(stderr) << (saved ? "saved " : "could not save ") << file << Qt::endl;
      QApplication::exit(saved ? 0 : 1);
    });
  }
  return app.exec();
}
