// hilvan-mpi: the LS and upslope-area commands of hilvan-cli, tile by tile over the processes of an
// MPI job. Every process reads its inputs, routes its share of the tiles and makes their results;
// process 0 makes the output file and alone speaks to the user.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/arguments.h"
#include "cli/progress.h"
#include "mpi/mpi_exchange.h"
#include "raster/cores.h"
#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/formats.h"
#include "raster/gdal_windows.h"
#include "raster/gdal_raster.h"
#include "raster/readers.h"
#include "raster/windows.h"
#include "terrain/model_options.h"
#include "terrain/routing.h"
#include "terrain/run.h"
#include "terrain/run_request.h"
#include "terrain/tiled/budget.h"
#include "terrain/tiled_fill.h"
#include "terrain/tiled_run.h"

#ifdef HILVAN_MPI_FAULTS
#include "mpi/faults.h"
#endif

namespace {

using namespace hilvan;
using namespace hilvan::cli;

// The rank the launcher gave this process, read before MPI starts (so that help and usage errors
// need no MPI, and are printed once): Open MPI's, PMIx's, MPICH's or Slurm's; 0 when started alone.
int LaunchRank() {
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK", "SLURM_PROCID"}) {
    if (const char* v = std::getenv(name)) return std::atoi(v);
  }
  return 0;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

const char* const kMpiNotes = R"(
Under MPI: every process reads the DEM and the parcel map and routes its share of
the tiles; process 0 writes the output (an Idrisi one with the processes on its
node, each its own rows) and prints progress and messages. Runs are
always in the stable cell order (equal elevations by row, then column), and give
the same result to the bit for any number of processes and any tile size, equal to
`hilvan-cli ... --order stable`. --memory is the budget of each process. When any
process fails, every process stops, the message is printed once and the exit
status is 1; the output is only replaced by a complete run. With every process on
one node, Open MPI's messages go through shared memory (pml ob1) unless
`--mca pml` or `--mca mtl` says otherwise.
)";

std::string MpiHelpText(const std::string& topic) {
  if (topic.empty() || topic == "help") {
    return R"(Usage: mpirun -n P hilvan-mpi ls|upslope --dem FILE --parcels FILE --out FILE [OPTIONS]
       mpirun -n P hilvan-mpi fill --dem FILE --out FILE [OPTIONS]

Computes the LS factor (ls) or the upslope contributing area (upslope) of a DEM and a
parcel map tile by tile, spread over the P processes of an MPI job (mpirun, or srun
under Slurm), or fills the depressions of a DEM (fill) the same way. The options are
those of hilvan-cli ls, upslope and fill; see `hilvan-mpi ls --help` and the others.
For the other commands (convert, generate, render) use hilvan-cli.
)" + std::string(kMpiNotes) +
           R"(
Exit status: 0 on success, 1 when the work failed (the reason is printed on standard
error), 2 when the command line is wrong.
)";
  }
  // hilvan-cli's text, with the options of a run tile by tile as they are under MPI.
  std::string text = Replace(HelpText(topic), "Usage: hilvan-cli ", "Usage: mpirun -n P hilvan-mpi ");
  const std::size_t from = text.find("Large DEMs (see"), to = text.find("  --settings FILE");
  if (from != std::string::npos && to != std::string::npos && from < to) {
    text.replace(from, to - from, R"(Large DEMs (see "Large DEMs" in the README):
  --order stable    equal elevations by row, then column: the only order of
                    hilvan-mpi, and its default (classic is refused)
  --tile-size N     N rows and columns a tile (default: 1024, or smaller, down
                    to 256, so that the tiles a sweep crosses at once fit the
                    memory of every process)
  --memory SIZE     the memory each process may take, e.g. 3G (default: the
                    memory its node has available, shared by the processes there)

)");
  }
  return text + kMpiNotes;
}

