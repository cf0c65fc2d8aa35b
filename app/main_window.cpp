/*
 * Builds the main window and takes a model run from the user's choices to the written file.
 * runCommand rereads the options, loads DEM and parcel map into project_.state and asks for an
 * output name; startRun then hands that state to a worker thread, and runEnded picks up the result
 * in the window's thread. Between the last two, project_.running() is true: the grids belong to
 * the worker and commands that would touch them are blocked. Progress comes back through status_,
 * which also carries the cancel request to the worker.
 */
#include "app/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QKeySequence>
#include <QPushButton>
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
#include "app/recent_files.h"
#include "app/shell.h"
#include "raster/error.h"
#include "raster/formats.h"
#include "terrain/routing.h"
#include "terrain/run_request.h"
#include "viewer/dem_dialog.h"
#include "viewer/display_window.h"

namespace hilvan::gui {

// How a run ended. The worker fills it in, and runEnded reads it after waiting for the thread, so
// no lock is needed. The flags are tested before outcome, whose default of Done means nothing for
// a cancelled or failed run.
struct MainWindow::RunResult {
  RunOutcome outcome = RunOutcome::Done;
  bool failed = false;
  bool cancelled = false;
  QString error;
};

namespace {

// The save dialog offers every format the engine writes, in the registry's order.
QStringList SaveFilters() {
  // An entry reads "label (pattern)". The order must stay that of RasterFormats(), because
  // FormatOfEntry turns the chosen position back into a format.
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
  // Entry 1 is formats[0]. Testing for values below 1 first keeps filterIndex - 1 from going under
  // zero; 0 and size + 1 both give Idrisi32.
  if (filterIndex < 1 || static_cast<std::size_t>(filterIndex) > formats.size()) return RasterFormat::Idrisi32;
  return formats[static_cast<std::size_t>(filterIndex - 1)].format;
}

// The data file a writer makes of `name`.
QString WrittenFile(const QString& name, int filterIndex) {
  // The name the user gave need not be the name of the data file, so the format decides. runEnded
  // uses the result for the viewer and the recent list.
  return QString::fromStdString(DataFileName(FormatOfEntry(filterIndex), name.toStdString()).string());
}

QString McCoolRatioText(McCoolRatio ratio) {
  switch (ratio) {
    case McCoolRatio::Low:
      return QStringLiteral("Rill/interrill ratio: low");
    case McCoolRatio::High:
      return QStringLiteral("Rill/interrill ratio: high");
    // Moderate is also the text for a value without a case of its own.
    default:
      return QStringLiteral("Rill/interrill ratio: moderate");
  }
}

QString NearingExponentText(NearingExponent exponent) {
  return exponent == NearingExponent::WischmeierSmith ? QStringLiteral("Slope-length exponent: Wischmeier & Smith")
                                                      : QStringLiteral("Slope-length exponent: McCool");
}

// A string_view need not end in a zero byte, so its length has to be passed along.
QString TextOf(std::string_view name) { return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())); }

QLabel* Bold(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

}  // namespace

