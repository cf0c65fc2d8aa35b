/*
 * Keeps a newest-first list of files per kind, plus the last folder used, in one INI file. Adding
 * a file rewrites its list and both folder entries together. The readers open the settings again
 * on each call, so the object itself holds no state and separate instances see each other's
 * additions. What has vanished from disk is filtered out on reading, not erased from the settings.
 */
#include "app/recent_files.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace hilvan::gui {

namespace {
QString KeyOf(RecentFiles::Kind kind) {
  switch (kind) {
    case RecentFiles::Kind::Dem:
      return QStringLiteral("dem");
    case RecentFiles::Kind::Parcels:
      return QStringLiteral("parcels");
    default:
      return QStringLiteral("output");
  }
}

QString ExistingFolder(const QString& folder) { return !folder.isEmpty() && QDir(folder).exists() ? folder : QString(); }
}  // namespace

QString RecentFiles::SettingsFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/hilvan/desktop.ini");
}

void RecentFiles::add(Kind kind, const QString& file) {
  const QString path = QFileInfo(file).absoluteFilePath();
  QSettings settings(SettingsFile(), QSettings::IniFormat);
  QStringList list = settings.value(QStringLiteral("recent/") + KeyOf(kind)).toStringList();
  // Dropping the old entry before prepending keeps the path unique: adding b to [a, b] gives [b,
  // a]. The match is on the text of the absolute path.
  list.removeAll(path);
  list.prepend(path);
  while (list.size() > kKept) list.removeLast();
  settings.setValue(QStringLiteral("recent/") + KeyOf(kind), list);
  const QString folder = QFileInfo(path).absolutePath();
  settings.setValue(QStringLiteral("folders/") + KeyOf(kind), folder);
  settings.setValue(QStringLiteral("folders/last"), folder);
}

QStringList RecentFiles::files(Kind kind) const {
  const QSettings settings(SettingsFile(), QSettings::IniFormat);
  QStringList list;
  // A missing file still takes up one of the kKept places, and is listed again once it is back.
  for (const QString& file : settings.value(QStringLiteral("recent/") + KeyOf(kind)).toStringList())
    if (QFileInfo::exists(file)) list << file;
  return list;
}

QString RecentFiles::lastFolder() const {
  const QSettings settings(SettingsFile(), QSettings::IniFormat);
  return ExistingFolder(settings.value(QStringLiteral("folders/last")).toString());
}

QString RecentFiles::folder(Kind kind) const {
  const QSettings settings(SettingsFile(), QSettings::IniFormat);
  return ExistingFolder(settings.value(QStringLiteral("folders/") + KeyOf(kind)).toString());
}

}  // namespace hilvan::gui
