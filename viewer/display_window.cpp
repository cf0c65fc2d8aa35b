/*
 * Shows one raster in a window with its colours, legend, histogram and cell values, and exports it
 * as a figure. The map, legend and histogram are built on the same `display_`, so a change of look
 * is written there first and the widgets are then told to repaint; applyLook does both. The open
 * dialog and a dropped file meet in OpenChosen, which loads the raster, sets the controls to suit
 * it and ends with one applyLook and a fit. Controls listed in `needRaster_` stay disabled until a
 * raster has opened. Export takes palette, stretch and range from `display_`, so the figure
 * follows the screen.
 */
#include "viewer/display_window.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "viewer/dem_dialog.h"
#include "viewer/file_dialogs.h"
#include "viewer/map_view.h"
#include "viewer/palettes.h"

namespace hilvan::gui {

namespace {

// Writes with "." whatever the locale, matching what NumberIn reads back. 2.5 with 2 decimals
// gives "2.50"; a number that doesn't fit the 64 characters, such as 1e70, gives "?".
QString Fixed(double value, int decimals) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return end.ec == std::errc() ? QString::fromLatin1(buffer, static_cast<int>(end.ptr - buffer)) : QStringLiteral("?");
}

// The stretches in the order of the stretch box.
constexpr Stretch kStretches[] = {Stretch::MinMax, Stretch::Percent, Stretch::Log};

}  // namespace

// Column 12, row 7 and 3.14159 give "X: 12;  Y: 7; Value:3.14".
QString ReadoutText(int column, int row, float value) {
  return QStringLiteral("X: %1;  Y: %2; Value:").arg(column).arg(row) + Fixed(static_cast<double>(value), 2);
}

// An empty `value` stands for a cell without data, which still gets its map position.
QString CellReadout(int column, int row, std::optional<float> value, QPointF centre) {
  const QString cell = value ? ReadoutText(column, row, *value)
                             : QStringLiteral("X: %1;  Y: %2; Value:no data").arg(column).arg(row);
  return cell + QStringLiteral(";  Map: ") + Fixed(centre.x(), 2) + QStringLiteral(", ") + Fixed(centre.y(), 2);
}

