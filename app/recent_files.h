#pragma once
// The rasters and folders a user worked with, kept across restarts in a settings file of the
// desktop program's own (never the model's settings file).
#include <QString>
#include <QStringList>

namespace hilvan::gui {

class RecentFiles {
 public:
  enum class Kind { Dem, Parcels, Output };
  static constexpr int kKept = 8;

  // "<configuration folder>/hilvan/desktop.ini", looked up anew on each use.
  static QString SettingsFile();

  // Puts `file` first in its list (once) and remembers its folder as the last one used.
  void add(Kind kind, const QString& file);
  // Newest first; files that no longer exist are left out.
  QStringList files(Kind kind) const;
  // The folder of the last file of any kind, empty when unknown or gone.
  QString lastFolder() const;
  // The folder of the last file of this kind, empty when unknown or gone.
  QString folder(Kind kind) const;
};

}  // namespace hilvan::gui
