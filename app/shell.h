#pragma once
// Opening documents and web addresses through the desktop, the installation record, help and
// the home page.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QUrl;
class QWidget;

namespace hilvan::gui {

class Dialogs;

// Shell result codes: above 32 is success.
constexpr int kShellOk = 42;
constexpr int kShellFailed = 2;

// Asks the desktop to open `file` (a path or a web address) with its default program.
// `parameters`, `folder` and `showMode` are kept for the callers' sake; the desktop takes none.
int OpenWithShell(const QString& file, const QString& parameters = {}, const QString& folder = {},
                  int showMode = 5);

// Replaces the desktop call (for tests); an empty function restores it.
using UrlOpener = std::function<bool(const QUrl&)>;
void SetUrlOpener(UrlOpener opener);

// The installation record: "<exe dir>/../share/hilvan/installation.ini", lines KEY=VALUE with
// DIR (the installation folder that holds help/) and HOMEPAGE. Written by the build for the
// build tree and by the install step for the installed tree.
struct Installation {
  QString dir;
  QString homePage;
};
QString InstallationFile();
void SetInstallationFile(const QString& file);  // empty restores the default
std::optional<Installation> ReadInstallation(const QString& file);

// <DIR>/help/Hilvanhome.htm
QString HelpStartPage(const Installation& record);
// <DIR>/help/project.htm: the project's own page, the home page while no HOMEPAGE is recorded.
QString ProjectPage(const Installation& record);

QString DefaultHomePage();
// The three forms tried in order: full address, without the scheme, ".html" for ".htm".
QStringList HomePageForms(const QString& address);

// The help button and F1: opens <DIR>/help/Hilvanhome.htm, or tells where the help is when the
// page is missing or nothing on the desktop can open it.
void OpenHelp(QWidget* owner, Dialogs& dialogs);
// The about box's "Home Page" link.
void OpenHomePage(QWidget* owner, Dialogs& dialogs);

}  // namespace hilvan::gui
