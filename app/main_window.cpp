#include "app/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QStatusBar>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "app/about_box.h"
#include "app/convert_window.h"
#include "app/icons.h"
#include "app/options_dialog.h"
#include "app/parcel_dialog.h"
#include "app/shell.h"
#include "raster/error.h"
#include "raster/formats.h"
#include "terrain/routing.h"
#include "viewer/dem_dialog.h"
#include "viewer/display_window.h"

namespace hilvan::gui {

struct MainWindow::RunResult {
  RunOutcome outcome = RunOutcome::Done;
  bool failed = false;
  bool cancelled = false;
  QString error;
};

namespace {

// The save dialog offers every format the engine writes, in the registry's order.
QStringList SaveFilters() {
  QStringList filters;
  for (const FormatInfo& f : RasterFormats()) {
    filters << QString::fromUtf8(f.dialogLabel.data(), static_cast<qsizetype>(f.dialogLabel.size())) +
                   QStringLiteral(" (") +
                   QString::fromUtf8(f.dialogPattern.data(), static_cast<qsizetype>(f.dialogPattern.size())) +
                   QStringLiteral(")");
  }
  return filters;
}

// The format of the 1-based entry chosen; Idrisi32 for an entry out of range.
RasterFormat FormatOfEntry(int filterIndex) {
  const auto formats = RasterFormats();
  if (filterIndex < 1 || static_cast<std::size_t>(filterIndex) > formats.size()) return RasterFormat::Idrisi32;
  return formats[static_cast<std::size_t>(filterIndex - 1)].format;
}

QLabel* Bold(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

}  // namespace

MainWindow::MainWindow(Dialogs& dialogs, StartOptions start) : dialogs_(dialogs), status_(new QueuedStatus(this)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Hilvan"));
  setWindowIcon(ProgramIcon());
  connect(status_, &QueuedStatus::progressed, this,
          [this](int stage, int percent) { ShowProgress({static_cast<Stage>(stage), percent}); });

  // Menu.
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  file->setObjectName(QStringLiteral("File1"));
  QAction* lsItem = file->addAction(QStringLiteral("HILVAN"), this, &MainWindow::LSmenuClick);
  lsItem->setObjectName(QStringLiteral("LSmenu"));
  QAction* upItem = file->addAction(QStringLiteral("Updrain"), this, &MainWindow::UpdrainmenuClick);
  upItem->setObjectName(QStringLiteral("Updrainmenu"));
  QAction* closeItem = file->addAction(QStringLiteral("Close"), this, &MainWindow::BitBtn1Click);
  closeItem->setObjectName(QStringLiteral("Close1"));
  QMenu* tools = menuBar()->addMenu(QStringLiteral("Tools"));
  tools->setObjectName(QStringLiteral("Tools1"));
  QAction* convertItem = tools->addAction(QStringLiteral("Convert"), this, &MainWindow::Convert1Click);
  convertItem->setObjectName(QStringLiteral("Convert1"));
  QAction* displayItem = tools->addAction(QStringLiteral("Display"), this, &MainWindow::Display1Click);
  displayItem->setObjectName(QStringLiteral("Display1"));
  QMenu* options = menuBar()->addMenu(QStringLiteral("Options"));
  options->setObjectName(QStringLiteral("Options1"));
  options->addAction(QStringLiteral("Routing"), this, &MainWindow::RoutingClick)
      ->setObjectName(QStringLiteral("Routing"));
  options->addAction(QStringLiteral("LS algorithms"), this, &MainWindow::LSClick)->setObjectName(QStringLiteral("LS"));
  QAction* about = menuBar()->addAction(QStringLiteral("About"), this, &MainWindow::About1Click);
  about->setObjectName(QStringLiteral("About1"));
  dataActions_ = {lsItem, upItem, closeItem, convertItem};

  // Panel with the buttons and the labels.
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  auto makeButton = [panel](const QString& name, const QString& hint) {
    auto* b = new QToolButton(panel);
    b->setObjectName(name);
    b->setToolTip(hint);
    b->setStatusTip(QString());
    b->setFixedSize(30, 30);
    b->setIconSize(QSize(20, 20));
    b->setAutoRaise(false);
    return b;
  };
  QToolButton* up = makeButton(QStringLiteral("SpeedButton2"), QStringLiteral("Calculate contributing area"));
  up->setText(QStringLiteral("UP"));
  connect(up, &QToolButton::clicked, this, &MainWindow::UpdrainmenuClick);
  QToolButton* ls = makeButton(QStringLiteral("SpeedButton1"), QStringLiteral("Hilvan"));
  ls->setText(QStringLiteral("LS"));
  connect(ls, &QToolButton::clicked, this, &MainWindow::LSmenuClick);
  QToolButton* display = makeButton(QStringLiteral("SpeedButton5"), QStringLiteral("display"));
  display->setIcon(DisplayIcon());
  connect(display, &QToolButton::clicked, this, &MainWindow::Display1Click);
  QToolButton* exit = makeButton(QStringLiteral("BitBtn1"), QStringLiteral("Exit"));
  exit->setIcon(ExitIcon());
  connect(exit, &QToolButton::clicked, this, &MainWindow::BitBtn1Click);
  QToolButton* help = makeButton(QStringLiteral("SpeedButton4"), QStringLiteral("Help"));
  help->setIcon(HelpIcon());
  connect(help, &QToolButton::clicked, this, &MainWindow::SpeedButton4Click);
  QToolButton* settings = makeButton(QStringLiteral("SpeedButton3"), QStringLiteral("Settings"));
  settings->setIcon(SettingsIcon());
  connect(settings, &QToolButton::clicked, this, &MainWindow::RoutingClick);
  QFont buttonFont = up->font();
  buttonFont.setBold(true);
  up->setFont(buttonFont);
  ls->setFont(buttonFont);
  dataButtons_ = {up, ls, exit};

  auto* buttons = new QGridLayout;
  buttons->setSpacing(4);
  buttons->addWidget(up, 0, 0);
  buttons->addWidget(ls, 0, 1);
  buttons->addWidget(display, 0, 2);
  buttons->addWidget(exit, 1, 0);
  buttons->addWidget(help, 1, 1);
  buttons->addWidget(settings, 1, 2);

  auto* box = new QFrame(panel);
  box->setObjectName(QStringLiteral("Bevel1"));
  box->setFrameShape(QFrame::StyledPanel);
  box->setFrameShadow(QFrame::Sunken);
  label1_ = new QLabel(QStringLiteral("Label1"), box);
  label1_->setObjectName(QStringLiteral("Label1"));
  label4_ = new QLabel(QStringLiteral("Label4"), box);
  label4_->setObjectName(QStringLiteral("Label4"));
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setSpacing(1);
  boxLayout->setContentsMargins(8, 4, 8, 4);
  QLabel* routingCaption = Bold(QStringLiteral("Routing Algorithm:"), box);
  routingCaption->setObjectName(QStringLiteral("Label2"));
  QLabel* lsCaption = Bold(QStringLiteral("LS Algorithm:"), box);
  lsCaption->setObjectName(QStringLiteral("Label3"));
  boxLayout->addWidget(routingCaption);
  boxLayout->addWidget(label1_);
  boxLayout->addWidget(lsCaption);
  boxLayout->addWidget(label4_);
  // Room for the longest method names, so the window never changes size.
  const QFontMetrics metrics(label1_->font());
  box->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("Flux Decomposition")) + 24);

