#pragma once
// A framed group of radio buttons with one selected item, counted from 0.
#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QRadioButton;

namespace hilvan::gui {

class RadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  RadioGroup(const QString& name, const QString& caption, const QStringList& items, QWidget* parent = nullptr);

  int itemIndex() const;  // -1 when none is selected
  void setItemIndex(int index);
  int count() const;
  QRadioButton* item(int index) const;

 signals:
  // The selection changed, by the user or by setItemIndex.
  void selectionChanged(int index);

 private:
  QButtonGroup* buttons_;
};

}  // namespace hilvan::gui