DisplayWindow::DisplayWindow(QWidget* owner, Dialogs& dialogs) : QWidget(owner, Qt::Window), dialogs_(dialogs) {
  setObjectName(QStringLiteral("Displayform"));
  // Qt deletes the window once it closes, so it must be created with new, and a pointer kept
  // elsewhere dangles after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Display"));
  setAcceptDrops(true);

  // Tool row: open, view, colours, export.
  auto* open = new QPushButton(style()->standardIcon(QStyle::SP_DialogOpenButton), QStringLiteral("Open"), this);
  open->setObjectName(QStringLiteral("Button1"));
  open->setToolTip(QStringLiteral("Open a raster: Idrisi, Surfer, GeoTIFF or any raster GDAL reads (Ctrl+O)"));
  open->setShortcut(QKeySequence::Open);
  connect(open, &QPushButton::clicked, this, &DisplayWindow::openFile);

  // Makes a flat button and enters it in `needRaster_`. The clicks are connected further down,
  // because their receiver `view_` doesn't exist yet.
  auto tool = [this](const QString& text, const char* name, const QString& tip) {
    auto* b = new QToolButton(this);
    b->setText(text);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setMinimumWidth(32);
    needRaster_ << b;
    return b;
  };
  QToolButton* fitButton = tool(QStringLiteral("Fit"), "FitButton", QStringLiteral("Show the whole raster (Ctrl+0)"));
  QToolButton* actual = tool(QStringLiteral("1:1"), "ActualSizeButton",
                             QStringLiteral("One screen pixel per cell (Ctrl+1)"));
  QToolButton* zoomIn = tool(QStringLiteral("+"), "ZoomInButton", QStringLiteral("Zoom in (+ or the wheel)"));
  QToolButton* zoomOut = tool(QStringLiteral("\u2212"), "ZoomOutButton", QStringLiteral("Zoom out (- or the wheel)"));

  auto* stretchLabel = new QLabel(QStringLiteral("Stretch:"), this);
  stretch_ = new QComboBox(this);
  stretch_->setObjectName(QStringLiteral("StretchBox"));
  // These entries must keep the order of `kStretches`, which turns the box's index into a stretch.
  stretch_->addItems({QStringLiteral("Min-max"), QStringLiteral("Percent 2-98"), QStringLiteral("Logarithmic")});
  stretch_->setToolTip(QStringLiteral("How values spread over the palette; logarithmic shows the pattern of an LS "
                                      "or area map with a long tail"));
  stretchLabel->setBuddy(stretch_);

  auto* paletteLabel = new QLabel(QStringLiteral("Palette:"), this);
  paletteLabel->setObjectName(QStringLiteral("Label1"));
  QFont bold = paletteLabel->font();
  bold.setBold(true);
  paletteLabel->setFont(bold);
  palette_ = new QComboBox(this);
  palette_->setObjectName(QStringLiteral("ComboBox1"));
  // Palette numbers count from 1 and the box from 0: entry 0 is palette 1.
  palette_->addItems(PaletteNames());
  palette_->setCurrentIndex(0);
  palette_->setToolTip(QStringLiteral("The colours of the map; a new choice shows at once"));
  paletteLabel->setBuddy(palette_);
  relief_ = new QCheckBox(QStringLiteral("Relief"), this);
  relief_->setObjectName(QStringLiteral("HillshadeBox"));
  relief_->setToolTip(QStringLiteral("Shade the colours by the relief lit from the north-west (for a DEM)"));
  needRaster_ << relief_;
  // Relief bypasses applyLook: just the map is drawn again, not the legend or histogram. `view_`
  // is created later, but the closure reads it when the box is toggled.
  connect(relief_, &QCheckBox::toggled, this, [this](bool on) {
    display_.SetHillshade(on);
    view_->refresh();
  });
  auto* redraw = new QPushButton(QStringLiteral("Redraw"), this);
  redraw->setObjectName(QStringLiteral("Button2"));
  redraw->setToolTip(QStringLiteral("Draw the map again"));
  connect(redraw, &QPushButton::clicked, this, &DisplayWindow::redraw);
  auto* exportButton = new QPushButton(QStringLiteral("Export figure..."), this);
  exportButton->setObjectName(QStringLiteral("ExportButton"));
  exportButton->setToolTip(QStringLiteral("Save the map with the palette and stretch shown as a figure for a paper or "
                                          "a talk: PNG, SVG or PDF, with title, legend, scale bar and north arrow "
                                          "(Ctrl+E)"));
  exportButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  connect(exportButton, &QPushButton::clicked, this, &DisplayWindow::exportFigure);
  needRaster_ << exportButton;

  auto* tools = new QHBoxLayout;
  tools->setSpacing(4);
  tools->addWidget(open);
  tools->addSpacing(8);
  for (QToolButton* b : {fitButton, actual, zoomIn, zoomOut}) tools->addWidget(b);
  tools->addSpacing(8);
  tools->addWidget(stretchLabel);
  tools->addWidget(stretch_);
  tools->addSpacing(8);
  tools->addWidget(paletteLabel);
  tools->addWidget(palette_);
  tools->addWidget(relief_);
  tools->addWidget(redraw);
  tools->addStretch(1);
  tools->addWidget(exportButton);

  // The colour range by hand, over the histogram of the values.
  auto* rangeLabel = new QLabel(QStringLiteral("Colours from"), this);
  rangeLow_ = new QLineEdit(this);
  rangeLow_->setObjectName(QStringLiteral("RangeMin"));
  rangeHigh_ = new QLineEdit(this);
  rangeHigh_->setObjectName(QStringLiteral("RangeMax"));
  for (QLineEdit* edit : {rangeLow_, rangeHigh_}) {
    edit->setMaximumWidth(90);
    edit->setToolTip(QStringLiteral("The value of the palette's first (or last) colour; empty: the stretch's "
                                    "own. \".\" as decimal separator"));
    // Fires on Return or when the field loses focus, not at each key, so a half-typed number isn't
    // applied.
    connect(edit, &QLineEdit::editingFinished, this, &DisplayWindow::applyRange);
    needRaster_ << edit;
  }
  rangeLabel->setBuddy(rangeLow_);
  auto* toLabel = new QLabel(QStringLiteral("to"), this);
  auto* autoRange = new QToolButton(this);
  autoRange->setObjectName(QStringLiteral("RangeAuto"));
  autoRange->setText(QStringLiteral("Auto"));
  autoRange->setToolTip(QStringLiteral("Back to the colour range of the stretch"));
  // Clearing a field in code doesn't fire editingFinished, hence the direct call. With both fields
  // empty, applyRange returns to the stretch's own range.
  connect(autoRange, &QToolButton::clicked, this, [this] {
    rangeLow_->clear();
    rangeHigh_->clear();
    applyRange();
  });
  needRaster_ << autoRange;
  histogram_ = new HistogramBar(display_, this);
  auto* rangeRow = new QHBoxLayout;
  rangeRow->setSpacing(4);
  rangeRow->addWidget(rangeLabel);
  rangeRow->addWidget(rangeLow_);
  rangeRow->addWidget(toLabel);
  rangeRow->addWidget(rangeHigh_);
  rangeRow->addWidget(autoRange);
  rangeRow->addWidget(histogram_, 1);

  // The map and its legend.
  mapArea_ = new QFrame(this);
  mapArea_->setObjectName(QStringLiteral("ScrollBox1"));
  static_cast<QFrame*>(mapArea_)->setFrameShape(QFrame::StyledPanel);
  // Map and legend are children of `mapArea_`, so that viewPicture catches both in one grab.
  view_ = new MapView(display_, mapArea_);
  legend_ = new LegendBar(display_, mapArea_);
  auto* mapLayout = new QHBoxLayout(mapArea_);
  mapLayout->setContentsMargins(1, 1, 4, 1);
  mapLayout->setSpacing(4);
  mapLayout->addWidget(view_, 1);
  mapLayout->addWidget(legend_);
  connect(view_, &MapView::hovered, this, &DisplayWindow::showCell);
  connect(fitButton, &QToolButton::clicked, view_, &MapView::fit);
  connect(actual, &QToolButton::clicked, view_, &MapView::actualSize);
  connect(zoomIn, &QToolButton::clicked, view_, &MapView::zoomIn);
  connect(zoomOut, &QToolButton::clicked, view_, &MapView::zoomOut);
  // Adding the action to the window makes its keys work there without a menu or button that holds
  // it. `slot` is a template parameter, so any MapView slot fits.
  auto shortcut = [this](const QList<QKeySequence>& keys, auto slot) {
    auto* action = new QAction(this);
    action->setShortcuts(keys);
    connect(action, &QAction::triggered, view_, slot);
    addAction(action);
  };
  // "=" is included because many keyboards have "+" on the same key with Shift.
  shortcut({QKeySequence(Qt::Key_Plus), QKeySequence(Qt::Key_Equal), QKeySequence::ZoomIn}, &MapView::zoomIn);
  shortcut({QKeySequence(Qt::Key_Minus), QKeySequence::ZoomOut}, &MapView::zoomOut);
  shortcut({QKeySequence(Qt::CTRL | Qt::Key_0)}, &MapView::fit);
  shortcut({QKeySequence(Qt::CTRL | Qt::Key_1)}, &MapView::actualSize);

  // The palette and the stretch apply at once.
  connect(palette_, &QComboBox::currentIndexChanged, this, &DisplayWindow::applyLook);
  // Both boxes are connected only now: applyLook uses the legend, histogram, range fields and map,
  // which must exist before an index change can reach it.
  connect(stretch_, &QComboBox::currentIndexChanged, this, &DisplayWindow::applyLook);

  // Read-out line and file name.
  readout_ = new QLabel(QStringLiteral("Image not Opened"), this);
  readout_->setObjectName(QStringLiteral("Panel1"));
  readout_->setFrameShape(QFrame::StyledPanel);
  readout_->setFrameShadow(QFrame::Sunken);
  readout_->setMinimumWidth(209);
  readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fileLabel_ = new QLabel(this);
  fileLabel_->setObjectName(QStringLiteral("FileLabel"));
  fileLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fileLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(readout_, 3);
  bottom->addWidget(fileLabel_, 2);

  // Credits, small and quiet along the bottom edge.
  auto* credits = new QFrame(this);
  credits->setObjectName(QStringLiteral("Panel2"));
  auto* creditLayout = new QHBoxLayout(credits);
  creditLayout->setContentsMargins(2, 0, 2, 0);
  const QString creditTexts[4] = {QStringLiteral("Hilvan raster viewer"), QStringLiteral("by the Hilvan developers"),
                                  QStringLiteral("part of the Hilvan program"), QStringLiteral("2000-2026")};
  for (int i = 0; i < 4; ++i) {
    auto* label = new QLabel(creditTexts[i], credits);
    label->setObjectName(QStringLiteral("CreditLabel%1").arg(i + 1));
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    label->setFont(small);
    creditLayout->addWidget(label);
    if (i < 3) creditLayout->addStretch(1);
  }

  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(8, 8, 8, 4);
  top->setSpacing(6);
  top->addLayout(tools);
  top->addLayout(rangeRow);
  top->addWidget(mapArea_, 1);
  top->addLayout(bottom);
  top->addWidget(credits);

  // Matches entry 0, chosen in the palette box before its signal was connected, so that choice
  // never reached `display_`.
  display_.SetPaletteNumber(1);
  // OpenChosen enables these after the first successful read. Open, Redraw, the palette and the
  // stretch are not in the list and work from the start.
  for (QWidget* w : needRaster_) w->setEnabled(false);
  resize(860, 640);
}

