#pragma once
// The about box: program, version and makers; also the start-up screen.
#include <QDialog>

namespace hilvan::gui {

class Dialogs;

class AboutBox : public QDialog {
  Q_OBJECT
 public:
  AboutBox(QWidget* owner, Dialogs& dialogs);

  // Shows the box centred on the screen, above other windows, without blocking anything.
  void ShowCentred();

 public slots:
  void OKButtonClick();
  void StaticText1Click();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Dialogs& dialogs_;
};

}  // namespace hilvan::gui
