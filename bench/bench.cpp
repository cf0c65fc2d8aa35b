// hilvan-bench: wall time and peak memory of each stage of a run, and of a whole LS run, on generated
// terrain of a few sizes. Prints figures beside the targets; never fails.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "raster/readers.h"
#include "raster/status.h"
#include "raster/writers.h"
#include "raster/windows.h"
#include "terrain/cell_order.h"
#include "terrain/fill.h"
#include "terrain/ls_factor.h"
#include "terrain/model_options.h"
#include "terrain/routing.h"
#include "terrain/run.h"
#include "terrain/slope_aspect.h"
#include "terrain/synthetic_terrain.h"
#include "terrain/tiled_fill.h"

namespace {

using namespace hilvan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Size {
  std::int32_t rows, cols;
};

constexpr double kMB = 1024.0 * 1024.0;
// WholeRun compares its figures with these. At 8000 x 8000, 30 bytes for each of 64 million cells
// is 1.92 billion bytes, which the table shows as about 1831 MB because kMB is 2^20.
constexpr double kTargetBytesPerCell = 30.0;
constexpr double kTargetSeconds8000 = 5.0;
constexpr double kTargetSeconds4000 = 1.2;

// Peak resident memory of this process in bytes (VmHWM).
double PeakBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // The value follows the label after blanks and is given in kB; from_chars stops at the first
      // character that is no digit, so the unit behind it does no harm.
      const auto digits = line.find_first_of("0123456789");
      long kb = 0;
      std::from_chars(line.data() + digits, line.data() + line.size(), kb);
      return static_cast<double>(kb) * 1024.0;
    }
  }
  return 0.0;
}