  auto* panelLayout = new QHBoxLayout(panel);
  panelLayout->setContentsMargins(6, 6, 6, 6);
  panelLayout->setSpacing(8);
  panelLayout->addLayout(buttons);
  panelLayout->addWidget(box, 1);
  setCentralWidget(panel);

  // Status bar: one whole-width text, and a progress bar while a run computes.
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("StatusBar1"));
  bar->setSizeGripEnabled(false);
  statusLabel_ = new QLabel(bar);
  statusLabel_->setObjectName(QStringLiteral("StatusText"));
  statusLabel_->setMinimumWidth(10);
  progress_ = new QProgressBar(bar);
  progress_->setObjectName(QStringLiteral("Progress"));
  progress_->setRange(0, 100);
  progress_->setMaximumWidth(90);
  progress_->setMaximumHeight(14);
  progress_->setTextVisible(false);
  progress_->hide();
  bar->addWidget(statusLabel_, 1);
  bar->addPermanentWidget(progress_);

  // A fixed frame: the size the contents need, never dragged.
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  // Start-up.
  if (start.aboutAtStart) About1Click();
  if (ReloadOptions()) UpdateLabels();
}

MainWindow::~MainWindow() {
  // Never free the grids under a worker: wait for it (closing refuses while it runs).
  if (worker_) worker_->wait();
}

