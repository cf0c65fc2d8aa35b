// Prints how long each terrain step takes on a generated grid; not a test.
// Usage: terrain_timing [rows] [cols] [steepest|flux|multiple] [pit]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "terrain/cell_order.h"
#include "raster/huge_pages.h"
#include "terrain/ls_factor.h"
#include "terrain/routing.h"
#include "terrain/cell_pipeline.h"
#include "terrain/slope_aspect.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds of wall time since `t`; the steady clock is not moved by changes to the system time, so
// a span can't come out negative.
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor time of the whole process: less disturbed than wall time when others share the cores.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Whole seconds plus nanoseconds as one number: 2 s and 500000000 ns give 2.5. The absolute
  // value means nothing here; main subtracts two readings.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Linux gives `ru_maxrss` in kilobytes, hence the division. It is the highest mark so far and
// never falls, so a reading at the end covers every step before it.
long PeakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hilvan;
  const std::int32_t rows = argc > 1 ? std::atoi(argv[1]) : 4000;
  // With one argument the grid is square: 2000 gives 2000 x 2000.
  const std::int32_t cols = argc > 2 ? std::atoi(argv[2]) : rows;
  const std::string method = argc > 3 ? argv[3] : "flux";
  const bool pit = argc > 4 && std::string(argv[4]) == "pit";
  // INLINE=1: prepare every cell on the routing thread, for comparison.
  if (std::getenv("INLINE")) routing::pipelineFrom.store(INT64_MAX);
  ProjectState s;
  s.Rows = rows;
  s.Cols = cols;
  s.Resolution = 10.0;
  AllocRraster(s, s.Dem);
  AllocGraster(s, s.Parcels);
  // Being set is enough, whatever the value. The advice goes out before the loops below write the
  // cells, and covers these two grids, not `area` and `ls`.
  if (std::getenv("HUGE")) {
    detail::AdviseHugePages(s.Dem);
    detail::AdviseHugePages(s.Parcels);
  }
  // A surface falling south-east with rolling hills, rounded to 1 cm; fields of 150 x 150 cells.
  for (std::int32_t r = 1; r <= rows; ++r) {
    for (std::int32_t c = 1; c <= cols; ++c) {
      const double h = 2000.0 - 0.4 * r - 0.3 * c + 12.0 * std::sin(r * 0.013) * std::cos(c * 0.011) +
                       3.0 * std::sin((r + 2 * c) * 0.071);
      s.Dem[r][c] = static_cast<float>(std::round(h * 100.0) / 100.0);
      // Integer division numbers the fields, and the column part repeats after seven: r = 300, c =
      // 450 gives 1 + 2 * 7 + 3 = 18. Fields side by side or one above the other get different
      // numbers.
      s.Parcels[r][c] = static_cast<std::int16_t>(1 + (r / 150) * 7 + (c / 150) % 7);
    }
  }
  // The loops above wrote rows 1..rows and columns 1..cols; the ring around them is set here, once
  // the cells have their final values.
  FillBorder(s, s.Dem);
  ZeroBorder(s, s.Parcels);
  // Any other word, or none, means flux decomposition.
  const RoutingMethod m = method == "steepest"   ? RoutingMethod::SteepestDescent
                          : method == "multiple" ? RoutingMethod::MultipleFlow
                                                 : RoutingMethod::FluxDecomposition;
  NullStatusSink status;
  Rraster area;
  Rraster ls;
  AllocRraster(s, area);
  AllocRraster(s, ls);

  auto t = Clock::now();
  double cpu = CpuSeconds();
  ComputeSlopeAspect(s);
  const double slopeTime = Since(t);
  const double slopeCpu = CpuSeconds() - cpu;
  t = Clock::now();
  cpu = CpuSeconds();
  // Timed by itself just to show its share: routing sorts again, so the total printed below leaves
  // this one out.
  SortCells(s, s.Dem);
  const double sortTime = Since(t);
  const double sortCpu = CpuSeconds() - cpu;
  t = Clock::now();
  cpu = CpuSeconds();
  if (pit) {
    if (!CalcUpslopeAreaPitCorrected(s, m, 50, area, status)) std::puts("no outlet");
  } else {
    CalcUpslopeArea(s, m, 50, area, status);
  }
  const double routeTime = Since(t);
  const double routeCpu = CpuSeconds() - cpu;
  t = Clock::now();
  cpu = CpuSeconds();
  ModelOptions o;
  o.WS78 = true;
  CalcLS(s, ChoiceOf(o).ls, area, ls, status);
  const double lsTime = Since(t);
  const double lsCpu = CpuSeconds() - cpu;
  std::printf("processor time: slope/aspect %.2f s, sort %.2f s, routing with sort %.2f s, LS %.2f s\n", slopeCpu,
              sortCpu, routeCpu, lsCpu);
  // Bytes per cell spread the peak of the whole process over the grid: 610 MB on 4000 x 4000 cells
  // is about 40.
  std::printf("%d x %d %s%s: slope/aspect %.2f s, sort alone %.2f s, routing (with its sort) %.2f s, LS %.2f s;"
              " total without the extra sort %.2f s; peak %ld MB (%.1f bytes per cell)\n",
              rows, cols, method.c_str(), pit ? " pit" : "", slopeTime, sortTime, routeTime, lsTime,
              slopeTime + routeTime + lsTime, PeakMegabytes(),
              PeakMegabytes() * 1048576.0 / (static_cast<double>(rows) * cols));
  // Linux sums the process's mappings in this file; its AnonHuge line shows how much memory really
  // lies in huge pages, and so whether HUGE took effect. Where the file can't be opened, nothing
  // is printed.
  std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
  char line[256];
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::string(line).find("AnonHuge") != std::string::npos) std::fputs(line, stdout);
  }
  if (f) std::fclose(f);
  return 0;
}