// The widgets are built first and the start-up calls come last, since loading the options and
// showing progress write into labels and the progress bar created on the way.
MainWindow::MainWindow(Dialogs& dialogs, StartOptions start)
    : dialogs_(dialogs), status_(new QueuedStatus(this)), recent_(std::make_unique<RecentFiles>()) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Hilvan"));
  setWindowIcon(ProgramIcon());
  // The stage arrives as a plain int and is cast back here. With the window as receiver the lambda
  // runs in the window's thread, where touching widgets is allowed.
  connect(status_, &QueuedStatus::progressed, this,
          [this](int stage, int percent) { showProgress({static_cast<Stage>(stage), percent}); });

  // The open dialogs start where the user last found a raster, also after a restart.
  if (const QString folder = recent_->lastFolder(); !folder.isEmpty()) QDir::setCurrent(folder);

  // Menu.
  auto menuItem = [this](QMenu* menu, const QString& text, const char* name, const QKeySequence& keys,
                          const QString& tip, auto slot) {
    // The slot parameter is generic so that member functions and lambdas both fit; openViewer
    // needs a lambda because it takes a file argument.
    QAction* action = menu->addAction(text, this, slot);
    action->setObjectName(QString::fromLatin1(name));
    if (!keys.isEmpty()) action->setShortcut(keys);
    action->setStatusTip(QString());
    action->setToolTip(tip);
    return action;
  };
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  file->setObjectName(QStringLiteral("File1"));
  file->setToolTipsVisible(true);
  QAction* lsItem = menuItem(file, QStringLiteral("HILVAN"), "LSmenu", QKeySequence(Qt::CTRL | Qt::Key_L),
                              QStringLiteral("Compute the LS factor of a DEM and a parcel map"),
                              &MainWindow::runLsFactor);
  QAction* upItem = menuItem(file, QStringLiteral("Updrain"), "Updrainmenu", QKeySequence(Qt::CTRL | Qt::Key_U),
                              QStringLiteral("Compute the upslope contributing area"), &MainWindow::runUpslopeArea);
  file->addSeparator();
  openOutputAction_ = menuItem(file, QStringLiteral("Show Last Result"), "OpenOutput", QKeySequence(),
                                QStringLiteral("Show the file the last run wrote in the viewer"),
                                &MainWindow::openLastOutput);
  // There is nothing to show until a run has succeeded; runEnded enables the item.
  openOutputAction_->setEnabled(false);
  recentMenu_ = file->addMenu(QStringLiteral("Recent Rasters"));
  recentMenu_->setObjectName(QStringLiteral("RecentMenu"));
  // Filling the menu just before it opens keeps it up to date without a refresh after each change
  // to the recent files.
  connect(recentMenu_, &QMenu::aboutToShow, this, &MainWindow::rebuildRecentMenu);
  file->addSeparator();
  QAction* closeItem = menuItem(file, QStringLiteral("Close"), "Close1", QKeySequence(Qt::CTRL | Qt::Key_Q),
                                 QStringLiteral("Quit Hilvan"), &QWidget::close);
  QMenu* tools = menuBar()->addMenu(QStringLiteral("Tools"));
  tools->setObjectName(QStringLiteral("Tools1"));
  tools->setToolTipsVisible(true);
  QAction* convertItem = menuItem(tools, QStringLiteral("Convert"), "Convert1", QKeySequence(),
                                   QStringLiteral("Convert a raster between Idrisi and Surfer formats"),
                                   &MainWindow::openConversion);
  menuItem(tools, QStringLiteral("Display"), "Display1", QKeySequence(Qt::CTRL | Qt::Key_D),
            QStringLiteral("Open the raster viewer"), [this] { openViewer(); });
  QMenu* options = menuBar()->addMenu(QStringLiteral("Options"));
  options->setObjectName(QStringLiteral("Options1"));
  options->setToolTipsVisible(true);
  menuItem(options, QStringLiteral("Routing"), "Routing", QKeySequence(Qt::CTRL | Qt::Key_Comma),
            QStringLiteral("Routing method, parcel connectivity and pit correction"), &MainWindow::openRoutingOptions);
  menuItem(options, QStringLiteral("LS algorithms"), "LS", QKeySequence(),
            QStringLiteral("The LS equation and its options"), &MainWindow::openLsOptions);
  QAction* about = menuBar()->addAction(QStringLiteral("About"), this, &MainWindow::showAbout);
  about->setObjectName(QStringLiteral("About1"));
  // F1 belongs to the window, not to a menu: it works wherever the focus is.
  auto* help = new QAction(QStringLiteral("Help"), this);
  help->setObjectName(QStringLiteral("HelpAction"));
  help->setShortcut(QKeySequence(Qt::Key_F1));
  // Application scope makes F1 work from the program's other windows too, such as the viewer.
  help->setShortcutContext(Qt::ApplicationShortcut);
  connect(help, &QAction::triggered, this, &MainWindow::openHelp);
  addAction(help);
  // The items setCommandsEnabled greys out during a run: those that would load other data into the
  // project, and Close. Viewer, options and help stay usable. The window frame can still ask to
  // close, which closeEvent handles.
  dataActions_ = {lsItem, upItem, closeItem, convertItem};

  // Panel with the buttons and the labels.
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  auto makeButton = [panel](const QString& name, const QString& hint) {
    auto* b = new QToolButton(panel);
    b->setObjectName(name);
    b->setToolTip(hint);
    b->setStatusTip(QString());
    b->setFixedSize(36, 36);
    b->setIconSize(QSize(22, 22));
    b->setAutoRaise(true);
    return b;
  };
  QToolButton* up = makeButton(QStringLiteral("SpeedButton2"), QStringLiteral("Calculate contributing area"));
  up->setText(QStringLiteral("UP"));
  connect(up, &QToolButton::clicked, this, &MainWindow::runUpslopeArea);
  QToolButton* ls = makeButton(QStringLiteral("SpeedButton1"), QStringLiteral("Hilvan"));
  ls->setText(QStringLiteral("LS"));
  connect(ls, &QToolButton::clicked, this, &MainWindow::runLsFactor);
  QToolButton* display = makeButton(QStringLiteral("SpeedButton5"), QStringLiteral("display"));
  display->setIcon(DisplayIcon());
  connect(display, &QToolButton::clicked, this, [this] { openViewer(); });
  QToolButton* exit = makeButton(QStringLiteral("BitBtn1"), QStringLiteral("Exit"));
  exit->setIcon(ExitIcon());
  connect(exit, &QToolButton::clicked, this, &QWidget::close);
  QToolButton* helpButton = makeButton(QStringLiteral("SpeedButton4"), QStringLiteral("Help"));
  helpButton->setIcon(HelpIcon());
  connect(helpButton, &QToolButton::clicked, this, &MainWindow::openHelp);
  QToolButton* settings = makeButton(QStringLiteral("SpeedButton3"), QStringLiteral("Settings"));
  settings->setIcon(SettingsIcon());
  connect(settings, &QToolButton::clicked, this, &MainWindow::openRoutingOptions);
  // Each hint begins with its short name and goes on to say what a click does.
  for (auto [button, what] : {std::pair{up, " (Ctrl+U)"}, std::pair{ls, ": compute the LS factor (Ctrl+L)"},
                              std::pair{display, ": open the raster viewer (Ctrl+D)"},
                              std::pair{exit, " Hilvan (Ctrl+Q)"}, std::pair{helpButton, ": open the help pages (F1)"},
                              std::pair{settings, ": routing, connectivity, pit correction and LS equation (Ctrl+,)"}}) {
    // The texts are joined as they are, so the second part brings its own space or colon: "Exit"
    // and " Hilvan (Ctrl+Q)" give "Exit Hilvan (Ctrl+Q)". Screen readers get the same sentence.
    button->setToolTip(button->toolTip() + QString::fromLatin1(what));
    button->setAccessibleDescription(button->toolTip());
  }
  QFont buttonFont = up->font();
  buttonFont.setBold(true);
  up->setFont(buttonFont);
  ls->setFont(buttonFont);
  // The button counterpart of dataActions_; the conversion has no button here.
  dataButtons_ = {up, ls, exit};

  auto* buttons = new QGridLayout;
  buttons->setSpacing(4);
  buttons->addWidget(up, 0, 0);
  buttons->addWidget(ls, 0, 1);
  buttons->addWidget(display, 0, 2);
  buttons->addWidget(exit, 1, 0);
  buttons->addWidget(helpButton, 1, 1);
  buttons->addWidget(settings, 1, 2);
  buttons->setRowStretch(2, 1);

  auto* box = new QFrame(panel);
  box->setObjectName(QStringLiteral("Bevel1"));
  box->setFrameShape(QFrame::StyledPanel);
  box->setFrameShadow(QFrame::Sunken);
  auto valueLabel = [box](const QString& text, const char* name) {
    auto* label = new QLabel(text, box);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
  };
  // The texts given to Label1 and Label4 are placeholders until updateOptionLabels fills in the
  // names from the settings.
  routingLabel_ = valueLabel(QStringLiteral("Label1"), "Label1");
  connectivityLabel_ = valueLabel(QString(), "ConnectivityLabel");
  pitLabel_ = valueLabel(QString(), "PitLabel");
  equationLabel_ = valueLabel(QStringLiteral("Label4"), "Label4");
  equationDetailLabel_ = valueLabel(QString(), "EquationDetailLabel");
  for (QLabel* detail : {connectivityLabel_, pitLabel_, equationDetailLabel_}) {
    // Placeholder colour and indent mark these three as details of the line above them.
    detail->setForegroundRole(QPalette::PlaceholderText);
    detail->setIndent(12);
  }
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setSpacing(1);
  boxLayout->setContentsMargins(10, 6, 10, 6);
  QLabel* routingCaption = Bold(QStringLiteral("Routing Algorithm:"), box);
  routingCaption->setObjectName(QStringLiteral("Label2"));
  QLabel* lsCaption = Bold(QStringLiteral("LS Algorithm:"), box);
  lsCaption->setObjectName(QStringLiteral("Label3"));
  boxLayout->addWidget(routingCaption);
  boxLayout->addWidget(routingLabel_);
  boxLayout->addWidget(connectivityLabel_);
  boxLayout->addWidget(pitLabel_);
  boxLayout->addSpacing(4);
  boxLayout->addWidget(lsCaption);
  boxLayout->addWidget(equationLabel_);
  boxLayout->addWidget(equationDetailLabel_);
  boxLayout->addStretch(1);
  box->setToolTip(QStringLiteral("The options the next run uses (Options menu to change them)"));

  auto* panelLayout = new QHBoxLayout(panel);
  panelLayout->setContentsMargins(8, 8, 8, 8);
  panelLayout->setSpacing(10);
  panelLayout->addLayout(buttons);
  panelLayout->addWidget(box, 1);
  setCentralWidget(panel);

  // Status bar: one whole-width text that wraps rather than being cut; while a run computes a
  // progress bar and its Cancel button, after it a button that shows the result.
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("StatusBar1"));
  bar->setSizeGripEnabled(true);
  statusLabel_ = new QLabel(bar);
  statusLabel_->setObjectName(QStringLiteral("StatusText"));
  // A small minimum lets the label shrink with the window and wrap; otherwise a long path could
  // force the window wider.
  statusLabel_->setMinimumWidth(10);
  statusLabel_->setWordWrap(true);
  statusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  progress_ = new QProgressBar(bar);
  progress_->setObjectName(QStringLiteral("Progress"));
  progress_->setRange(0, 100);
  progress_->setMaximumWidth(120);
  progress_->setTextVisible(false);
  progress_->hide();
  cancelButton_ = new QPushButton(QStringLiteral("Cancel"), bar);
  cancelButton_->setObjectName(QStringLiteral("CancelRun"));
  cancelButton_->setToolTip(QStringLiteral("Stop the run; nothing is written (Esc)"));
  // Qt ignores the shortcut of a hidden or disabled button, so Esc cancels just while a run is
  // active and not yet being cancelled.
  cancelButton_->setShortcut(QKeySequence(Qt::Key_Escape));
  cancelButton_->hide();
  connect(cancelButton_, &QPushButton::clicked, this, &MainWindow::cancelRun);
  openOutputButton_ = new QPushButton(QStringLiteral("Show"), bar);
  openOutputButton_->setObjectName(QStringLiteral("ShowOutput"));
  openOutputButton_->setToolTip(QStringLiteral("Show the file just written in the viewer"));
  openOutputButton_->hide();
  connect(openOutputButton_, &QPushButton::clicked, this, &MainWindow::openLastOutput);
  bar->addWidget(statusLabel_, 1);
  bar->addPermanentWidget(progress_);
  bar->addPermanentWidget(cancelButton_);
  bar->addPermanentWidget(openOutputButton_);

  // Start-up.
  if (start.aboutAtStart) showAbout();
  // A failed load has already been reported by reloadOptions, so the labels are simply left alone.
  if (reloadOptions()) updateOptionLabels();
  // The size is taken after the labels have their texts, so the hint counts them. A hint of 400 by
  // 250 gives 440 by 250.
  resize(sizeHint().expandedTo(QSize(440, 230)));
}

