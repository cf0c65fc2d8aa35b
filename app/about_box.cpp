/*
 * Builds a small non-modal window with the program's details, a read-only notice, an OK button and
 * a label that serves as a link. The constructor creates and wires the widgets; ShowCentred then
 * sizes, places and shows the finished box, so it is called after construction. OK reaches its
 * slot through a signal, the link through the event filter, because a QLabel has no clicked
 * signal. The box deletes itself when closed, so it must be created with new, and a caller that
 * keeps a pointer needs one that notices the deletion.
 */
#include "app/about_box.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/icons.h"
#include "app/shell.h"

namespace hilvan::gui {

namespace {

// The compiler joins these literals without adding anything between them, so a piece that
// continues a sentence needs its own space at the end. The constructor decodes the text as UTF-8.
const char* const kNotice =
    "Terms of use\n"
    "Hilvan is free to use for research and teaching. It is provided as it is, without any warranty: "
    "check its results against field knowledge before you base decisions on them.\n\n"
    "Citing\n"
    "When you publish results computed with Hilvan, please cite the program (Hilvan, version 4.1) "
    "together with the publication of the LS equation you used: Wischmeier and Smith (1978), "
    "McCool et al. (1987, 1989), Govers (1991) or Nearing (1997).\n\n"
    "Feedback\n"
    "Questions, remarks and reports of errors are welcome at the address above; they help to "
    "make the next version better.\n\n"
    "Raster viewer\n"
    "The raster viewer of this program is part of Hilvan and is distributed under the same terms.";

// The parent owns the label. Without a name the object name stays empty, and findChild cannot look
// the label up by name.
QLabel* Line(const QString& text, QWidget* parent, const QString& name = {}) {
  auto* label = new QLabel(text, parent);
  if (!name.isEmpty()) label->setObjectName(name);
  return label;
}

}  // namespace

// The box keeps a reference to dialogs for opening the home page, so that object must outlive it.
AboutBox::AboutBox(QWidget* owner, Dialogs& dialogs) : QDialog(owner), dialogs_(dialogs) {
  setObjectName(QStringLiteral("AboutBox"));
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(QStringLiteral("About"));
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Raised);

  auto* icon = new QLabel(panel);
  icon->setObjectName(QStringLiteral("ProgramIcon"));
  icon->setPixmap(ProgramPixmap(32));
  icon->setFixedSize(32, 32);

  auto* product = Line(QStringLiteral("Hilvan"), panel, QStringLiteral("ProductName"));
  QFont big = product->font();
  big.setBold(true);
  // Scaling the inherited size keeps the name in proportion to the user's font: 10 points become
  // 14.
  big.setPointSizeF(big.pointSizeF() * 1.4);
  product->setFont(big);

  auto* left = new QVBoxLayout;
  left->addWidget(product);
  left->addWidget(Line(QStringLiteral("Version 4.1"), panel, QStringLiteral("Version")));
  left->addWidget(Line(QStringLiteral("Mar 2000"), panel, QStringLiteral("Copyright")));
  left->addStretch(1);

  auto* right = new QVBoxLayout;
  right->addWidget(Line(QStringLiteral("Hilvan project"), panel, QStringLiteral("Maker")));
  right->addWidget(Line(QStringLiteral("Soil erosion and terrain analysis research"), panel,
                        QStringLiteral("Institution")));
  right->addWidget(Line(QStringLiteral("Authors: the Hilvan developers"), panel, QStringLiteral("Authors")));
  right->addWidget(Line(QStringLiteral("Contact: hilvan@hilvan.example"), panel, QStringLiteral("Contact")));
  // at(1) takes the second form, so the list must hold at least two entries.
  right->addWidget(Line(QStringLiteral("Web: ") + HomePageForms(DefaultHomePage()).at(1), panel,
                        QStringLiteral("WebAddress")));

  auto* memo = new QPlainTextEdit(QString::fromUtf8(kNotice), panel);
  memo->setObjectName(QStringLiteral("Memo1"));
  memo->setReadOnly(true);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette memoPalette = memo->palette();
  // The text area takes the window's background colour, which makes it look like part of the panel
  // rather than a field to type in.
  memoPalette.setColor(QPalette::Base, memoPalette.color(QPalette::Window));
  memo->setPalette(memoPalette);
  memo->setMinimumHeight(120);

  auto* panelLayout = new QGridLayout(panel);
  panelLayout->addWidget(icon, 0, 0, Qt::AlignTop);
  panelLayout->addLayout(left, 0, 1);
  panelLayout->addLayout(right, 0, 2);
  panelLayout->setColumnStretch(2, 1);
  panelLayout->setHorizontalSpacing(14);
  panelLayout->addWidget(memo, 1, 0, 1, 3);

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("OKButton"));
  // As the default button, OK also answers the Enter key.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &AboutBox::OKButtonClick);

  auto* link = new QLabel(QStringLiteral("Home Page"), this);
  link->setObjectName(QStringLiteral("StaticText1"));
  QFont linkFont(QStringLiteral("Book Antiqua"));
  linkFont.setPixelSize(16);
  link->setFont(linkFont);
  link->setStyleSheet(QStringLiteral("color: blue;"));
  link->setFrameShape(QFrame::Panel);
  link->setFrameShadow(QFrame::Sunken);
  link->setCursor(Qt::PointingHandCursor);
  // eventFilter recognises this label by its object name, so the name set above and the one tested
  // there must stay the same.
  link->installEventFilter(this);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(link);
  buttons->addStretch(1);
  buttons->addWidget(ok);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(panel, 1);
  layout->addLayout(buttons);
  resize(462, 288);
}

void AboutBox::ShowCentred() {
  // The layout's own size comes first, then the minimum is applied per side: a hint of 500 by 250
  // gives 500 by 288. Placing comes after sizing, since the centre depends on the final size.
  adjustSize();
  resize(size().expandedTo(QSize(462, 288)));
  if (QScreen* screen = this->screen()) {
    // Centring uses the available area, which leaves out task bars. With an area of 1920 by 1040
    // at the origin and a frame of 462 by 288, the top left corner lands at (729, 376). Without a
    // screen the position is left to the window system.
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  show();
  raise();
  activateWindow();
}

bool AboutBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched->objectName() == QStringLiteral("StaticText1") && event->type() == QEvent::MouseButtonRelease) {
    if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) StaticText1Click();
    // Returning true ends the handling of the release for every mouse button, though just the left
    // one opens the page. Other events go on to QDialog.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Closing also frees the box, because of WA_DeleteOnClose.
void AboutBox::OKButtonClick() { close(); }

void AboutBox::StaticText1Click() { OpenHomePage(this, dialogs_); }

}  // namespace hilvan::gui