// Processor time of this process, all threads, in seconds: less disturbed than wall time by other
// work on a shared machine.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sets the peak back to the present resident size, where the kernel allows it.
bool ResetPeak() {
  // On Linux, writing 5 to clear_refs resets the VmHWM mark that PeakBytes reads. A false result
  // means later peaks still include everything before them.
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

// Runs `work` in a child process, so that its peak memory is its own; false when the child failed.
bool InChild(const std::function<void()>& work) {
  // Text still in the stdout buffer would be copied into the child by fork and printed twice.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return false;
  }
  if (pid == 0) {
    int status = 0;
    try {
      work();
    } catch (const std::exception& e) {
      std::printf("  failed: %s\n", e.what());
      status = 1;
    }
    // _exit skips the flushing and the exit handlers that exit would run, so the child's output
    // has to be flushed by hand. Leaving this way also keeps the child from returning into the
    // parent's loop over the sizes.
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) std::printf("  failed: killed by signal %d\n", WTERMSIG(status));
  // An exception gives exit status 1 and a signal gives no exit status at all; both count as
  // failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The grids a run keeps between its stages, by name and resident size: a grid that was allocated
// but never written costs no memory yet. What a stage's peak holds beyond them is its own scratch
// (with the program itself, about 10 MB).
struct Held {
  const char* name;
  double bytes;
};

// Counts the pages of the block that are in memory. mincore wants a page-aligned start, so begin
// is rounded down, which relies on the page size being a power of two. With 4096-byte pages, 10000
// bytes at address 5000 run from 4096 to 15000 and touch 3 pages, 12288 bytes; the final min
// brings that back to 10000.
double ResidentBytes(const void* data, std::size_t bytes) {
  if (!data || bytes == 0) return 0.0;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  std::vector<unsigned char> in((end - begin + page - 1) / page);
  // When the kernel gives no answer the block is taken as fully resident.
  if (mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return double(bytes);
  const auto pages = std::count_if(in.begin(), in.end(), [](unsigned char v) { return (v & 1) != 0; });
  return std::min(double(bytes), double(pages) * double(page));
}

// Takes the element size from the grid's own data pointer, so float and integer grids can share
// it.
template <typename G>
double GridBytes(const G& g) {
  return g.empty() ? 0.0 : ResidentBytes(g.data(), g.size() * sizeof(*g.data()));
}

std::vector<Held> HeldGrids(const ProjectState& s, const Rraster& area, const Rraster& ls) {
  std::vector<Held> held = {{"DEM", GridBytes(s.Dem)},
                            {"parcels", GridBytes(s.Parcels)},
                            {"slope", GridBytes(s.Slope)},
                            {"aspect", GridBytes(s.Aspect)},
                            {"order", GridBytes(s.Order.row) + GridBytes(s.Order.col)},
                            {"area", GridBytes(area)},
                            {"LS", GridBytes(ls)},
                            {"nodata mask", GridBytes(s.DemNoData)}};
  // Grids under 1 MB resident are left out to keep the line short. StageTable sums only what is
  // listed, so a dropped grid is counted as scratch: at 500 x 500 a float grid of about 1 million
  // bytes is already below the limit.
  std::erase_if(held, [](const Held& h) { return h.bytes < 1024.0 * 1024.0; });
  return held;
}

// Prints one table row per stage. The constructor writes the heading, so a table is made just
// before its first stage. The peak is that of the whole process, so stages must run one after
// another; without a resettable peak, each row shows the highest use since the process began.
class StageTable {
 public:
  StageTable(double cells, bool resettable) : cells_(cells), resettable_(resettable) {
    std::printf("  %-44s %10s %9s %11s %11s  %s\n", "stage", "time (s)", "cpu (s)", "peak (MB)", "bytes/cell",
                "held after it, bytes/cell; scratch = peak - held");
  }
  // `held` names the grids kept once the stage is over.
  void Measure(const std::string& name, const std::function<void()>& stage,
               const std::function<std::vector<Held>()>& held) {
    // The reset comes before the clocks start, so its cost is not charged to the stage.
    if (resettable_) ResetPeak();
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    stage();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuStart;
    // The peak is read before held() runs, which keeps the page vectors that ResidentBytes
    // allocates out of the figure.
    const double peak = PeakBytes();
    std::printf("  %-44s %10.2f %9.2f %11.1f %11.2f ", name.c_str(), seconds, cpu, peak / kMB, peak / cells_);
    double total = 0.0;
    // held() is called only now, after the stage, so it sees the grids the stage allocated or
    // released.
    for (const Held& h : held()) {
      std::printf(" %s %.1f", h.name, h.bytes / cells_);
      total += h.bytes;
    }
    // Peak and resident sizes come from different kernel interfaces, so the difference is kept
    // from going below zero.
    std::printf("; scratch %.1f\n", std::max(0.0, peak - total) / cells_);
    std::fflush(stdout);
  }

 private:
  double cells_;
  bool resettable_;
};

// Sets just one of the three routing flags, with W&S as the equation and 50 for TFCA, the same
// connectivity that Stages passes to routing directly.
ModelOptions BenchOptions(RoutingMethod method) {
  ModelOptions o;
  o.TFCA = 50;
  o.SD = method == RoutingMethod::SteepestDescent;
  o.FD = method == RoutingMethod::FluxDecomposition;
  o.MF = method == RoutingMethod::MultipleFlow;
  o.WS78 = true;
  return o;
}

const char* MethodName(RoutingMethod method) {
  switch (method) {
    case RoutingMethod::SteepestDescent:
      return "steepest descent";
    case RoutingMethod::MultipleFlow:
      return "multiple flow";
    default:
      return "flux";
  }
}

// Writes the two input files the later children read. The georeference is set first because the
// generators and writers take the grid size from the state. The DEM is released once written, so
// it is not in memory together with the parcel map.
void Prepare(const Size& size, const fs::path& dir) {
  ProjectState s;
  const SyntheticTerrainSize terrain{size.rows, size.cols, 10.0, 1};
  SetSyntheticGeoreference(s, terrain);
  MakeSyntheticDem(s, terrain.seed, s.Dem);
  WriteIdrisi32(s.Cols, s.Rows, (dir / "dem.rst").string(), s.Dem, Georeference::Of(s));
  s.Dem.Release();
  MakeSyntheticParcels(s, terrain.seed, s.Parcels);
  WriteIdrisi32Integer(s.Cols, s.Rows, (dir / "parcels.rst").string(), s.Parcels, Georeference::Of(s));
}

// What `hilvan-cli ls --routing R --equation wischmeier-smith --connectivity 50 --no-pit` does,
// timed as a whole.
void WholeRun(const Size& size, const fs::path& dir, RoutingMethod method) {
  // The clocks start before the files are loaded, so reading and writing are part of the whole
  // run, unlike in Stages where each has its own row.
  const double cells = double(size.rows) * size.cols;
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  ProjectState s;
  LoadDemFile(dir / "dem.rst", s, s.Dem);
  LoadParcelsFile(dir / "parcels.rst", s, s.Parcels);
  CheckDemMatchesParcels(s);
  NullStatusSink quiet;
  const auto options = [method] { return ChoiceOf(BenchOptions(method)); };
  const RunOutcome outcome =
      RunModel(s, {RunCommand::LS, (dir / "whole-ls.rst").string(), RasterFormat::Idrisi32}, options, quiet);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;
  const double peak = PeakBytes();
  const std::string name = std::string("whole LS run (") + MethodName(method) + ", W&S)";
  // The last number is nanoseconds per cell: 5 s over 64 million cells is about 78, and 1.2 s over
  // 16 million is 75.
  std::printf("  %-44s %10.2f %9.2f %11.1f %11.2f %8.1f%s\n", name.c_str(), seconds, cpu, peak / kMB, peak / cells,
              seconds / cells * 1e9, outcome == RunOutcome::Done ? "" : "  (no outlet)");
  // The targets are set at two sizes; at 8000 x 8000 the program's own few MB no longer count.
  if (size.rows == 8000 && size.cols == 8000) {
    std::printf("    at 8000 x 8000: at most %.0f bytes/cell: %s; at most %.1f s: %s\n", kTargetBytesPerCell,
                peak / cells <= kTargetBytesPerCell ? "met" : "NOT met", kTargetSeconds8000,
                seconds <= kTargetSeconds8000 ? "met" : "NOT met");
  } else if (size.rows == 4000 && size.cols == 4000) {
    std::printf("    at 4000 x 4000: at most %.1f s: %s\n", kTargetSeconds4000,
                seconds <= kTargetSeconds4000 ? "met" : "NOT met");
  }
}

// Runs the stages one by one on a single project state. The order matters: the LS stages need the
// slope and the upslope area left by earlier stages, and flux decomposition needs the aspect.
void Stages(const Size& size, const fs::path& dir, bool resettable) {
  StageTable table(double(size.rows) * size.cols, resettable);
  ProjectState s;
  NullStatusSink quiet;
  Rraster area, ls;
  // Captures by reference, so each call reports the grids as they are at that moment.
  const auto held = [&] { return HeldGrids(s, area, ls); };
  table.Measure("read DEM", [&] { LoadDemFile(dir / "dem.rst", s, s.Dem); }, held);
  table.Measure("read parcel map", [&] { LoadParcelsFile(dir / "parcels.rst", s, s.Parcels); }, held);
  CheckDemMatchesParcels(s);
  AllocRraster(s, area);
  AllocRraster(s, ls);
  // As in a run that routes without aspect: the aspect grid is filled after routing.
  table.Measure("slope", [&] { ComputeSlope(s); }, held);
  table.Measure("sort cells by elevation", [&] { SortCells(s, s.Dem); }, held);
  // The routing stages sort for themselves, as their row names say; keeping this order would show
  // it as a held grid in rows that did not make it.
  s.Order.Release();
  const struct {
    const char* name;
    RoutingMethod method;
  } methods[] = {{"routing: steepest descent", RoutingMethod::SteepestDescent},
                 {"routing: multiple flow", RoutingMethod::MultipleFlow},
                 {"routing: flux decomposition", RoutingMethod::FluxDecomposition}};
  bool pitDone = false;
  // Flux decomposition has to stay last. The aspect grid is computed just before it, so the rows
  // of the other two methods show the memory of a run without aspect, and the area it leaves is
  // the one all the LS stages use.
  for (const auto& m : methods) {
    if (m.method == RoutingMethod::FluxDecomposition) {
      table.Measure("aspect (read by flux decomposition)", [&] { ComputeAspect(s); }, held);
      // Pit correction first, so that the area left for the LS stages is the plain flux result.
      table.Measure(
          "pit correction + routing (flux)",
          [&] { pitDone = CalcUpslopeAreaPitCorrected(s, RoutingMethod::FluxDecomposition, 50, area, quiet); }, held);
      if (!pitDone) std::printf("  (a pit had no outlet: nothing was routed)\n");
    }
    table.Measure(
        std::string(m.name) + " (sort included)", [&] { CalcUpslopeArea(s, m.method, 50, area, quiet); }, held);
  }
  const struct {
    const char* name;
    bool ModelOptions::*flag;
  } equations[] = {{"LS: Wischmeier & Smith", &ModelOptions::WS78},
                   {"LS: McCool", &ModelOptions::MC89},
                   {"LS: Govers", &ModelOptions::GO91},
                   {"LS: Nearing", &ModelOptions::NE97}};
  for (const auto& e : equations) {
    ModelOptions o;
    // Sets one equation flag through the member pointer. Only the ls part of the choice is used,
    // so no routing flag is needed.
    o.*(e.flag) = true;
    table.Measure(e.name, [&] { CalcLS(s, ChoiceOf(o).ls, area, ls, quiet); }, held);
  }
  // Each equation overwrites the same ls grid, so the file holds the result of the last one in the
  // list.
  table.Measure(
      "write Idrisi32",
      [&] { WriteIdrisi32(s.Cols, s.Rows, (dir / "stages-ls.rst").string(), ls, Georeference::Of(s)); }, held);
}

// Depression filling: the whole grid, then tile by tile, and how far the float steps of the fill
// carry a cell above the level of its plain (flat) fill.
void Fill(const Size& size, const fs::path& dir, bool resettable) {
  StageTable table(double(size.rows) * size.cols, resettable);
  ProjectState s;
  LoadDemFile(dir / "dem.rst", s, s.Dem);
  // The fills change their grid in place. Each works on a copy so that s.Dem stays as the
  // reference for the comparison at the end; the raw memcpy relies on a grid resized to the same
  // rows and columns having the same layout.
  const auto copy = [&] {
    Rraster g;
    g.Resize(s.Rows, s.Cols);
    std::memcpy(g.data(), s.Dem.data(), g.size() * sizeof(float));
    return g;
  };
  Rraster filled = copy(), flat = copy();
  const auto held = [&] {
    return std::vector<Held>{{"DEM", GridBytes(s.Dem)}, {"filled", GridBytes(filled)}, {"plain fill", GridBytes(flat)}};
  };
  table.Measure("fill: whole grid", [&] { FillDepressions(filled, s.DemNoData); }, held);
  // The last argument selects the plain fill, whose levels are the base from which the drift is
  // measured below.
  table.Measure("fill: plain (no float steps), whole grid",
                [&] { fill_detail::FillGrid(flat, s.DemNoData, CancelFlag::Never(), true); }, held);
  NullStatusSink quiet;
  for (const std::int32_t threads : {1, 2}) {
    // The tiled fill reads from the untouched DEM and writes to its own output, so both thread
    // counts start from the same input.
    MemoryInputs in(s);
    MemoryOutput out(s.Rows, s.Cols);
    tiled::FillOptions options;
    options.tileSize = 1024;
    options.threads = threads;
    tiled::FillReport report;
    options.report = &report;
    tiled::LocalExchange local;
    table.Measure("fill: tiles of 1024, " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : ""),
                  [&] { tiled::FillTiled(in, &out, options, local, quiet); }, held);
    // Compares bit by bit, which is stricter than comparing values: 0.0 and -0.0 would differ.
    // Rows and columns count from 1, and just the s.Cols real cells of each row are compared. The
    // loop ends at the first row that differs.
    bool same = true;
    for (std::int32_t r = 1; r <= s.Rows && same; ++r)
      same = std::memcmp(&out.grid()[r][1], &filled[r][1], static_cast<std::size_t>(s.Cols) * sizeof(float)) == 0;
    std::printf("    %lld floods of %lld tiles; %s the whole-grid fill\n", static_cast<long long>(report.floods),
                static_cast<long long>(report.tiles), same ? "equal to" : "DIFFERENT from");
  }
  std::int64_t raised = 0, steps = 0;
  double drift = 0.0;
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    for (std::int32_t c = 1; c <= s.Cols; ++c) {
      if (filled[r][c] == s.Dem[r][c]) continue;
      ++raised;
      drift = std::max(drift, double(filled[r][c]) - double(flat[r][c]));
      std::int64_t k = 0;
      // Counts the representable floats between the plain level and the filled one. Near 100 m
      // neighbouring floats are about 0.0000076 m apart, so a cell three steps above its plain
      // level has k = 3 and a drift of about 0.000023 m.
      for (float v = flat[r][c]; v < filled[r][c]; v = std::nextafter(v, filled[r][c])) ++k;
      steps = std::max(steps, k);
    }
  }
  std::printf("    %lld cells raised; the float steps put a cell at most %lld steps (%.3g m) above its plain fill\n",
              static_cast<long long>(raised), static_cast<long long>(steps), drift);
}