MainWindow::~MainWindow() {
  // Never free the grids under a worker: stop it and wait.
  if (worker_) {
    // The request alone does not stop the thread; the worker has to notice it, hence the wait.
    // project_ and the cancel flag are still alive here, as members and child objects are
    // destroyed after this body.
    status_->cancel().Request();
    worker_->wait();
  }
}

QString MainWindow::statusText() const { return statusLabel_->text(); }

// The tooltip repeats the text, so it can be read in full where the label is short of room. The
// signal passes it to listeners.
void MainWindow::setStatus(const QString& text) {
  statusLabel_->setText(text);
  statusLabel_->setToolTip(text);
  emit statusTextChanged(text);
}

void MainWindow::showProgress(const Progress& progress) {
  // runCommand also calls this before a run starts and runEnded after it is over; then the text
  // changes and the bar is left alone.
  if (project_.running()) {
    if (progress.Counted()) {
      progress_->setRange(0, 100);
      progress_->setValue(progress.percent);
    } else if (progress.stage == Stage::PleaseWait || progress.stage == Stage::PitCorrections) {
      // Stages that are neither counted nor named here leave the bar as the previous stage set it.
      progress_->setRange(0, 0);  // busy, no percentage known
    }
  }
  setStatus(QString::fromStdString(StatusText(progress)));
}

