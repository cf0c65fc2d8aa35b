#pragma once
// The main window: the two run commands, the chosen methods, the status bar, and the doors to
// every side window.
#include <QMainWindow>
#include <string_view>

#include "app/project.h"
#include "raster/status.h"
#include "terrain/model_options.h"
#include "terrain/run.h"
#include "viewer/file_dialogs.h"

class QAction;
class QLabel;
class QProgressBar;
class QToolButton;

namespace hilvan::gui {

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

 public slots:
  void LSmenuClick();
  void UpdrainmenuClick();
  void RoutingClick();
  void LSClick();
  void About1Click();
  void Convert1Click();
  void Display1Click();
  void SpeedButton4Click();
  void BitBtn1Click();
  // Asks a running computation to stop; it ends with the status "Cancelled" and writes nothing.
  void CancelRun();
  // Shows the chosen routing method and LS equation.
  void UpdateLabels();

 signals:
  void statusTextChanged(const QString& text);
  // A run on the worker thread has ended, whatever its outcome.
  void runFinished();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void RunCommand(hilvan::RunCommand command);
  void StartRun(hilvan::RunCommand command, const QString& outputFile, int filterIndex);
  void RunEnded();
  void SetStatus(const QString& text);
  void ShowProgress(const Progress& progress);
  // LoadOptions into the window's record; false (after the error box) when the file is unreadable.
  bool ReloadOptions();
  void ShowError(const QString& text);
  void OpenOptions(int page);
  void SetCommandsEnabled(bool enabled);

  Dialogs& dialogs_;
  Project project_;
  ModelOptions options_;
  QueuedStatus* status_;
  // The save dialog's memory: the last file name and 1-based filter entry.
  QString saveFileName_;
  int saveFilterIndex_ = 1;

  QLabel* label1_;
  QLabel* label4_;
  QLabel* statusLabel_;
  QProgressBar* progress_;
  QList<QAction*> dataActions_;
  QList<QToolButton*> dataButtons_;

  struct RunResult;
  std::shared_ptr<RunResult> result_;
  class QThread* worker_ = nullptr;
};

}  // namespace hilvan::gui