QString MainWindow::statusText() const { return statusLabel_->text(); }

void MainWindow::SetStatus(const QString& text) {
  statusLabel_->setText(text);
  emit statusTextChanged(text);
}

void MainWindow::ShowProgress(const Progress& progress) {
  if (project_.running()) {
    if (progress.Counted()) {
      progress_->setRange(0, 100);
      progress_->setValue(progress.percent);
    } else if (progress.stage == Stage::PleaseWait || progress.stage == Stage::PitCorrections) {
      progress_->setRange(0, 0);  // busy, no percentage known
    }
  }
  SetStatus(QString::fromStdString(StatusText(progress)));
}

bool MainWindow::ReloadOptions() {
  try {
    options_ = LoadOptions(DefaultSettingsPath());
    return true;
  } catch (const std::exception& e) {
    ShowError(MessageText(e.what()));
    return false;
  }
}

void MainWindow::ShowError(const QString& text) { dialogs_.error(this, QStringLiteral("Hilvan"), text); }

void MainWindow::UpdateLabels() {
  // A group without a true flag shows what a run computes then.
  switch (RoutingOf(options_)) {
    case RoutingMethod::SteepestDescent:
      label1_->setText(QStringLiteral("Steepest Descent"));
      break;
    case RoutingMethod::MultipleFlow:
      label1_->setText(QStringLiteral("Multiple Flow"));
      break;
    default:
      label1_->setText(QStringLiteral("Flux Decomposition"));
      break;
  }
  const ModelOptions o = WithEquationFallback(options_);
  if (o.WS78) label4_->setText(QStringLiteral("Wischmeier & Smith"));
  if (o.MC89) label4_->setText(QStringLiteral("McCool"));
  if (o.GO91) label4_->setText(QStringLiteral("Govers"));
  if (o.NE97) label4_->setText(QStringLiteral("Nearing"));
  repaint();
}

void MainWindow::LSmenuClick() { RunCommand(hilvan::RunCommand::LS); }
void MainWindow::UpdrainmenuClick() { RunCommand(hilvan::RunCommand::UpslopeArea); }

void MainWindow::RunCommand(hilvan::RunCommand command) {
  if (project_.running()) return;
  try {
    if (!ReloadOptions()) return;
    ShowProgress({Stage::Data});
    {
      DemDialog dem(this, dialogs_);
      const QString result = dem.LoadRunDem(QStringLiteral("Open DEM"), project_.state.Dem, project_.state);
      if (result.isEmpty() || result == kRefused) return;
    }
    {
      ParcelDialog parcels(this, dialogs_);
      const QString result = parcels.LoadParcels(QStringLiteral("Open Parcel"), project_.state.Parcels, project_.state);
      if (result.isEmpty() || result == kRefused) return;
    }
    // A DEM and a parcel map of different sizes cannot be computed together; say so before
    // the user picks an output file.
    CheckDemMatchesParcels(project_.state);

    Dialogs::SaveRequest request;
    request.filters = SaveFilters();
    request.filterIndex = saveFilterIndex_;
    request.fileName = saveFileName_;
    request.confirmOverwrite = true;
    if (!dialogs_.getSaveFileName(this, request)) {
      ShowProgress({Stage::Done});
      return;
    }
    saveFileName_ = request.fileName;
    saveFilterIndex_ = request.filterIndex;
    StartRun(command, request.fileName, request.filterIndex);
  } catch (const std::exception& e) {
    ShowError(MessageText(e.what()));
  }
}