bool MainWindow::reloadOptions() {
  try {
    // LoadOptions may throw before the assignment takes place, in which case choice_ keeps its
    // earlier values. The error is shown here, so callers just stop on false.
    choice_ = ChoiceOf(LoadOptions(DefaultSettingsPath()));
    return true;
  } catch (const std::exception& e) {
    showError(MessageText(e.what()));
    return false;
  }
}

void MainWindow::showError(const QString& text) { dialogs_.error(this, QStringLiteral("Hilvan"), text); }

void MainWindow::updateOptionLabels() {
  // QLabel shows "&" as it is: no mnemonic in a label without a buddy.
  routingLabel_->setText(TextOf(RoutingName(choice_.routing)));
  // arg() replaces %1 and leaves the last percent sign: 50 becomes "50%".
  connectivityLabel_->setText(QStringLiteral("Parcel connectivity: %1%").arg(choice_.connectivity));
  pitLabel_->setText(choice_.pitCorrection ? QStringLiteral("Pit correction: on") : QStringLiteral("Pit correction: off"));
  equationLabel_->setText(TextOf(EquationName(choice_.ls.equation)));
  // Two equations have a setting worth showing. For the others the text stays empty and the label
  // is hidden, so no blank row remains.
  QString detail;
  if (choice_.ls.equation == LsEquation::McCool) detail = McCoolRatioText(choice_.ls.ratio);
  if (choice_.ls.equation == LsEquation::Nearing) detail = NearingExponentText(choice_.ls.nearingExponent);
  equationDetailLabel_->setText(detail);
  equationDetailLabel_->setVisible(!detail.isEmpty());
  repaint();
}

