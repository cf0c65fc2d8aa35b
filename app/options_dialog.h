#pragma once
// The options dialog: routing method, parcel connectivity, pit correction and LS equation,
// read from and written to the settings file.
#include <QDialog>
#include <functional>
#include <optional>

#include "terrain/model_options.h"

class QCheckBox;
class QLineEdit;
class QTabWidget;
class QToolButton;

namespace hilvan::gui {

class Dialogs;
class RadioGroup;

// An up/down control tied to a text field: steps its number by 1 within [min, max], wrapping.
class UpDown : public QWidget {
  Q_OBJECT
 public:
  UpDown(QLineEdit* buddy, int minimum, int maximum, QWidget* parent = nullptr);
  int position() const { return position_; }
  void setPosition(int position);

 public slots:
  void stepUp();
  void stepDown();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The number in the field, brought into range; the last position when it is not a number.
  int current() const;

  QLineEdit* buddy_;
  int minimum_, maximum_, position_;
};

class OptionsDialog : public QDialog {
  Q_OBJECT
 public:
  enum Page { RoutingPage = 0, LSPage = 1 };

  // `onSaved` runs after OK has written the file: the main window reloads and shows the options.
  OptionsDialog(QWidget* owner, Dialogs& dialogs, std::function<void()> onSaved);

  void ShowPage(Page page);

 public slots:
  void showEquationOptions();
  void saveAndClose();     // OK
  void discardAndClose();  // Cancel

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showSettings();

  Dialogs& dialogs_;
  std::function<void()> onSaved_;
  QTabWidget* pages_;
  RadioGroup *routingGroup_, *equationGroup_, *nearingExponentGroup_, *mcCoolRatioGroup_;
  QLineEdit* connectivityEdit_;
  UpDown* connectivityUpDown_;
  QCheckBox* pitCheckBox_;
  QCheckBox* fillCheckBox_;
};

}  // namespace hilvan::gui