DisplayWindow::~DisplayWindow() = default;

// Takes a palette number from 1. The box's signal then runs applyLook, unless that entry is
// already current or the signals are blocked.
void DisplayWindow::SelectPalette(int number) { palette_->setCurrentIndex(number - 1); }

void DisplayWindow::SelectStretch(Stretch stretch) {
  // Looks up the box index of the stretch; one that isn't in the table leaves the box unchanged.
  for (int i = 0; i < 3; ++i)
    if (kStretches[i] == stretch) stretch_->setCurrentIndex(i);
}

// Copies the two boxes into `display_` before any widget repaints, since the widgets draw from it.
// The legend is also laid out again, as its labels may need another width.
void DisplayWindow::applyLook() {
  display_.SetPaletteNumber(palette_->currentIndex() + 1);
  const int s = stretch_->currentIndex();
  // A combo box without a current entry gives -1, which must not index the table.
  if (s >= 0 && s < 3) display_.SetStretch(kStretches[s]);
  legend_->updateGeometry();
  legend_->update();
  histogram_->update();
  // Comes after SetStretch, so that the fields show the bounds of the new scale.
  showRange();
  view_->refresh();
}

namespace {
// Accepts a text only if the whole of it is one finite number. " 12.5 " gives 12.5 and "1e3" gives
// 1000; "12,5" stops at the comma and gives nothing, as do "+5", "inf" and an empty field.
std::optional<double> NumberIn(const QString& text) {
  const std::string t = text.trimmed().toStdString();
  double v = 0.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}
}  // namespace