void MainWindow::runLsFactor() { runCommand(hilvan::RunCommand::LS); }
void MainWindow::runUpslopeArea() { runCommand(hilvan::RunCommand::UpslopeArea); }

// Collects and checks everything a run needs in the window's thread, then calls startRun. Until
// that call project_ is not marked as running, so a return or exception on the way needs no
// clean-up. Exceptions go to the handler at the end, which reports them in the status line and a
// message box.
void MainWindow::runCommand(hilvan::RunCommand command) {
  if (project_.running()) return;
  // The button belongs to the previous result, which this command is about to replace.
  openOutputButton_->hide();
  try {
    if (!reloadOptions()) return;
    showProgress({Stage::Data});
    QString demFile;
    QString parcelFile;
    // A cancelled dialog says so; a refused file leaves its reason in the status line.
    auto ended = [this](const ReadResult& read) {
      // Returns true when the command must stop, after putting the reason in the status line.
      if (read.read()) return false;
      if (read.outcome == ReadOutcome::Cancelled) {
        showProgress({Stage::Cancelled});
      } else {
        setStatus(FirstLine(read.message));
      }
      return true;
    };
    {
      DemDialog dem(this, dialogs_);
      const ReadResult read = dem.LoadRunDem(QStringLiteral("Open DEM"), project_.state.Dem, project_.state);
      if (ended(read)) return;
      recent_->add(RecentFiles::Kind::Dem, read.file);
      // Made absolute at once, because the parcel dialog may change the current folder before the
      // name is used again.
      demFile = QFileInfo(read.file).absoluteFilePath();
      // No result is tested here, so a refusal has to arrive as an exception. The DEM is already
      // on the recent list by then.
      RefuseGeographicDem(project_.state.CoordinateSystem, demFile.toStdString());
    }
    {
      ParcelDialog parcels(this, dialogs_);
      const ReadResult read =
          parcels.LoadParcels(QStringLiteral("Open Parcel"), project_.state.Parcels, project_.state);
      if (ended(read)) return;
      // An absolute name passes through unchanged; a relative one is resolved against the folder
      // current after the dialog.
      parcelFile = QDir::current().absoluteFilePath(read.file);
      recent_->add(RecentFiles::Kind::Parcels, parcelFile);
    }
    // A DEM and a parcel map of different sizes cannot be computed together; say so before
    // the user picks an output file.
    CheckDemMatchesParcels(project_.state);

    Dialogs::SaveRequest request;
    request.filters = SaveFilters();
    // The dialog starts with the format and name accepted last time, which are stored below once
    // AskSaveName succeeds.
    request.filterIndex = saveFilterIndex_;
    request.fileName = saveFileName_;
    request.confirmOverwrite = true;
    std::vector<RasterFormat> formats;
    // Built in the same order as SaveFilters(), so an entry number means the same format in both
    // lists.
    for (const FormatInfo& f : RasterFormats()) formats.push_back(f.format);
    SaveChecks checks = RasterSaveChecks(request.filters, formats);
    // An output named like an input would destroy it: refused before anything is asked or done.
    const RasterFiles inputs[] = {InputFilesOf(demFile.toStdString()), InputFilesOf(parcelFile.toStdString())};
    // Wraps the check already present. It is copied into mixed before the assignment replaces it;
    // calling checks.refusal from inside would make the lambda call itself. An empty string means
    // the name is accepted. inputs may be held by reference, since it lives as long as the dialog
    // call below.
    checks.refusal = [mixed = checks.refusal, &inputs](const QString& name, int entry) {
      // The earlier check speaks first, and its reason is passed on unchanged.
      if (QString why = mixed(name, entry); !why.isEmpty()) return why;
      try {
        const std::string output = QFileInfo(name).absoluteFilePath().toStdString();
        CheckOutputName(output, FormatOfEntry(entry));
        // An output can consist of several files, so the whole set is compared with the files of
        // both inputs, not just the name the user typed.
        RefuseOutputOntoInputs(OutputFilesOf(FormatOfEntry(entry), output), inputs);
      } catch (const Error& e) {
        // Turning the exception into text lets the save dialog code treat it as a refused name
        // instead of ending the whole command.
        return MessageText(e.what());
      }
      return QString();
    };
    if (!AskSaveName(this, dialogs_, request, checks)) {
      showProgress({Stage::Cancelled});
      return;
    }
    // Stored after acceptance, so a cancelled dialog does not change what the next one proposes.
    saveFileName_ = request.fileName;
    saveFilterIndex_ = request.filterIndex;
    startRun(command, request.fileName, request.filterIndex);
  } catch (const std::exception& e) {
    const QString message = MessageText(e.what());
    setStatus(FirstLine(message));
    showError(message);
  }
}