void MainWindow::StartRun(hilvan::RunCommand command, const QString& outputFile, int filterIndex) {
  RunRequest request;
  request.command = command;
  // Fixed now: an open dialog elsewhere may change the current folder while the run computes.
  request.outputFile = QFileInfo(outputFile).absoluteFilePath().toStdString();
  request.format = FormatOfEntry(filterIndex);
  const std::filesystem::path settings = DefaultSettingsPath();

  status_->cancel().Clear();
  project_.setRunning(true);
  SetCommandsEnabled(false);
  progress_->setRange(0, 0);
  progress_->show();

  auto result = std::make_shared<RunResult>();
  result_ = result;
  ProjectState* state = &project_.state;
  StatusSink* sink = status_;
  worker_ = QThread::create([state, request, settings, sink, result] {
    try {
      result->outcome = RunModel(*state, request, [settings] { return LoadOptions(settings); }, *sink);
    } catch (const Cancelled&) {
      result->cancelled = true;
    } catch (const std::exception& e) {
      result->failed = true;
      result->error = MessageText(e.what());
    } catch (...) {
      result->failed = true;
      result->error = QStringLiteral("Unknown error");
    }
  });
  worker_->setObjectName(QStringLiteral("HilvanRun"));
  connect(worker_, &QThread::finished, this, &MainWindow::RunEnded);
  worker_->start();
}

void MainWindow::RunEnded() {
  worker_->wait();
  worker_->deleteLater();
  worker_ = nullptr;
  const std::shared_ptr<RunResult> result = std::move(result_);
  progress_->hide();
  project_.setRunning(false);
  SetCommandsEnabled(true);
  if (result->cancelled) {
    ShowProgress({Stage::Cancelled});
  } else if (result->failed) {
    ShowError(result->error);
  } else if (result->outcome == RunOutcome::NoOutlet) {
    ShowError(MessageText(NoOutletMessage()));
  }
  emit runFinished();
}

void MainWindow::SetCommandsEnabled(bool enabled) {
  for (QAction* a : dataActions_) a->setEnabled(enabled);
  for (QToolButton* b : dataButtons_) b->setEnabled(enabled);
}

void MainWindow::OpenOptions(int page) {
  if (!ReloadOptions()) return;
  auto* dialog = new OptionsDialog(this, dialogs_, [this] {
    if (ReloadOptions()) UpdateLabels();
  });
  dialog->ShowPage(static_cast<OptionsDialog::Page>(page));
  dialog->show();
}

void MainWindow::RoutingClick() { OpenOptions(OptionsDialog::RoutingPage); }
void MainWindow::LSClick() { OpenOptions(OptionsDialog::LSPage); }

void MainWindow::About1Click() {
  auto* box = new AboutBox(this, dialogs_);
  box->ShowCentred();
}

void MainWindow::Convert1Click() {
  if (project_.running()) return;
  auto* window = new ConvertWindow(this, project_, dialogs_);
  window->show();
}

void MainWindow::Display1Click() {
  auto* window = new DisplayWindow(this, dialogs_);
  window->show();
}

void MainWindow::SpeedButton4Click() { OpenHelp(this, dialogs_); }

void MainWindow::BitBtn1Click() { close(); }

void MainWindow::CancelRun() {
  if (project_.running()) status_->cancel().Request();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (project_.running()) {
    // The worker is computing with the project's grids: they may not be freed under it.
    event->ignore();
    dialogs_.message(this, QStringLiteral("A run is in progress. Close Hilvan when it has ended."));
    return;
  }
  project_.state.ReleaseGrids();
  FreeRraster(project_.conversionGrid);
  event->accept();
}

}  // namespace hilvan::gui