void DisplayWindow::applyRange() {
  const auto low = NumberIn(rangeLow_->text());
  const auto high = NumberIn(rangeHigh_->text());
  // 0 and 50 are taken as the range. 50 and 50, 50 and 0, or 0 with an empty field are not, and
  // both fields are cleared so that they don't show a range that isn't in use.
  if (low && high && *low < *high) {
    display_.SetRange(ColourRange{*low, *high});
  } else {
    // Anything else, such as one bound alone, goes back to the stretch's range.
    display_.SetRange(std::nullopt);
    rangeLow_->clear();
    rangeHigh_->clear();
  }
  applyLook();
}

// Puts the current bounds into the fields as placeholders, visible while a field is empty.
// NumberIn reads the text and not the placeholder, so a bound shown this way doesn't count as
// typed in.
void DisplayWindow::showRange() {
  const ColourScale& scale = display_.scale();
  rangeLow_->setPlaceholderText(display_.IsEmpty() ? QString() : Fixed(scale.low, 4));
  rangeHigh_->setPlaceholderText(display_.IsEmpty() ? QString() : Fixed(scale.high, 4));
}

void DisplayWindow::openFile() {
  // Any raster Hilvan reads, as the run commands offer them.
  const QString chosen =
      dialogs_.getOpenFileName(this, QStringLiteral("Open DEM"), QDir::currentPath(), DemDialog::RunFilters(), 1);
  if (chosen.isEmpty()) return;
  // The next open or export dialog starts in this folder. A dropped file doesn't pass here and
  // leaves the folder as it was.
  QDir::setCurrent(QFileInfo(chosen).absolutePath());
  OpenChosen(chosen);
}