// Expects project_.state to hold a matching DEM and parcel map and no run to be active; runCommand
// sees to both. It returns as soon as the thread is started, and the result arrives in runEnded.
void MainWindow::startRun(hilvan::RunCommand command, const QString& outputFile, int filterIndex) {
  RunRequest request;
  request.command = command;
  // Fixed now: an open dialog elsewhere may change the current folder while the run computes.
  request.outputFile = QFileInfo(outputFile).absoluteFilePath().toStdString();
  request.format = FormatOfEntry(filterIndex);
  // The desktop program reads its inputs through the dialogs; the rest of the run's rules are the
  // run request's, as for every other door.
  FileRunRequest options;
  options.command = command;

  // A cancel request left over from an earlier run could otherwise stop this one. Clearing it must
  // come before the thread starts, or a fresh request might be lost.
  status_->cancel().Clear();
  // Set before the worker starts, so no other command can reach the grids in between. An open
  // ConvertWindow follows this state as well.
  project_.setRunning(true);
  setCommandsEnabled(false);
  // An empty range shows a busy bar until the first counted stage sets 0 to 100.
  progress_->setRange(0, 0);
  progress_->show();
  cancelButton_->setEnabled(true);
  cancelButton_->show();

  // Window and worker share ownership, so the result stays valid whichever of them lets go first.
  auto result = std::make_shared<RunResult>();
  result_ = result;
  // The worker gets plain pointers to the project's state and the status object. They stay valid
  // because closeEvent refuses to close during a run and the destructor waits for the thread.
  ProjectState* state = &project_.state;
  StatusSink* sink = status_;
  // The requests are captured as copies and do not depend on this function's locals. The body runs
  // outside the window's thread and must not touch widgets. It catches everything, because an
  // exception that leaves the thread function would end the program.
  worker_ = QThread::create([state, request, options, sink, result] {
    try {
      // The options are loaded through a callback when RunModel asks for them, not taken from
      // choice_, which serves the labels. The reference is to the lambda's own copy, alive for the
      // whole call.
      result->outcome = RunModel(*state, request, [&options] { return LoadRunChoice(options); }, *sink);
    } catch (const Cancelled&) {
      // This handler stands before the general one, so that a cancelled run is not reported as an
      // error.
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
  // Connected before start(), so that even a very short run cannot finish unnoticed. The receiver
  // is the window, which makes runEnded run in its thread.
  connect(worker_, &QThread::finished, this, &MainWindow::runEnded);
  lastOutput_.clear();
  // The name stays pending until the run succeeds; runEnded then turns it into lastOutput_. A
  // failed or cancelled run leaves lastOutput_ empty.
  pendingOutput_ = QString::fromStdString(request.outputFile);
  pendingEntry_ = filterIndex;
  worker_->start();
}

// Only asks the worker to stop. The clean-up happens in runEnded, which also covers a run that
// completes before it notices the request.
void MainWindow::cancelRun() {
  if (!project_.running()) return;
  status_->cancel().Request();
  // One request is enough; startRun enables the button again for the next run.
  cancelButton_->setEnabled(false);
  setStatus(QStringLiteral("Cancelling..."));
}

void MainWindow::runEnded() {
  // The finished signal is sent shortly before the thread has really ended. Waiting makes the
  // deletion below valid and the worker's last writes to the result visible.
  worker_->wait();
  worker_->deleteLater();
  // The destructor takes a non-null pointer as a running worker, so it must be cleared along with
  // the deletion.
  worker_ = nullptr;
  const std::shared_ptr<RunResult> result = std::move(result_);
  progress_->hide();
  cancelButton_->hide();
  // The window returns to its idle state before the outcome is reported, so commands work again
  // even while a message box is open.
  project_.setRunning(false);
  setCommandsEnabled(true);
  if (result->cancelled) {
    showProgress({Stage::Cancelled});
  } else if (result->failed) {
    setStatus(FirstLine(result->error));
    showError(result->error);
  } else if (result->outcome == RunOutcome::NoOutlet) {
    // The model returned normally but found no outlet; this is reported like an error, and no
    // output is recorded.
    const QString message = MessageText(NoOutletMessage());
    setStatus(FirstLine(message));
    showError(message);
  } else {
    // From here the result can be opened from the menu, the Show button and the recent list, under
    // the name of the data file itself.
    lastOutput_ = WrittenFile(pendingOutput_, pendingEntry_);
    recent_->add(RecentFiles::Kind::Output, lastOutput_);
    openOutputAction_->setEnabled(true);
    openOutputButton_->show();
    setStatus(QStringLiteral("Done: ") + QDir::toNativeSeparators(lastOutput_));
  }
  // Sent after every ending, successful or not, once the status text and output name are set.
  emit runFinished();
  // Completes a close that closeEvent put off. The project is no longer running, so this time
  // closeEvent frees the grids and accepts.
  if (closeAfterRun_) close();
}

void MainWindow::setCommandsEnabled(bool enabled) {
  for (QAction* a : dataActions_) a->setEnabled(enabled);
  for (QToolButton* b : dataButtons_) b->setEnabled(enabled);
}

void MainWindow::openOptions(int page) {
  // Without readable settings the dialog is not opened; the user has seen the reason by then.
  if (!reloadOptions()) return;
  // The dialog gets this callback to report changed settings. It reads them back from the file, so
  // the labels show what was really stored.
  auto* dialog = new OptionsDialog(this, dialogs_, [this] {
    if (reloadOptions()) updateOptionLabels();
  });
  dialog->ShowPage(static_cast<OptionsDialog::Page>(page));
  dialog->show();
}

void MainWindow::openRoutingOptions() { openOptions(OptionsDialog::RoutingPage); }
void MainWindow::openLsOptions() { openOptions(OptionsDialog::LSPage); }

void MainWindow::showAbout() {
  // The window is the parent, so a box still open at the end is destroyed with it; one closed
  // earlier deletes itself.
  auto* box = new AboutBox(this, dialogs_);
  box->ShowCentred();
}

void MainWindow::openConversion() {
  // The conversion would read into the grids the worker is using.
  if (project_.running()) return;
  auto* window = new ConvertWindow(this, project_, dialogs_);
  window->show();
}

void MainWindow::openViewer(const QString& file) {
  // One viewer: every "Show" and "Display" would otherwise stack another window of the same title.
  if (!viewer_) viewer_ = new DisplayWindow(this, dialogs_);
  // These three calls serve a new viewer as well as one that is hidden or behind other windows.
  viewer_->show();
  viewer_->raise();
  viewer_->activateWindow();
  // Without a file the viewer comes to the front and keeps what it shows.
  if (!file.isEmpty()) viewer_->OpenChosen(file);
}

void MainWindow::openLastOutput() {
  // The name is empty before the first result and again from the start of a run until it succeeds;
  // the call then does nothing.
  if (!lastOutput_.isEmpty()) openViewer(lastOutput_);
}

void MainWindow::rebuildRecentMenu() {
  // Clearing also deletes the actions the menu owns, so entries do not pile up from one opening to
  // the next.
  recentMenu_->clear();
  const std::pair<RecentFiles::Kind, QString> kinds[] = {{RecentFiles::Kind::Output, QStringLiteral("Results")},
                                                         {RecentFiles::Kind::Dem, QStringLiteral("DEMs")},
                                                         {RecentFiles::Kind::Parcels, QStringLiteral("Parcel maps")}};
  for (const auto& [kind, title] : kinds) {
    const QStringList files = recent_->files(kind);
    // A kind without files gets no heading.
    if (files.isEmpty()) continue;
    recentMenu_->addSection(title);
    for (const QString& file : files) {
      // The path is captured by value, since the loop variable is gone long before the item is
      // clicked.
      QAction* item = recentMenu_->addAction(QFileInfo(file).fileName(), this, [this, file] { openViewer(file); });
      item->setToolTip(file);
    }
  }
  // A greyed entry tells the user that the list is empty, where an empty menu might not open at
  // all.
  if (recentMenu_->isEmpty()) recentMenu_->addAction(QStringLiteral("(none yet)"))->setEnabled(false);
}

void MainWindow::openHelp() { OpenHelp(this, dialogs_); }

void MainWindow::closeEvent(QCloseEvent* event) {
  if (project_.running()) {
    // The worker is computing with the project's grids: they may not be freed under it.
    event->ignore();
    // Closing takes two steps during a run: this event is refused, and after a yes runEnded closes
    // the window once the worker has stopped. After a no the run goes on untouched.
    if (dialogs_.question(this, QStringLiteral("A run is in progress. Cancel it and close Hilvan?"))) {
      closeAfterRun_ = true;
      cancelRun();
    }
    return;
  }
  // Reached when no run is active, so no thread still reads the grids. The conversion grid lies
  // outside the state and has to be freed separately.
  project_.state.ReleaseGrids();
  FreeRraster(project_.conversionGrid);
  event->accept();
}

}  // namespace hilvan::gui