// What failed on this process, as the user reads it; empty when nothing did.
template <typename Work>
std::string Attempt(Work work) {
  try {
    work();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Runs a step of the job on every process and goes on only when it succeeded on all: otherwise
// every process throws the failure of the lowest-ranked process that failed.
template <typename Work>
void Step(tiled::Exchange& exchange, Work work) {
  exchange.Agree(Attempt(work));
}

// Threads a process gives its tiles: the node's cores shared by the job's processes on it, and no
// more than the cores the launcher bound it to. Each tile then runs on one thread: the tiles are
// the work shared, so processes times threads never ask for more cores than the node has.
std::int32_t ThreadsPerProcess(int onNode) {
  const long cores = std::min<long>(sysconf(_SC_NPROCESSORS_ONLN) / onNode, static_cast<long>(Cores()));
  return static_cast<std::int32_t>(std::max(1L, cores));
}

// The memory a process may take when --memory is not given: its share of what the node has
// available (MemAvailable), 4 GB when that cannot be read.
std::uint64_t ShareOfAvailableMemory(int onNode) {
  std::uint64_t available = std::uint64_t{4} << 30;
#ifdef HILVAN_MPI_FAULTS
  // A node of the size the test asks for.
  if (const std::optional<std::uint64_t> node = mpi::TestNodeMemory()) return *node / static_cast<std::uint64_t>(onNode);
#endif
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      const std::string_view text(line);
      if (!text.starts_with("MemAvailable:")) continue;
      const std::size_t digits = text.find_first_of("0123456789");
      std::uint64_t kb = 0;
      if (digits != std::string_view::npos &&
          std::from_chars(text.data() + digits, text.data() + text.size(), kb).ec == std::errc())
        available = kb << 10;
    }
    std::fclose(f);
  }
  return available / static_cast<std::uint64_t>(onNode);
}


// Only process 0 speaks.
ProgressPrinter::Mode ProgressModeOf(bool quiet) {
  return quiet ? ProgressPrinter::Mode::Quiet
               : isatty(STDERR_FILENO) != 0 ? ProgressPrinter::Mode::Bar : ProgressPrinter::Mode::Lines;
}

int Run(const RunArgs& args, tiled::Exchange& exchange) {
  const bool lead = exchange.Rank() == 0;
  ProgressPrinter status(stderr, ProgressModeOf(args.quiet || !lead));
  FileRunRequest request = args.request;
  const auto tell = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  request.notice = lead ? std::function<void(const std::string&)>(tell) : nullptr;
  request.tileNotice = lead && !args.quiet ? std::function<void(const std::string&)>(tell) : nullptr;

  ModelChoice choice;
  RasterFormat format = RasterFormat::GeoTiff;
  std::optional<OutputLock> lock;  // a GeoTIFF output holds its own
  // As hilvan-cli: the request's checks and options first (a broken settings file stops here), then
  // the DEM, then the parcel map. Every process reads them; a file a node cannot see stops the job here.
  Step(exchange, [&] {
    format = CheckRequest(request);
    if (lead && format != RasterFormat::GeoTiff) lock.emplace(DataFileName(format, request.output));
    choice = LoadRunChoice(request);
    choice.order = CellOrderKind::Stable;
  });
  status.Report({Stage::Data});

  ProjectState state;
  std::unique_ptr<InputRasters> inputs;
  Step(exchange, [&] { inputs = OpenTiledInputs(request, state); });

  const int onNode = mpi::ProcessesOnThisNode();
  tiled::TiledOptions options;
  options.threads = ThreadsPerProcess(onNode);
  // The engine plans the tiles it keeps against this budget: without --memory, the process's
  // share of the node, never the whole node.
  options.memoryBytes = request.options.Memory() > 0 ? request.options.Memory() : ShareOfAvailableMemory(onNode);
  // The engine chooses one tile size for the job when none is asked for.
  options.tileSize = request.options.TileSize();
  options.shrinkToFit = request.options.TileSize() == 0;
  options.allowSlow = request.options.AllowSlow();
  options.notice = request.tileNotice;
  tiled::TiledReport report;
  options.report = &report;
  inputs = FilledIfAsked(std::move(inputs), choice, options, exchange, status);

  // Process 0 makes the output and commits it once every process has written or sent its tiles, so
  // that a failed write fails the run on every process.
  std::unique_ptr<OutputRaster> output;
  Step(exchange, [&] {
    if (lead) output = OpenRasterOutput(format, request.output, *inputs);
  });

  const RunOutcome outcome = tiled::RunTiled(*inputs, output.get(), request.command, choice, options, exchange, status);
  status.Finish();
  if (outcome == RunOutcome::NoOutlet) {
    if (lead) PrintMessage(NoOutletMessage());
    return 1;
  }
  if (lead && !args.quiet) {
    std::fprintf(stderr, "%s\n", tiled::SummaryLine(report, exchange.Size()).c_str());
  }
  return 0;
}

