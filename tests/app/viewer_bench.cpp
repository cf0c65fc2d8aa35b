// Prints how long the viewer takes to open a large raster and to draw one view of it at several
// zooms and stretches: a repaint must cost what the window shows, not what the raster holds.
// Usage: app_viewer_bench [RASTER]   (default: a 8000 x 8000 raster made in a temporary folder)
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <functional>
#include <vector>

#include "raster/writers.h"
#include "viewer/raster_display.h"

using namespace hilvan;
using namespace hilvan::gui;

namespace {

double MedianMs(const std::function<void()>& work, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer t;
    t.start();
    work();
    ms.push_back(t.nsecsElapsed() / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTextStream out(stdout);
  QTemporaryDir dir;
  QString file = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (file.isEmpty()) {
    ProjectState s;
    s.Rows = s.Cols = 8000;
    s.Resolution = 10;
    s.MaxX = s.MaxY = 80000;
    Rraster g;
    AllocRraster(s, g);
    for (int r = 1; r <= s.Rows; ++r)
      for (int c = 1; c <= s.Cols; ++c) g[r][c] = static_cast<float>((r * 7 + c * 13) % 1000) * 0.01f;
    file = dir.filePath(QStringLiteral("big.rst"));
    WriteIdrisi32(s.Cols, s.Rows, file.toStdString(), g, Georeference::Of(s));
  }
  RasterDisplay display;
  QElapsedTimer opening;
  opening.start();
  display.Open(file);
  out << "raster " << display.Columns() << " x " << display.Rows() << ": open " << opening.elapsed() << " ms\n";
  const QSize view(1200, 900);
  const double fit = std::min(1200.0 / display.Columns(), 900.0 / display.Rows());
  struct Case {
    const char* name;
    double scale;
    Stretch stretch;
  };
  for (const Case& c : {Case{"fitted, min-max", fit, Stretch::MinMax}, Case{"fitted, logarithmic", fit, Stretch::Log},
                        Case{"1:1, min-max", 1.0, Stretch::MinMax}, Case{"8:1, min-max", 8.0, Stretch::MinMax}}) {
    QElapsedTimer restretch;
    restretch.start();
    display.SetStretch(c.stretch);
    const qint64 stretchMs = restretch.elapsed();
    const double ms = MedianMs([&] { display.RenderView(view, QPointF(-100, -100), c.scale); }, 15);
    out << c.name << ": repaint of " << view.width() << " x " << view.height() << " pixels " << ms << " ms";
    if (stretchMs > 0) out << " (stretch changed in " << stretchMs << " ms)";
    out << "\n";
  }
  return 0;
}