// Takes one ROWSxCOLS item per pass: "1000x2000,500x500" gives {1000, 2000}, then {500, 500}. The
// defaults in sizes are cleared first and an item may already have been added when a later one
// fails, so sizes is of use only after true. One trailing comma is accepted, since nothing is left
// to parse after it; an empty item between commas is not.
bool ParseSizes(std::string_view text, std::vector<Size>& sizes) {
  sizes.clear();
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto x = item.find('x');
    if (x == std::string_view::npos) return false;
    Size s{};
    const auto a = std::from_chars(item.data(), item.data() + x, s.rows);
    const auto b = std::from_chars(item.data() + x + 1, item.data() + item.size(), s.cols);
    // Both numbers must use up their whole part of the item, so "10x20x30" fails: the second
    // number stops at the second x. The size is limited to 32767 each way.
    if (a.ec != std::errc() || a.ptr != item.data() + x || b.ec != std::errc() || b.ptr != item.data() + item.size() ||
        s.rows < 1 || s.cols < 1 || s.rows > 32767 || s.cols > 32767) {
      return false;
    }
    sizes.push_back(s);
  }
  return !sizes.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Size> sizes = {{1000, 1000}, {2000, 2000}, {4000, 4000}, {8000, 8000}};
  bool wholeOnly = false;
  bool fillOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      if (!ParseSizes(argv[++i], sizes)) {
        std::fprintf(stderr, "hilvan-bench: --sizes takes ROWSxCOLS[,ROWSxCOLS...], e.g. 1000x1000,4000x4000\n");
        return 2;
      }
    } else if (arg == "--whole-run-only") {
      wholeOnly = true;
    } else if (arg == "--fill-only") {
      fillOnly = true;
    } else {
      std::printf(
          "Usage: hilvan-bench [--sizes ROWSxCOLS,...] [--whole-run-only | --fill-only]\n\n"
          "Generates terrain of each size (default 1000x1000,2000x2000,4000x4000,8000x8000) in a temporary\n"
          "folder and prints the wall time and peak memory (VmHWM) of each stage of a run and of a whole\n"
          "LS run for each routing method (Wischmeier & Smith, connectivity 50), with the time per cell,\n"
          "beside the targets: at 8000 x 8000 at most 30 bytes per cell and 5 s for the whole run, at\n"
          "4000 x 4000 at most 1.2 s. Each stage also lists the grids held after it and the scratch\n"
          "(the rest of its peak), in bytes per cell. --fill-only times depression filling alone: the whole\n"
          "grid, tile by tile on one and two threads, and the drift of its float steps.\n");
      // Reached for the help options, an unknown argument, or --sizes as the last word; only a
      // request for help counts as success.
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  // Tried once in the parent to learn whether the kernel allows it; the children get the answer
  // instead of testing again.
  const bool resettable = ResetPeak();
  std::printf("hilvan-bench: %ld processors online; peak memory %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              resettable ? "reset before each stage (per-stage peaks)"
                         : "cannot be reset here: stage peaks are cumulative within the stage run");

  const char* tmp = std::getenv("TMPDIR");
  for (const Size& size : sizes) {
    const double cells = double(size.rows) * size.cols;
    std::printf("\n== %d x %d cells (%.1f million), cell size 10 m\n", size.rows, size.cols, cells / 1e6);
    // mkdtemp replaces the X characters in place, so the string must be writable, and it holds the
    // real folder name afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hilvan-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      continue;
    }
    const fs::path dir = pattern;
    const auto start = Clock::now();
    // Each piece of work has its own child, so no run inherits another's grids or peak. A child's
    // memory is lost when it ends, which is why the inputs pass through files in dir. Without
    // inputs the rest of this size is skipped.
    if (InChild([&] { Prepare(size, dir); })) {
      std::printf("  inputs generated and written in %.2f s (%s)\n",
                  std::chrono::duration<double>(Clock::now() - start).count(), dir.c_str());
      std::printf("  %-44s %10s %9s %11s %11s %8s\n", "", "time (s)", "cpu (s)", "peak (MB)", "bytes/cell",
                  "ns/cell");
      for (const RoutingMethod m :
           {RoutingMethod::SteepestDescent, RoutingMethod::FluxDecomposition, RoutingMethod::MultipleFlow}) {
        // The result is ignored on purpose of the loop: a failed child has printed its reason, and
        // the remaining methods still run.
        if (!fillOnly) InChild([&] { WholeRun(size, dir, m); });
      }
      if (!wholeOnly && !fillOnly) InChild([&] { Stages(size, dir, resettable); });
      if (!wholeOnly) InChild([&] { Fill(size, dir, resettable); });
    }
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing and ending the loop over the
    // sizes.
    fs::remove_all(dir, ec);
  }
  return 0;
}