// Loads first and touches the controls only after that has worked: on failure the user sees the
// message, and the boxes, labels and title stay as they were. Callers need not report the failure
// again.
bool DisplayWindow::OpenChosen(const QString& path) {
  try {
    display_.Open(path);
  } catch (const std::exception& e) {
    dialogs_.error(this, QStringLiteral("Hilvan"), MessageText(e.what()));
    return false;
  }
  // An LS map, an upslope area or a DEM opens in the look that suits it; anything else keeps the
  // palette and stretch chosen.
  if (display_.quantity() != Quantity::Other) {
    const Look look = DefaultLook(display_.quantity());
    // With the signals blocked, the two Select calls just move the boxes. Otherwise each change
    // would run applyLook, with the look half set and the histogram not yet recounted; the one
    // call further down does it once. The blockers end with this block.
    const QSignalBlocker blockPalette(palette_), blockStretch(stretch_);
    SelectPalette(look.palette);
    SelectStretch(look.stretch);
  }
  // A DEM opens over its relief; the box keeps the choice for other rasters.
  display_.SetHillshade(display_.quantity() == Quantity::Elevation || relief_->isChecked());
  {
    // The box follows `display_` here; an unblocked toggle would write the value back and draw the
    // map early.
    const QSignalBlocker blockRelief(relief_);
    relief_->setChecked(display_.hillshade());
  }
  rangeLow_->clear();
  rangeHigh_->clear();
  // The counts belong to the previous raster until this runs, so it comes before applyLook
  // repaints the bar.
  histogram_->recount();
  applyLook();
  for (QWidget* w : needRaster_) w->setEnabled(true);
  fileLabel_->setText(QStringLiteral("%1  (%2 x %3)")
                          .arg(QFileInfo(display_.fileName()).fileName())
                          .arg(display_.Columns())
                          .arg(display_.Rows()));
  fileLabel_->setToolTip(display_.fileName());
  setWindowFilePath(display_.fileName());
  setWindowTitle(QStringLiteral("Display - ") + QFileInfo(display_.fileName()).fileName());
  // The read-out belonged to the raster shown before.
  readout_->setText(QStringLiteral("Point at a cell to read its value"));
  view_->fit();
  return true;
}

void DisplayWindow::redraw() {
  if (display_.IsEmpty()) return;
  applyLook();
}

void DisplayWindow::showCell(QPoint cell) {
  // A null point, (0, 0), counts as no cell; the line then keeps the last value read.
  if (display_.IsEmpty() || cell.isNull()) return;
  readout_->setText(CellReadout(cell.x(), cell.y(), display_.ValueAt(cell.x(), cell.y()),
                                display_.CellCentre(cell.x(), cell.y())));
}

QImage DisplayWindow::viewPicture() const { return mapArea_->grab().toImage(); }

namespace {

// The entries of "Export figure", in the order of FigureFormat.
const QStringList& FigureEntries() {
  // Built once, at the first call. Entries, `kFigureExtensions` and the FigureFormat values run in
  // the same order; a new format must take the same place in all three.
  static const QStringList entries{QStringLiteral("PNG picture *.png (*.png)"),
                                   QStringLiteral("SVG drawing *.svg (*.svg)"),
                                   QStringLiteral("PDF document *.pdf (*.pdf)")};
  return entries;
}

constexpr const char* kFigureExtensions[] = {".png", ".svg", ".pdf"};

// The name as typed, with the entry's extension when it has none.
QString FigureFileName(const QString& name, int entry) {
  // "map" with entry 2 becomes "map.svg"; a name that already has a suffix stays as typed. The
  // clamp keeps an entry outside 1..3 within the table: 0 gives ".png".
  if (!QFileInfo(name).suffix().isEmpty()) return name;
  return name + QLatin1String(kFigureExtensions[std::clamp(entry, 1, 3) - 1]);
}

}  // namespace

