#pragma once
// Shared pieces of the desktop tests: a fresh folder and settings file per test, the reference
// data, small rasters written through the program's own writers, waiting for a run.
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/main_window.h"
#include "raster/project_state.h"
#include "raster/formats.h"
#include "raster/writers.h"
#include "terrain/model_options.h"

namespace hilvan::gui::test {

inline QString GoldenDir() { return QStringLiteral(HILVAN_GOLDEN_DIR); }
inline QString GoldenInput(const QString& name) { return GoldenDir() + QStringLiteral("/inputs/") + name; }
inline QString GoldenExpected(const QString& name) { return GoldenDir() + QStringLiteral("/expected/") + name; }
inline bool HaveGolden() { return QFile::exists(GoldenInput(QStringLiteral("dem.rst"))); }

inline QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One folder for the whole test process, removed when the process ends. It is the configuration
// folder ($XDG_CONFIG_HOME) outside the sandboxes, where the toolkit's file dialogs keep their state
// whenever one closes, and the runtime folder when the session gives none (the toolkit would make
// /tmp/runtime-USER for good). Made before main() so that the application finds it, and removed
// after main() has returned, once the application and its windows are gone and nothing writes there.
class ProcessFolder {
 public:
  ProcessFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hilvan-app-test-XXXXXX";
    if (!mkdtemp(pattern.data())) return;  // the tests then run in the environment as it is
    root_ = pattern;
    const std::filesystem::path config = root_ / "config", runtime = root_ / "runtime";
    if (mkdir(config.c_str(), 0700) == 0) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    if (!std::getenv("XDG_RUNTIME_DIR") && mkdir(runtime.c_str(), 0700) == 0)
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~ProcessFolder() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  ProcessFolder(const ProcessFolder&) = delete;
  ProcessFolder& operator=(const ProcessFolder&) = delete;

 private:
  std::filesystem::path root_;
};
inline ProcessFolder processFolder;

// Where the toolkit keeps its own settings (the file dialogs' state). It reads the place from
// $XDG_CONFIG_HOME once, the first time, and keeps it: a test's folder would be written again after
// the test has removed it.
inline void PutToolkitSettingsIn(const QString& folder) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

// A fresh working folder that is also the current directory and holds the settings file
// ($XDG_CONFIG_HOME) and the toolkit's settings, for one test. Gone, it leaves the environment as
// it found it.
class Sandbox {
 public:
  Sandbox() : previous_(QDir::currentPath()) {
    if (qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) previousConfig_ = qgetenv("XDG_CONFIG_HOME");
    const QString config = dir_.filePath(QStringLiteral("config"));
    QDir(dir_.path()).mkpath(QStringLiteral("config"));
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    PutToolkitSettingsIn(config);
    QDir::setCurrent(dir_.path());
  }
  ~Sandbox() {
    if (previousConfig_) {
      qputenv("XDG_CONFIG_HOME", *previousConfig_);
    } else {
      qunsetenv("XDG_CONFIG_HOME");
    }
    // A dialog closed after this test writes there, not into this folder once it is removed.
    PutToolkitSettingsIn(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    QDir::setCurrent(previous_);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString settingsFile() const { return QString::fromStdString(DefaultSettingsPath().string()); }

 private:
  QString previous_;
  std::optional<QByteArray> previousConfig_;
  QTemporaryDir dir_;
};

// Puts `text` in the settings file the program reads at start.
inline void WriteSettings(const QString& text) {
  const QString file = QString::fromStdString(DefaultSettingsPath().string());
  QDir().mkpath(QFileInfo(file).absolutePath());
  QFile f(file);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.toUtf8());
}

// Copies the reference raster `name` (.rst and .rdc) into the sandbox.
inline void CopyInput(const Sandbox& box, const QString& name) {
  for (const char* ext : {".rst", ".rdc"})
    QVERIFY(QFile::copy(GoldenInput(name + QLatin1String(ext)), box.path(name + QLatin1String(ext))));
}

// Waits for the window's run on the worker thread to end; false if it has not within two minutes.
inline bool WaitForRun(MainWindow& w) {
  if (!w.running()) return true;
  QSignalSpy finished(&w, &MainWindow::runFinished);
  return finished.wait(120000);
}

// A real raster whose value at (row, col) is value(row, col).
template <typename F>
void WriteRaster(RasterFormat format, const QString& name, int rows, int cols, F value) {
  ProjectState s;
  s.Rows = rows;
  s.Cols = cols;
  s.Resolution = 10;
  s.MinX = 0;
  s.MaxX = 10.0 * cols;
  s.MinY = 0;
  s.MaxY = 10.0 * rows;
  Rraster g;
  AllocRraster(s, g);
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) g[r][c] = static_cast<float>(value(r, c));
  hilvan::WriteRaster(format, cols, rows, name.toStdString(), g, Georeference::Of(s));
}

}  // namespace hilvan::gui::test
