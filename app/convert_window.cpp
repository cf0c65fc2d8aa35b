/*
 * Offers five raster conversions and carries out the chosen one in a single call of convert():
 * pick a file, read it, pick an output name, write, report. The data passes through the project's
 * state and conversionGrid, which a model run also depends on, so converting is blocked while a
 * run is active. A failure leaves its first line in the status label, while cancelling the open or
 * save dialog leaves the label as it was.
 */
#include "app/convert_window.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <exception>

#include "app/project.h"
#include "app/radio_group.h"
#include "viewer/dem_dialog.h"
#include "viewer/file_dialogs.h"

namespace hilvan::gui {

namespace {

// What differs between the save dialogs of the conversion types: the one filter offered and
// whether the dialog asks before replacing a file.
struct SaveDialogSpec {
  QString filter;
  bool confirmOverwrite;
};

// SaveDialogIdrisi, SaveDialogIdrisi32 and SaveDialogSurfer.
SaveDialogSpec SaveDialogOf(ConversionType type) {
  // Types without a case of their own, binary to ascii among them, share the Idrisi32 filter. Just
  // the Idrisi16 target sets confirmOverwrite.
  switch (type) {
    case ConversionType::Idrisi32ToIdrisi16:
      return {QStringLiteral("Idrisi16 *.img (*.img)"), true};
    case ConversionType::IdrisiToSurfer:
      return {QStringLiteral("Surfer ascii *.grd (*.grd)"), false};
    default:
      return {QStringLiteral("Idrisi32 *.rst (*.rst)"), false};
  }
}

}  // namespace

// With Qt::Window this is a separate window although it has an owner; the owner still destroys it
// if it is open at the end. Project and dialogs are kept by reference and must outlive it.
ConvertWindow::ConvertWindow(QWidget* owner, Project& project, Dialogs& dialogs)
    : QWidget(owner, Qt::Window), project_(project), dialogs_(dialogs) {
  setObjectName(QStringLiteral("convertform"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Hilvan Convert"));

  // The order of these items is part of the logic: convert() casts the selected index straight to
  // ConversionType, so a new or moved item needs the same change in the enum.
  rgConvert_ = new RadioGroup(QStringLiteral("RGconvert"), QStringLiteral("Conversion type"),
                              {QStringLiteral("Idrisi16 to Idrisi32"), QStringLiteral("Idrisi32 to Idrisi16"),
                               QStringLiteral("Idrisi to Surfer"), QStringLiteral("Surfer to Idrisi32"),
                               QStringLiteral("Idrisi binary to ascii")},
                              this);
  rgConvert_->setItemIndex(0);

  convert_ = new QPushButton(QStringLiteral("&Convert"), this);
  convert_->setObjectName(QStringLiteral("Button1"));
  connect(convert_, &QPushButton::clicked, this, &ConvertWindow::convert);
  auto* closeButton = new QPushButton(QStringLiteral("&Close"), this);
  closeButton->setObjectName(QStringLiteral("BitBtn1"));
  closeButton->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
  connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

  auto* buttons = new QVBoxLayout;
  buttons->addWidget(convert_);
  buttons->addWidget(closeButton);
  buttons->addStretch(1);
  // What the last conversion wrote, or why it stopped.
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("ConvertStatus"));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setMaximumWidth(360);
  auto* row = new QHBoxLayout;
  row->addWidget(rgConvert_, 1);
  row->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addWidget(status_);
  // The window follows its content: it grows when a long message wraps over several lines, shrinks
  // again afterwards, and cannot be resized by hand.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // The conversion reads through the project's record: never while a run computes with it.
  convert_->setEnabled(!project_.running());
  // The line above sets the state at opening, this one follows later changes. With the button as
  // context, the connection ends when the button is destroyed.
  connect(&project_, &Project::runningChanged, convert_, [this](bool running) { convert_->setEnabled(!running); });
}

void ConvertWindow::SelectItem(int index) { rgConvert_->setItemIndex(index); }

void ConvertWindow::convert() {
  // The slot is public and can be called without the button, so the disabled button alone is not
  // enough of a guard.
  if (project_.running()) return;
  const auto type = static_cast<ConversionType>(rgConvert_->itemIndex());
  try {
    // "All files" too: a raster of another format is refused with a reason rather than hidden.
    const QString chosen = dialogs_.getOpenFileName(this, QStringLiteral("Open file"), QDir::currentPath(),
                                                    DemDialog::Filters() << QStringLiteral("All files (*)"),
                                                    type == ConversionType::SurferToIdrisi32 ? 2 : 1);
    if (chosen.isEmpty()) return;
    // Later dialogs start from the current folder, so the save dialog below opens beside the
    // raster just chosen.
    QDir::setCurrent(QFileInfo(chosen).absolutePath());
    // The conversion's own reader, which refuses a file of another format (as the command line
    // does) rather than reading whatever Idrisi file shares its base name.
    const ReadResult read = ReadChosenFile(this, dialogs_, chosen, [&] {
      // Both stores are passed because the type decides how the raster is held; WriteConverted is
      // given the same two and must see them unchanged.
      ReadForConversion(type, chosen.toStdString(), project_.state, project_.conversionGrid);
      return chosen.toStdString();
    });
    if (!read.read()) {
      status_->setText(FirstLine(read.message));
      return;
    }
    const SaveDialogSpec saveDialog = SaveDialogOf(type);
    Dialogs::SaveRequest request;
    request.filters = {saveDialog.filter};
    request.filterIndex = 1;
    request.confirmOverwrite = saveDialog.confirmOverwrite;
    request.directory = QDir::currentPath();
    // One filter is paired with one format, which is why written() below is asked about entry 1.
    const SaveChecks checks = RasterSaveChecks(request.filters, {ConversionOutputFormat(type)});
    if (!AskSaveName(this, dialogs_, request, checks)) return;
    WriteConverted(type, request.fileName.toStdString(), project_.state, project_.conversionGrid);
    QStringList written;
    // A format may consist of more than one file. Two names A and B are reported as "Wrote A and
    // B".
    for (const QString& file : checks.written(request.fileName, 1)) written << QDir::toNativeSeparators(file);
    status_->setText(QStringLiteral("Wrote ") + written.join(QStringLiteral(" and ")));
  } catch (const std::exception& e) {
    // Errors thrown while reading or writing end here: the label keeps the first line, the message
    // box shows the whole text.
    const QString message = MessageText(e.what());
    status_->setText(FirstLine(message));
    dialogs_.error(this, QStringLiteral("Hilvan"), message);
  }
}

}  // namespace hilvan::gui
