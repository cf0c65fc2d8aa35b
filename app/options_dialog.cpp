/*
 * Builds the options window and carries its values between the settings file and the controls. The
 * constructor fills in defaults, showing the window loads the file over them, and OK checks the
 * connectivity, writes the file, closes the window and then runs the owner's callback, while
 * Cancel closes without writing. The connectivity text field is the shared state: the up/down
 * control reads and rewrites it at each step, and saving takes its text, so typed and stepped
 * numbers go the same way.
 */
#include "app/options_dialog.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedLayout>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>

#include "app/radio_group.h"
#include "raster/error.h"
#include "terrain/option_table.h"
#include "viewer/file_dialogs.h"

namespace hilvan::gui {

namespace {

// The connectivity field read as the settings file reads TFCA.
std::optional<std::int32_t> ConnectivityOf(const QLineEdit* field) { return ParseSettingsInteger(field->text().toStdString()); }

}  // namespace

// ---------------------------------------------------------------------------------------------

UpDown::UpDown(QLineEdit* buddy, int minimum, int maximum, QWidget* parent)
    : QWidget(parent), buddy_(buddy), minimum_(minimum), maximum_(maximum), position_(minimum) {
  auto* up = new QToolButton(this);
  up->setObjectName(QStringLiteral("UpButton"));
  up->setArrowType(Qt::UpArrow);
  up->setAutoRepeat(true);
  auto* down = new QToolButton(this);
  down->setObjectName(QStringLiteral("DownButton"));
  down->setArrowType(Qt::DownArrow);
  down->setAutoRepeat(true);
  // Without focus of their own the buttons leave the caret in the text field when clicked, so
  // typing can go on after a step.
  for (QToolButton* b : {up, down}) {
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedSize(16, 11);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(up);
  layout->addWidget(down);
  connect(up, &QToolButton::clicked, this, &UpDown::stepUp);
  connect(down, &QToolButton::clicked, this, &UpDown::stepDown);
  // Lets eventFilter see the field's key presses before the field does; the field must therefore
  // exist before this control is made.
  buddy_->installEventFilter(this);
}

// Clamps first and then overwrites the field, so number and text agree afterwards. With a range of
// 0 to 100, a call with 130 stores and shows 100.
void UpDown::setPosition(int position) {
  position_ = std::clamp(position, minimum_, maximum_);
  buddy_->setText(QString::number(position_));
}

// Reads the field afresh because typing does not update position_. With position 20 and 45 typed,
// the result is 45 and the next step up gives 46; with letters typed it is 20, and the step gives
// 21.
int UpDown::current() const {
  const auto typed = ConnectivityOf(buddy_);
  if (!typed) return position_;
  return static_cast<int>(std::clamp<std::int64_t>(*typed, minimum_, maximum_));
}

// Compares the clamped number, so in a range of 0 to 100 a typed 250 counts as 100 and wraps to 0,
// while 99 goes to 100.
void UpDown::stepUp() {
  const int now = current();
  setPosition(now >= maximum_ ? minimum_ : now + 1);
}

void UpDown::stepDown() {
  const int now = current();
  setPosition(now <= minimum_ ? maximum_ : now - 1);
}

// Turns the arrow keys into steps. Returning true swallows the key so that the field does not
// handle it as well; other events pass on untouched.
bool UpDown::eventFilter(QObject* watched, QEvent* event) {
  if (watched == buddy_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up) {
      stepUp();
      return true;
    }
    if (key == Qt::Key_Down) {
      stepDown();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------

OptionsDialog::OptionsDialog(QWidget* owner, Dialogs& dialogs, std::function<void()> onSaved)
    : QDialog(owner), dialogs_(dialogs), onSaved_(std::move(onSaved)) {
  setObjectName(QStringLiteral("Optionsform"));
  // Closing also destroys the dialog, so a plain pointer to it must not be used after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(QStringLiteral("Options"));

  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("PageControl1"));

  // Page "Routing Algorithms".
  auto* routing = new QWidget;
  routing->setObjectName(QStringLiteral("Routing"));
  routingGroup_ = new RadioGroup(QStringLiteral("RG1"), QStringLiteral("Routing algorithm"),
                        {QStringLiteral("Steepest Descent"), QStringLiteral("Flux Decomposition"),
                         QStringLiteral("Multiple Flow")},
                        routing);
  routingGroup_->setToolTip(QStringLiteral("Select the desired Routing Algorithm"));
  // These defaults stay in the controls if the settings file cannot be loaded when the window is
  // shown.
  const OptionsToSave defaults = DefaultOptionsToSave();
  // Flags become a button index: SD gives 0, MF gives 2, and with neither set the middle entry,
  // Flux Decomposition, is taken.
  routingGroup_->setItemIndex(defaults.SD ? 0 : defaults.MF ? 2 : 1);

  auto* box = new QGroupBox(routing);
  box->setObjectName(QStringLiteral("GroupBox1"));
  auto* connectivityLabel = new QLabel(QStringLiteral("Parcel connectivity"), box);
  connectivityLabel->setObjectName(QStringLiteral("Label1"));
  connectivityEdit_ = new QLineEdit(QString::fromStdString(defaults.TFCA), box);
  connectivityEdit_->setObjectName(QStringLiteral("Edit1"));
  connectivityEdit_->setToolTip(QStringLiteral("Percentage of upslope area that flows trough a parcelborder"));
  connectivityEdit_->setMaximumWidth(64);
  connectivityUpDown_ = new UpDown(connectivityEdit_, 0, 100, box);
  connectivityUpDown_->setObjectName(QStringLiteral("UpDown1"));
  pitCheckBox_ = new QCheckBox(QStringLiteral("use pit corrections"), box);
  pitCheckBox_->setObjectName(QStringLiteral("CheckBox1"));
  const OptionRow& fill = Option("fill");
  // Passing the length along with the data means the table's text need not end in a null byte.
  fillCheckBox_ = new QCheckBox(QString::fromUtf8(fill.label.data(), static_cast<int>(fill.label.size())), box);
  fillCheckBox_->setObjectName(QStringLiteral("FillCheckBox"));
  fillCheckBox_->setToolTip(QString::fromUtf8(fill.help.data(), static_cast<int>(fill.help.size())));
  fillCheckBox_->setChecked(defaults.FILL);
  auto* boxLayout = new QGridLayout(box);
  boxLayout->addWidget(connectivityLabel, 0, 0, 1, 3);
  auto* editRow = new QHBoxLayout;
  editRow->setSpacing(1);
  editRow->addWidget(connectivityEdit_);
  editRow->addWidget(connectivityUpDown_);
  editRow->addStretch(1);
  boxLayout->addLayout(editRow, 1, 0, 1, 3);
  boxLayout->addWidget(pitCheckBox_, 2, 0, 1, 3);
  boxLayout->addWidget(fillCheckBox_, 3, 0, 1, 3);

  auto* routingLayout = new QVBoxLayout(routing);
  routingLayout->addWidget(routingGroup_);
  routingLayout->addWidget(box);
  routingLayout->addStretch(1);

  // Page "LS Algorithms".
  auto* ls = new QWidget;
  ls->setObjectName(QStringLiteral("LS"));
  equationGroup_ = new RadioGroup(QStringLiteral("RG2"), QStringLiteral("LS algorithm"),
                        {QStringLiteral("Wischmeier && Smith (1978)"), QStringLiteral("McCool (1987,1989)"),
                         QStringLiteral("Govers (1991)"), QStringLiteral("Nearing (1997)")},
                        ls);
  equationGroup_->setToolTip(QStringLiteral("Select the desired LS Algorithms"));
  nearingExponentGroup_ = new RadioGroup(QStringLiteral("RG3"), QStringLiteral("Nearing Slope length exponent"),
                        {QStringLiteral("Wischmeier && Smith (1978)"),
                         QStringLiteral("McCool (1987,1989) (rill=interrill)")},
                        ls);
  mcCoolRatioGroup_ = new RadioGroup(QStringLiteral("RG4"), QStringLiteral("McCool Rill/Interrill Ratio "),
                        {QStringLiteral("Low (rill <interrill erosion), C < 0.15"),
                         QStringLiteral("Moderate (rill = interrill)"), QStringLiteral("High (rill > interrill), C > 0.7")},
                        ls);
  nearingExponentGroup_->setItemIndex(defaults.NESEWS78 ? 0 : 1);
  mcCoolRatioGroup_->setItemIndex(defaults.BETA1 ? 0 : defaults.BETA3 ? 2 : 1);
  nearingExponentGroup_->hide();
  mcCoolRatioGroup_->hide();
  // RG3 and RG4 share one place below RG2; it keeps the height of the taller one.
  auto* subOptions = new QWidget(ls);
  auto* subLayout = new QGridLayout(subOptions);
  subLayout->setContentsMargins(0, 0, 0, 0);
  subLayout->addWidget(nearingExponentGroup_, 0, 0, Qt::AlignTop);
  subLayout->addWidget(mcCoolRatioGroup_, 0, 0, Qt::AlignTop);
  // Hidden widgets take no room in a layout, so without this minimum the space would shrink and
  // grow as the equation changes.
  subOptions->setMinimumHeight(mcCoolRatioGroup_->sizeHint().height());
  auto* lsLayout = new QVBoxLayout(ls);
  lsLayout->addWidget(equationGroup_);
  lsLayout->addWidget(subOptions);
  lsLayout->addStretch(1);
  equationGroup_->setItemIndex(defaults.MC89 ? 1 : defaults.GO91 ? 2 : defaults.NE97 ? 3 : 0);
  // Connected after the first index is set, so building the page does not call the slot;
  // showSettings calls it directly instead.
  connect(equationGroup_, &RadioGroup::selectionChanged, this, &OptionsDialog::showEquationOptions);

  // The order of these two calls fixes the tab indexes 0 and 1, which must match the Page enum
  // because ShowPage passes its value straight on.
  pages_->addTab(routing, QStringLiteral("Routing Algorithms"));
  pages_->addTab(ls, QStringLiteral("LS Algorithms"));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("BitBtn1"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("BitBtn2"));
  connect(ok, &QPushButton::clicked, this, &OptionsDialog::saveAndClose);
  connect(cancel, &QPushButton::clicked, this, &OptionsDialog::discardAndClose);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages_, 1);
  layout->addLayout(buttons);
  resize(sizeHint().expandedTo(QSize(282, 313)));
}

void OptionsDialog::ShowPage(Page page) { pages_->setCurrentIndex(page); }

void OptionsDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous show events come from the window system, for example on restoring a minimised
  // window. Loading then would overwrite entries not yet saved.
  if (!event->spontaneous()) showSettings();
}

// Loads into a local record first, so a failed read shows the error and leaves the controls as
// they were.
void OptionsDialog::showSettings() {
  ModelOptions o;
  try {
    o = LoadOptions(DefaultSettingsPath());
  } catch (const std::exception& e) {
    dialogs_.error(this, QStringLiteral("Hilvan"), MessageText(e.what()));
    return;
  }
  connectivityUpDown_->setPosition(std::clamp(o.TFCA, 0, 100));
  // Must follow setPosition, which writes the clamped number into the field. A stored 130 gives
  // position 100 but is shown as 130, so the user sees what the file holds and OK checks that
  // value.
  connectivityEdit_->setText(QString::number(o.TFCA));
  // What a run would compute, item by item in the order of the enums.
  const ModelChoice c = ChoiceOf(o);
  switch (c.routing) {
    case RoutingMethod::SteepestDescent:
      routingGroup_->setItemIndex(0);
      break;
    case RoutingMethod::FluxDecomposition:
      routingGroup_->setItemIndex(1);
      break;
    case RoutingMethod::MultipleFlow:
      routingGroup_->setItemIndex(2);
      break;
  }
  // These casts need the enumerators to be numbered like the radio buttons; reordering either side
  // alone would select the wrong entry. The routing switch above does not depend on the numbering.
  equationGroup_->setItemIndex(static_cast<int>(c.ls.equation));
  nearingExponentGroup_->setItemIndex(static_cast<int>(c.ls.nearingExponent));
  mcCoolRatioGroup_->setItemIndex(static_cast<int>(c.ls.ratio));
  pitCheckBox_->setChecked(c.pitCorrection);
  fillCheckBox_->setChecked(c.fill);
  showEquationOptions();
}

// Index 3 is Nearing and index 1 is McCool; with the other two equations both groups are hidden. A
// hidden group keeps its selection.
void OptionsDialog::showEquationOptions() {
  nearingExponentGroup_->setVisible(equationGroup_->itemIndex() == 3);
  mcCoolRatioGroup_->setVisible(equationGroup_->itemIndex() == 1);
}

// Each failed step returns before close(), so the dialog stays open with the entries intact and
// the callback does not run.
void OptionsDialog::saveAndClose() {
  // An unreadable connectivity would block every later load of the settings: refuse it here, and
  // one outside its range every later run.
  const auto connectivity = ConnectivityOf(connectivityEdit_);
  if (!connectivity) {
    const std::string shown = VisibleValue(connectivityEdit_->text().toStdString());
    dialogs_.message(this, QStringLiteral("'%1' is not a valid integer value").arg(QString::fromStdString(shown)));
    return;
  }
  try {
    CheckConnectivity(*connectivity);
  } catch (const std::exception& e) {
    dialogs_.message(this, QString::fromUtf8(e.what()));
    return;
  }
  OptionsToSave v;
  // Saves the text as typed, not the parsed number; the two checks above have already accepted it.
  v.TFCA = connectivityEdit_->text().toStdString();
  // Each group is spread over one flag per button, so index 1 here gives FD true and SD and MF
  // false. The sub-option groups are saved even while hidden, which keeps their choice for a later
  // change of equation.
  v.SD = routingGroup_->itemIndex() == 0;
  v.FD = routingGroup_->itemIndex() == 1;
  v.MF = routingGroup_->itemIndex() == 2;
  v.WS78 = equationGroup_->itemIndex() == 0;
  v.MC89 = equationGroup_->itemIndex() == 1;
  v.GO91 = equationGroup_->itemIndex() == 2;
  v.NE97 = equationGroup_->itemIndex() == 3;
  v.NESEWS78 = nearingExponentGroup_->itemIndex() == 0;
  v.NESEMC89 = nearingExponentGroup_->itemIndex() == 1;
  v.BETA1 = mcCoolRatioGroup_->itemIndex() == 0;
  v.BETA2 = mcCoolRatioGroup_->itemIndex() == 1;
  v.BETA3 = mcCoolRatioGroup_->itemIndex() == 2;
  v.PIT = pitCheckBox_->isChecked();
  v.FILL = fillCheckBox_->isChecked();
  try {
    SaveOptions(DefaultSettingsPath(), v);
  } catch (const std::exception& e) {
    dialogs_.error(this, QStringLiteral("Hilvan"), MessageText(e.what()));
    return;
  }
  // Copied to a local because close() gives the dialog up for deletion, and the call afterwards
  // must not rely on its members. Calling after close() also means the owner reacts once the
  // window has gone.
  std::function<void()> saved = onSaved_;
  close();  // releases the window
  if (saved) saved();
}

void OptionsDialog::discardAndClose() { close(); }

}  // namespace hilvan::gui
