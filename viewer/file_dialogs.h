#pragma once
// Every file and message dialog of the program goes through this interface, so that the tests can
// answer the dialogs with a script while the windows run for real.
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

#include "raster/formats.h"

class QWidget;

namespace hilvan::gui {

class Dialogs {
 public:
  struct SaveRequest {
    QString title;           // empty: the toolkit's own title
    QString directory;       // start folder; empty: the current directory
    QStringList filters;     // "Label (*.a *.b)" entries
    int filterIndex = 1;     // 1-based, in and out
    QString fileName;        // in: proposed, out: chosen
    bool confirmOverwrite = true;  // AskSaveName asks before any written file is replaced
  };

  // The choices of "Export figure" before its file is named.
  struct FigureChoice {
    QString title;
    int widthMm = 160;   // on paper
    int dpi = 150;       // of a PNG at that width
    bool hillshade = false;
    bool hillshadeOffered = false;  // only a DEM has a relief to shade
  };

  virtual ~Dialogs() = default;
  // The chosen file, or an empty text when the user cancelled. `filterIndex` is 1-based.
  virtual QString getOpenFileName(QWidget* parent, const QString& title, const QString& directory,
                                  const QStringList& filters, int filterIndex) = 0;
  // True when the user chose a file; the request then holds the name and filter entry.
  virtual bool getSaveFileName(QWidget* parent, SaveRequest& request) = 0;
  // A message box with one OK button, titled with the application title.
  virtual void message(QWidget* parent, const QString& text) = 0;
  // An error box with one OK button.
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
  // A yes/no question titled with the application title; true for yes.
  virtual bool question(QWidget* parent, const QString& text) = 0;
  // The figure's title, size and shading; false when the user cancelled.
  virtual bool figureOptions(QWidget* parent, FigureChoice& choice) = 0;
};

// The real dialogs of the toolkit.
class QtDialogs final : public Dialogs {
 public:
  QString getOpenFileName(QWidget* parent, const QString& title, const QString& directory, const QStringList& filters,
                          int filterIndex) override;
  bool getSaveFileName(QWidget* parent, SaveRequest& request) override;
  void message(QWidget* parent, const QString& text) override;
  void error(QWidget* parent, const QString& title, const QString& text) override;
  bool question(QWidget* parent, const QString& text) override;
  bool figureOptions(QWidget* parent, FigureChoice& choice) override;
};

// The dialogs the program uses unless a test installs its own.
Dialogs& AppDialogs();
void SetAppDialogs(Dialogs* dialogs);  // nullptr restores the real dialogs

// Messages of the engine use "\r" as line break.
QString MessageText(const std::string& engineText);
// The first line of a message, for the status line.
QString FirstLine(const QString& text);

// A filter entry whose patterns match either case, so that "dem_surf.GRD" shows under "*.grd":
// "Surfer *.grd (*.grd)" becomes "Surfer *.grd (*.grd *.[gG][rR][dD])". The label keeps its text.
// Each plain pattern stays first: a save dialog takes the first pattern's ending for the name it
// suggests when the entry changes, and a bracket pattern there would end up in a file name.
QString AnyCasePatterns(const QString& entry);

// The label of an entry: "Idrisi32 *.rst" of "Idrisi32 *.rst (*.rst)".
QString EntryLabel(const QString& entry);

// How a save dialog's answer is checked before anything is written. Both take the chosen name
// and the 1-based entry.
struct SaveChecks {
  // Empty when the name suits the entry, else the one-line reason it is refused.
  std::function<QString(const QString& name, int entry)> refusal;
  // The files a save under the entry creates or replaces for the name.
  std::function<QStringList(const QString& name, int entry)> written;
};

// The save dialog until the user gives a name the checks accept, or cancels (false). A refused
// name is explained and the dialog shown again with it; when the request confirms overwrites,
// the files that would be replaced (a header beside the data included) are named in one
// question, and "No" shows the dialog again.
bool AskSaveName(QWidget* parent, Dialogs& dialogs, Dialogs::SaveRequest& request, const SaveChecks& checks);

// "x.tif is a GeoTIFF *.tif name, but the chosen type is Idrisi32 *.rst: ...": the refusal of a
// name whose extension belongs to the format labelled `named`, under the entry labelled
// `entryLabel`.
QString MixedExtensionRefusal(const QString& name, const QString& named, const QString& entryLabel);

// The checks of a save dialog whose entries write the raster formats `formats` (one per entry of
// `entries`, in order): a name ending in another format's extension is refused, and the files
// asked about are the data file and its header as the writer names them.
SaveChecks RasterSaveChecks(const QStringList& entries, const std::vector<hilvan::RasterFormat>& formats);
// The 1-based entry of `entries` that a file dialog reports as chosen, 0 when none: dialogs that
// hide the patterns report the label alone ("Idrisi32 *.rst"), others the whole entry.
int EntryOfChosenFilter(const QStringList& entries, const QString& chosen);

}  // namespace hilvan::gui