int Fill(const FillArgs& args, tiled::Exchange& exchange) {
  const bool lead = exchange.Rank() == 0;
  ProgressPrinter status(stderr, ProgressModeOf(args.quiet || !lead));
  const FileFillRequest& request = args.request;
  RasterFormat format = RasterFormat::GeoTiff;
  std::optional<OutputLock> lock;  // a GeoTIFF output holds its own
  Step(exchange, [&] {
    format = CheckFillRequest(request);
    if (lead && format != RasterFormat::GeoTiff) lock.emplace(DataFileName(format, request.output));
  });
  status.Report({Stage::Data});
  ProjectState state;
  std::unique_ptr<InputRasters> inputs;
  Step(exchange, [&] { inputs = OpenFillInput(request, state); });
  const int onNode = mpi::ProcessesOnThisNode();
  tiled::FillOptions options;
  options.threads = ThreadsPerProcess(onNode);
  options.tileSize = request.options.TileSize();
  options.memoryBytes = request.options.Memory() > 0 ? request.options.Memory() : ShareOfAvailableMemory(onNode);
  std::unique_ptr<OutputRaster> output;
  Step(exchange, [&] {
    if (lead) output = OpenRasterOutput(format, request.output, *inputs);
  });
  tiled::FillTiled(*inputs, output.get(), options, exchange, status);
  Step(exchange, [&] {
    if (lead) output->Commit();
  });
  status.Report({Stage::Done});
  status.Finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Idrisi header reals use the user's decimal separator, as in the desktop program.
  std::setlocale(LC_ALL, "");
  const bool speaks = LaunchRank() == 0;

  Invocation inv;
  try {
    // The other commands of hilvan-cli have nothing to spread over processes.
    const std::string_view command = argc > 1 ? argv[1] : "";
    const std::string_view topic = argc > 2 && (command == "help" || command == "--help" || command == "-h")
                                       ? std::string_view(argv[2])
                                       : command;
    for (const std::string_view other : {"convert", "generate", "render"}) {
      if (topic == other) {
        throw UsageError("'" + std::string(other) + "' is a command of hilvan-cli; hilvan-mpi runs ls, upslope and fill");
      }
    }
    inv = ParseArguments(argc, argv);
    if (inv.action == Action::Run && inv.run.request.options.Order() == CellOrderKind::Classic) {
      throw UsageError("hilvan-mpi runs in the stable order only: leave out --order classic, or use hilvan-cli");
    }
  } catch (const UsageError& e) {
    if (speaks)
      std::fprintf(stderr, "hilvan-mpi: %s\nRun 'hilvan-mpi --help' for the commands and their options.\n", e.what());
    return 2;
  }
  if (inv.action == Action::Help) {
    if (speaks) std::fputs(MpiHelpText(inv.helpTopic).c_str(), stdout);
    return 0;
  }
  if (inv.action == Action::Version) {
    if (speaks) std::puts("hilvan-mpi " HILVAN_VERSION);
    return 0;
  }

  // Before MPI starts threads of its own: the allocator fixes how many arenas it may make when a
  // second thread first asks for one, so that set at the run's start it came too late and every
  // worker freed into an arena of its own (twice the page faults of hilvan-cli at 8000 x 8000).
  tiled::ShareFreedMemoryAmongThreads();
  mpi::Session session(&argc, &argv);
  mpi::MpiExchange world;
#ifdef HILVAN_MPI_FAULTS
  mpi::FaultyExchange exchange(world);
#else
  tiled::Exchange& exchange = world;
#endif
  try {
    return inv.action == Action::Fill ? Fill(inv.fill, exchange) : Run(inv.run, exchange);
  } catch (const mpi::AgreedFailure& e) {  // thrown on every process: process 0 tells it
    if (exchange.Rank() == 0) PrintMessage(e.what());
    return 1;
  } catch (const std::exception& e) {
    // This process's own failure, outside any agreement: the others may wait for it forever, so
    // the job is ended here.
    PrintMessage(dynamic_cast<const std::bad_alloc*>(&e) ? "Out of memory" : e.what());
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  return 1;
}