// Asks twice, first for the figure's options and then for its name; cancelling either writes
// nothing. The figure is drawn from the raster by WriteFigure and isn't a grab of the window.
void DisplayWindow::exportFigure() {
  if (display_.IsEmpty()) return;
  Dialogs::FigureChoice choice;
  choice.title = QFileInfo(display_.fileName()).fileName();
  // Relief is offered for elevations, and for other rasters if they are shaded on screen now.
  choice.hillshadeOffered = display_.quantity() == Quantity::Elevation || display_.hillshade();
  choice.hillshade = display_.hillshade();
  if (!dialogs_.figureOptions(this, choice)) return;

  Dialogs::SaveRequest request;
  request.title = QStringLiteral("Export figure");
  request.filters = FigureEntries();
  request.filterIndex = figureEntry_;
  // Drops just the last suffix: "ls.north.tif" is proposed as "ls.north.png" while `figureEntry_`
  // is 1.
  request.fileName = QFileInfo(display_.fileName()).completeBaseName() +
                     QLatin1String(kFigureExtensions[figureEntry_ - 1]);
  request.directory = QDir::currentPath();
  request.confirmOverwrite = true;
  SaveChecks checks;
  // An empty answer accepts the name. "map.svg" under entry 1 is refused: its format has index 1,
  // and 1 + 1 is not 1. A name from which FigureFormatOf reads no format passes.
  checks.refusal = [](const QString& name, int entry) -> QString {
    const auto named = FigureFormatOf(name.toStdString());
    if (!named || static_cast<int>(*named) + 1 == entry) return {};
    return MixedExtensionRefusal(name, EntryLabel(FigureEntries().at(static_cast<int>(*named))),
                                 EntryLabel(FigureEntries().value(entry - 1)));
  };
  // Reports the name with its extension added, "map" under entry 3 as "map.pdf". It must use the
  // same function as `target` below, or the checks would look at another file than the one
  // written.
  checks.written = [](const QString& name, int entry) { return QStringList{FigureFileName(name, entry)}; };
  if (!AskSaveName(this, dialogs_, request, checks)) return;
  // The request now holds the user's answers. The entry is remembered for the next export; a
  // cancelled dialog doesn't get this far.
  figureEntry_ = request.filterIndex;
  const QString target = FigureFileName(request.fileName, request.filterIndex);

  FigureOptions options;
  options.palette = display_.PaletteNumber();
  options.stretch = display_.stretch();
  options.range = display_.userRange();
  options.title = choice.title.toStdString();
  options.quantity = display_.quantity();
  options.widthMm = choice.widthMm;
  options.dpi = choice.dpi;
  options.hillshade = choice.hillshade;
  try {
    // The format follows the final name, not the entry; PNG is used when the name tells none.
    const auto format = FigureFormatOf(target.toStdString());
    WriteFigure(target.toStdString(), format ? *format : FigureFormat::Png, display_.figureRaster(), options);
  } catch (const std::exception& e) {
    dialogs_.error(this, QStringLiteral("Hilvan"), MessageText(e.what()));
  }
}

void DisplayWindow::dragEnterEvent(QDragEnterEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  // Takes a drag of exactly one local file, so that the cursor already shows whether a drop will
  // work.
  if (urls.size() == 1 && urls.first().isLocalFile()) event->acceptProposedAction();
}

void DisplayWindow::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.size() != 1 || !urls.first().isLocalFile()) return;
  event->acceptProposedAction();
  // The result can be ignored, since OpenChosen has shown any error itself.
  OpenChosen(urls.first().toLocalFile());
}

void DisplayWindow::closeEvent(QCloseEvent* event) {
  // Lets go of the raster before the close is accepted; with WA_DeleteOnClose, accepting leads to
  // the window's deletion.
  display_.Close();
  event->accept();
}

}  // namespace hilvan::gui
