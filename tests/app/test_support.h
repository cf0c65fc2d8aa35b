#pragma once
// Shared pieces of the desktop tests: a fresh folder and settings file per test, the reference
// data, small rasters written through the program's own writers, waiting for a run.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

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

// A fresh working folder that is also the current directory and holds the settings file
// ($XDG_CONFIG_HOME), for one test.
class Sandbox {
 public:
  Sandbox() : previous_(QDir::currentPath()) {
    QDir(dir_.path()).mkpath(QStringLiteral("config"));
    qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("config")).toLocal8Bit());
    QDir::setCurrent(dir_.path());
  }
  ~Sandbox() { QDir::setCurrent(previous_); }
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString settingsFile() const { return QString::fromStdString(DefaultSettingsPath().string()); }

 private:
  QString previous_;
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
