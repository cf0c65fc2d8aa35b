/*
 * Builds one radio button per item inside the frame and uses the item's position as its button
 * group id, so the checked id, the selected index and the item lookup all work with the same
 * number.
 */
#include "app/radio_group.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

namespace hilvan::gui {

RadioGroup::RadioGroup(const QString& name, const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), buttons_(new QButtonGroup(this)) {
  setObjectName(name);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(2);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items.at(i), this);
    button->setObjectName(name + QStringLiteral("_item%1").arg(i));
    buttons_->addButton(button, i);
    layout->addWidget(button);
  }
  // A change toggles two buttons, the one losing the check and the one gaining it; passing on only
  // the second gives one selectionChanged per change.
  connect(buttons_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
    if (checked) emit selectionChanged(id);
  });
}

int RadioGroup::itemIndex() const { return buttons_->checkedId(); }

// An index without a button leaves the selection as it was, so -1 does not clear it.
void RadioGroup::setItemIndex(int index) {
  if (QAbstractButton* button = buttons_->button(index)) button->setChecked(true);
}

int RadioGroup::count() const { return static_cast<int>(buttons_->buttons().size()); }

QRadioButton* RadioGroup::item(int index) const { return qobject_cast<QRadioButton*>(buttons_->button(index)); }

}  // namespace hilvan::gui
