#include "viewer/display_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <charconv>
#include <exception>

#include "raster/readers.h"
#include "raster/writers.h"
#include "viewer/dem_dialog.h"
#include "viewer/file_dialogs.h"
#include "viewer/palettes.h"

namespace hilvan::gui {

QString ReadoutText(int column, int row, float value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::fixed, 2);
  const QString number = end.ec == std::errc() ? QString::fromLatin1(buffer, static_cast<int>(end.ptr - buffer))
                                               : QStringLiteral("?");
  return QStringLiteral("X: %1;  Y: %2; Value:").arg(column).arg(row) + number;
}

ImageView::ImageView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Image1"));
  setMouseTracking(true);
  resize(0, 0);
}

void ImageView::setPicture(const QImage& picture) {
  picture_ = picture;
  update();
}

void ImageView::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  // Stretched to the control, each axis on its own.
  painter.drawImage(rect(), picture_);
}

void ImageView::mouseMoveEvent(QMouseEvent* event) {
  emit mouseMoved(event->position().toPoint());
  QWidget::mouseMoveEvent(event);
}

DisplayWindow::DisplayWindow(QWidget* owner, Dialogs& dialogs) : QWidget(owner, Qt::Window), dialogs_(dialogs) {
  setObjectName(QStringLiteral("Displayform"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Display"));

  scrollBox_ = new QScrollArea(this);
  scrollBox_->setObjectName(QStringLiteral("ScrollBox1"));
  scrollBox_->setFrameShape(QFrame::NoFrame);
  scrollBox_->setWidgetResizable(false);
  scrollBox_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  scrollBox_->setFixedSize(kBoxSide, kBoxSide);
  scrollBox_->setBackgroundRole(QPalette::Dark);
  image_ = new ImageView;
  scrollBox_->setWidget(image_);
  connect(image_, &ImageView::mouseMoved, this, &DisplayWindow::Image1MouseMove);

  panel1_ = new QLabel(QStringLiteral("Image not Opened"), this);
  panel1_->setObjectName(QStringLiteral("Panel1"));
  panel1_->setFrameShape(QFrame::Panel);
  panel1_->setFrameShadow(QFrame::Sunken);
  panel1_->setMinimumWidth(209);
  panel1_->setMinimumHeight(25);
  panel1_->setAlignment(Qt::AlignCenter);

  auto* open = new QPushButton(QStringLiteral("Open"), this);
  open->setObjectName(QStringLiteral("Button1"));
  connect(open, &QPushButton::clicked, this, &DisplayWindow::Button1Click);

  auto* paletteLabel = new QLabel(QStringLiteral("Palette:"), this);
  paletteLabel->setObjectName(QStringLiteral("Label1"));
  QFont bold = paletteLabel->font();
  bold.setBold(true);
  paletteLabel->setFont(bold);
  palette_ = new QComboBox(this);
  palette_->setObjectName(QStringLiteral("ComboBox1"));
  palette_->addItems(PaletteNames());
  palette_->setCurrentIndex(0);
  auto* redraw = new QPushButton(QStringLiteral("Redraw"), this);
  redraw->setObjectName(QStringLiteral("Button2"));
  connect(redraw, &QPushButton::clicked, this, &DisplayWindow::Button2Click);

  auto* panel2 = new QFrame(this);
  panel2->setObjectName(QStringLiteral("Panel2"));
  panel2->setFrameShape(QFrame::StyledPanel);
  panel2->setFrameShadow(QFrame::Raised);
  panel2->setMinimumHeight(46);
  auto* credits = new QGridLayout(panel2);
  credits->setContentsMargins(6, 3, 6, 3);
  credits->setVerticalSpacing(0);
  credits->setHorizontalSpacing(16);
  const QString creditTexts[4] = {QStringLiteral("Hilvan raster viewer"), QStringLiteral("2000-2026"),
                                  QStringLiteral("by the Hilvan developers"),
                                  QStringLiteral("part of the Hilvan program")};
  for (int i = 0; i < 4; ++i) {
    auto* label = new QLabel(creditTexts[i], panel2);
    label->setObjectName(QStringLiteral("CreditLabel%1").arg(i + 1));
    credits->addWidget(label, i / 2, i % 2, (i % 2) ? Qt::AlignRight : Qt::AlignLeft);
  }

  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(8, 8, 8, 0);
  top->setSizeConstraint(QLayout::SetFixedSize);
  top->addWidget(scrollBox_, 0, Qt::AlignLeft);
  auto* row1 = new QHBoxLayout;
  row1->addWidget(panel1_, 1);
  row1->addSpacing(6);
  row1->addWidget(open);
  top->addSpacing(4);
  top->addLayout(row1);
  auto* row2 = new QHBoxLayout;
  row2->addStretch(1);
  row2->addWidget(paletteLabel);
  row2->addWidget(palette_);
  row2->addSpacing(6);
  row2->addWidget(redraw);
  top->addLayout(row2);
  top->addSpacing(4);
  auto* bottom = new QVBoxLayout;
  bottom->setContentsMargins(-8, 0, -8, 0);
  bottom->addWidget(panel2);
  top->addLayout(bottom);
  open->setFixedWidth(redraw->sizeHint().width());
  redraw->setFixedWidth(redraw->sizeHint().width());

  display_.SetPaletteNumber(1);
}

DisplayWindow::~DisplayWindow() = default;

QString DisplayWindow::temporaryFolder() const { return temporary_ ? temporary_->path() : QString(); }

void DisplayWindow::SelectPalette(int number) { palette_->setCurrentIndex(number - 1); }

void DisplayWindow::Button1Click() {
  // The viewer reads into a record of its own: looking at a raster never changes the
  // project's rasters, even while a run is computing with them.
  ProjectState read;
  Rraster grid;
  try {
    DemDialog reader(this, dialogs_);
    const ReadResult result = reader.LoadDem(QStringLiteral("Open DEM"), grid, read);
    if (!result.read()) return;
    ShowRead(result.file, grid, read);
  } catch (const std::exception& e) {
    dialogs_.error(this, QStringLiteral("Hilvan"), MessageText(e.what()));
  }
}

void DisplayWindow::OpenChosen(const QString& path) {
  ProjectState read;
  Rraster grid;
  try {
    QDir::setCurrent(QFileInfo(path).absolutePath());
    const QString result = QString::fromStdString(LoadDemFile(path.toStdString(), read, grid));
    ShowRead(result, grid, read);
  } catch (const std::exception& e) {
    dialogs_.error(this, QStringLiteral("Hilvan"), MessageText(e.what()));
  }
}

void DisplayWindow::ShowRead(const QString& result, const Rraster& grid, const ProjectState& read) {
  const QString suffix = result.contains(QLatin1Char('.')) ? result.mid(result.lastIndexOf(QLatin1Char('.'))) : QString();
  if (suffix == QStringLiteral(".grd")) {
    dialogs_.message(this, QStringLiteral("Display requires Idrisi format"));
    return;
  }
  QString path = result;
  if (suffix != QStringLiteral(".img")) {
    // The display takes Idrisi16 only: anything the reader took as Idrisi32 is copied to a
    // private temporary folder, never into the user's folder.
    if (!temporary_) {
      temporary_ = std::make_unique<QTemporaryDir>();
      if (!temporary_->isValid()) {
        temporary_.reset();
        dialogs_.error(this, QStringLiteral("Hilvan"), QStringLiteral("Unable to create a temporary folder"));
        return;
      }
    }
    const QString base = temporary_->filePath(QStringLiteral("temp"));
    WriteIdrisi16(read.Cols, read.Rows, base.toStdString(), grid, Georeference::Of(read));
    path = base + QStringLiteral(".img");
  }
  display_.CloseImage();
  display_.OpenFile(path);
  if (!display_.IsOpened()) {
    dialogs_.error(this, QStringLiteral("Hilvan"), QStringLiteral("Unable to open File."));
    return;
  }
  Draw();
}

void DisplayWindow::Draw() {
  image_->resize(1, 1);
  image_->repaint();
  image_->resize(display_.ImageColumns(), display_.ImageRows());
  display_.SetPaletteNumber(palette_->currentIndex() + 1);
  QImage picture(display_.ImageColumns(), display_.ImageRows(), QImage::Format_RGB32);
  picture.fill(Qt::black);
  {
    QPainter painter(&picture);
    display_.DrawImage(painter, 0, 0, 100.0);
  }
  image_->setPicture(picture);
  if (image_->width() < kBoxSide && image_->height() < kBoxSide) image_->resize(kBoxSide, kBoxSide);
  image_->update();
}

void DisplayWindow::Button2Click() {
  if (display_.IsEmpty()) return;
  Draw();
}

void DisplayWindow::Image1MouseMove(QPoint position) {
  if (display_.IsEmpty() || image_->width() < 1 || image_->height() < 1) return;
  // Maps the pointer back through any stretching of the picture.
  const int column =
      static_cast<int>(static_cast<double>(display_.ImageColumns()) / image_->width() * position.x()) + 1;
  const int row = static_cast<int>(static_cast<double>(display_.ImageRows()) / image_->height() * position.y()) + 1;
  if (column < 1 || row < 1 || column > display_.ImageColumns() || row > display_.ImageRows()) return;
  panel1_->setText(ReadoutText(column, row, display_.ValueAt(column, row)));
}

void DisplayWindow::closeEvent(QCloseEvent* event) {
  display_.CloseImage();
  temporary_.reset();
  image_->setPicture(QImage());
  event->accept();
}

}  // namespace hilvan::gui
