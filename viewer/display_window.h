#pragma once
// The raster viewer window: opens a real-valued Idrisi raster, shows it with a palette and reads
// the column, row and value under the mouse pointer.
#include <QImage>
#include <QWidget>
#include <memory>

#include "raster/project_state.h"
#include "viewer/raster_display.h"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QTemporaryDir;

namespace hilvan::gui {

class Dialogs;

// "X: 12;  Y: 7; Value:153.46": two decimals, "." whatever the locale.
QString ReadoutText(int column, int row, float value);

// Image1: shows its picture stretched to its own size and reports mouse moves.
class ImageView : public QWidget {
  Q_OBJECT
 public:
  explicit ImageView(QWidget* parent = nullptr);
  void setPicture(const QImage& picture);
  const QImage& picture() const { return picture_; }
  QSize sizeHint() const override { return size(); }

 signals:
  void mouseMoved(QPoint position);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QImage picture_;
};

class DisplayWindow : public QWidget {
  Q_OBJECT
 public:
  // The side the scroll box shows without scrolling; smaller pictures are stretched to it.
  static constexpr int kBoxSide = 300;

  explicit DisplayWindow(QWidget* owner, Dialogs& dialogs);
  ~DisplayWindow() override;

  // "Open" without the file dialog: the same steps for a file already chosen.
  void OpenChosen(const QString& path);
  void SelectPalette(int number);  // 1..7
  const RasterDisplay& display() const { return display_; }
  // Folder of the temporary Idrisi16 copy, empty when none was made.
  QString temporaryFolder() const;

 public slots:
  void Button1Click();  // "Open"
  void Button2Click();  // "Redraw"

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Image1MouseMove(QPoint position);
  // After a successful read into `grid`: hand the picture to the display and draw it.
  void ShowRead(const QString& result, const Rraster& grid, const ProjectState& read);
  void Draw();

  Dialogs& dialogs_;
  RasterDisplay display_;
  std::unique_ptr<QTemporaryDir> temporary_;
  QScrollArea* scrollBox_;
  ImageView* image_;
  QLabel* panel1_;
  QComboBox* palette_;
};

}  // namespace hilvan::gui
