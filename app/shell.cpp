/*
 * Opens files and web addresses through one function, OpenWithShell, which turns the desktop's yes
 * or no into a shell result code. The help and home page commands first read the installation
 * record, derive a page or address from it, then try to open that and report a failure in a
 * dialog. Two process-wide values, the opener and the path of the record, replace the defaults
 * while they are set.
 */
#include "app/shell.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QUrl>

#include "viewer/file_dialogs.h"

namespace hilvan::gui {

namespace {
UrlOpener g_opener;
QString g_installationFile;
}  // namespace

void SetUrlOpener(UrlOpener opener) { g_opener = std::move(opener); }

int OpenWithShell(const QString& file, const QString& /*parameters*/, const QString& /*folder*/, int /*showMode*/) {
  // fromUserInput makes a file URL of an absolute path and adds a scheme to a bare host name,
  // which is what lets the home page form without a scheme be tried at all.
  const QUrl url = QUrl::fromUserInput(file);
  if (!url.isValid() || file.isEmpty()) return kShellFailed;
  const bool opened = g_opener ? g_opener(url) : QDesktopServices::openUrl(url);
  return opened ? kShellOk : kShellFailed;
}

QString InstallationFile() {
  if (!g_installationFile.isEmpty()) return g_installationFile;
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/hilvan/installation.ini"));
}

void SetInstallationFile(const QString& file) { g_installationFile = file; }

// Gives nullopt only when the file cannot be opened; a file without usable lines still gives a
// record, with an empty dir and the default home page.
std::optional<Installation> ReadInstallation(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
  Installation record;
  bool homeSet = false;
  while (!in.atEnd()) {
    const QString line = QString::fromUtf8(in.readLine()).trimmed();
    const auto eq = line.indexOf(QLatin1Char('='));
    // eq <= 0 drops lines without '=' and lines with an empty key. The split is at the first '=',
    // so a value may itself contain one.
    if (line.startsWith(QLatin1Char('#')) || eq <= 0) continue;
    const QString key = line.left(eq).trimmed().toUpper();
    const QString value = line.mid(eq + 1).trimmed();
    // For both keys the first non-empty value wins and later repeats are ignored.
    if (key == QStringLiteral("DIR") && record.dir.isEmpty()) {
      record.dir = value;
    } else if (key == QStringLiteral("HOMEPAGE") && !homeSet && !value.isEmpty()) {
      record.homePage = value;
      homeSet = true;
    }
  }
  // Until the project has a web address its home page is its own page in the installed help.
  if (!homeSet) record.homePage = record.dir.isEmpty() ? DefaultHomePage() : ProjectPage(record);
  return record;
}

QString ProjectPage(const Installation& record) { return record.dir + QStringLiteral("/help/project.htm"); }

QString HelpStartPage(const Installation& record) { return record.dir + QStringLiteral("/help/Hilvanhome.htm"); }

QString DefaultHomePage() { return QStringLiteral("https://hilvan.example/index.htm"); }

QStringList HomePageForms(const QString& address) {
  QString bare = address;
  const auto scheme = bare.indexOf(QStringLiteral("://"));
  if (scheme >= 0) bare = bare.mid(scheme + 3);
  QString html = address;
  // An address ending in index.htm gives index.html here; with another ending this form equals the
  // first one.
  if (html.endsWith(QStringLiteral(".htm"))) html += QLatin1Char('l');
  return {address, bare, html};
}

void OpenHelp(QWidget* owner, Dialogs& dialogs) {
  const auto record = ReadInstallation(InstallationFile());
  if (!record) {
    dialogs.message(owner, QStringLiteral("Could not open help\nOpen help in Hilvan/help directory"));
    return;
  }
  const QString page = HelpStartPage(*record);
  if (!QFile::exists(page)) {
    dialogs.message(owner, QStringLiteral("The help page is missing:\n") + QDir::toNativeSeparators(page));
    return;
  }
  if (OpenWithShell(page, {}, {}, 5) <= 32) {
    dialogs.message(owner, QStringLiteral("No web browser or launcher could open the help page.\nOpen it yourself: ") +
                               QDir::toNativeSeparators(page));
  }
}

void OpenHomePage(QWidget* owner, Dialogs& dialogs) {
  // An unreadable record does not stop this command as it stops OpenHelp: the default address
  // needs no DIR.
  const auto record = ReadInstallation(InstallationFile());
  const QString address = record ? record->homePage : DefaultHomePage();
  for (const QString& form : HomePageForms(address)) {
    if (OpenWithShell(form, {}, {}, 5) > 32) return;
  }
  dialogs.message(owner, QStringLiteral("error while opening your web-browser"));
}

}  // namespace hilvan::gui
