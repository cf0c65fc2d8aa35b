#pragma once
// The main window: the two run commands, the chosen methods, the status bar, and the doors to
// every side window.
#include <QMainWindow>
#include <QPointer>
#include <atomic>
#include <memory>
#include <string_view>

#include "app/project.h"
#include "raster/status.h"
#include "terrain/model_options.h"
#include "terrain/run.h"
#include "viewer/file_dialogs.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace hilvan::gui {

class DisplayWindow;
class RecentFiles;

// Hands progress from the worker thread to the window through queued signals.
class QueuedStatus : public QObject, public StatusSink {
  Q_OBJECT
 public:
  using QObject::QObject;
  void Report(const Progress& p) override { emit progressed(static_cast<int>(p.stage), p.percent); }
 signals:
  void progressed(int stage, int percent);
};

struct MainWindowStart {
  bool aboutAtStart = true;  // the about box as start-up screen
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  using StartOptions = MainWindowStart;

  explicit MainWindow(Dialogs& dialogs = AppDialogs(), StartOptions start = StartOptions());
  ~MainWindow() override;

  Project& project() { return project_; }
  QString statusText() const;
  bool running() const { return project_.running(); }
  // The file the last finished run wrote; empty before one.
  QString lastOutput() const { return lastOutput_; }

 public slots:
  void runLsFactor();
  void runUpslopeArea();
  void openRoutingOptions();
  void openLsOptions();
  void showAbout();
  void openConversion();
  // The viewer, brought to the front (made the first time and after it was closed); with a
  // file, showing it.
  void openViewer(const QString& file = QString());
  void openLastOutput();
  void openHelp();
  // Asks the running computation to stop; it ends with "Cancelled" and writes nothing.
  void cancelRun();
  // Shows the chosen routing method, connectivity, pit correction and LS equation.
  void updateOptionLabels();

 signals:
  void statusTextChanged(const QString& text);
  // A run on the worker thread has ended, whatever its outcome.
  void runFinished();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void runCommand(hilvan::RunCommand command);
  void startRun(hilvan::RunCommand command, const QString& outputFile, int filterIndex);
  void runEnded();
  void setStatus(const QString& text);
  void showProgress(const Progress& progress);
  // The settings file's choice into the window's record; false (after the error box) when the file
  // is unreadable.
  bool reloadOptions();
  void showError(const QString& text);
  void openOptions(int page);
  void setCommandsEnabled(bool enabled);
  void rebuildRecentMenu();

  Dialogs& dialogs_;
  Project project_;
  ModelChoice choice_;
  QueuedStatus* status_;
  std::unique_ptr<RecentFiles> recent_;
  // The save dialog's memory: the last file name and 1-based filter entry.
  QString saveFileName_;
  int saveFilterIndex_ = 1;
  QString lastOutput_;
  QString pendingOutput_;  // the name the running computation writes to, as given
  int pendingEntry_ = 1;

  QLabel* routingLabel_;
  QLabel* connectivityLabel_;
  QLabel* pitLabel_;
  QLabel* equationLabel_;
  QLabel* equationDetailLabel_;
  QLabel* statusLabel_;
  QProgressBar* progress_;
  QPushButton* cancelButton_;
  QPushButton* openOutputButton_;
  QAction* openOutputAction_;
  QMenu* recentMenu_;
  QList<QAction*> dataActions_;
  QList<QToolButton*> dataButtons_;

  struct RunResult;
  std::shared_ptr<RunResult> result_;
  class QThread* worker_ = nullptr;
  bool closeAfterRun_ = false;
  QPointer<DisplayWindow> viewer_;
};

}  // namespace hilvan::gui
