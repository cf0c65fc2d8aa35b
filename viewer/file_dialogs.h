#pragma once
// Every file and message dialog of the program goes through this interface, so that the tests can
// answer the dialogs with a script while the windows run for real.
#include <QString>
#include <QStringList>

#include <string>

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
    bool confirmOverwrite = true;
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
};

// The dialogs the program uses unless a test installs its own.
Dialogs& AppDialogs();
void SetAppDialogs(Dialogs* dialogs);  // nullptr restores the real dialogs

// Messages of the engine use "\r" as line break.
QString MessageText(const std::string& engineText);
// The first line of a message, for the status line.
QString FirstLine(const QString& text);

// A filter entry whose patterns match either case, so that "dem_surf.GRD" shows under "*.grd":
// "Surfer *.grd (*.grd)" becomes "Surfer *.grd (*.[gG][rR][dD])". The label keeps its text.
QString AnyCasePatterns(const QString& entry);
// The 1-based entry of `entries` that a file dialog reports as chosen, 0 when none: dialogs that
// hide the patterns report the label alone ("Idrisi32 *.rst"), others the whole entry.
int EntryOfChosenFilter(const QStringList& entries, const QString& chosen);

}  // namespace hilvan::gui
