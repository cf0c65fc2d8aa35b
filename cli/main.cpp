// hilvan-cli: the run commands, the conversion tool and the example-data generator from a shell.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <system_error>

#include "cli/arguments.h"
#include "cli/progress.h"
#include "cli/render_command.h"
#include "raster/conversion.h"
#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/formats.h"
#include "raster/gdal_raster.h"
#include "raster/readers.h"
#include "raster/writers.h"
#include "terrain/fill.h"
#include "terrain/model_options.h"
#include "terrain/routing.h"
#include "terrain/run.h"
#include "terrain/run_request.h"
#include "terrain/synthetic_terrain.h"
#include "terrain/tiled_fill.h"
#include "terrain/tiled_run.h"
#include "raster/gdal_windows.h"
#include "raster/windows.h"

namespace {

using namespace hilvan;
using namespace hilvan::cli;

// Takes its arguments by value because it adds the callbacks to the request before the run.
// Returns the exit status; failures that are thrown go to the handlers in main.
int Run(RunArgs args) {
  // Standard error is tested, not standard output, since that is where the progress goes. Quiet
  // wins over the terminal test.
  const auto mode = args.quiet                 ? ProgressPrinter::Mode::Quiet
                    : isatty(STDERR_FILENO) != 0 ? ProgressPrinter::Mode::Bar
                                                 : ProgressPrinter::Mode::Lines;
  ProgressPrinter status(stderr, mode);
  const auto tell = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  args.request.notice = tell;  // warnings, even with --quiet
  if (!args.quiet) args.request.tileNotice = tell;
  RunReport report;
  const RunOutcome outcome = ExecuteRun(args.request, status, &report);
  // Runs for both outcomes and before the message or the summary, which go out after the progress
  // has ended.
  status.Finish();
  // A pit without an outlet comes back as an outcome and not as an exception, so it needs its own
  // message and exit status here.
  if (outcome == RunOutcome::NoOutlet) {
    PrintMessage(NoOutletMessage());
    return 1;
  }
  if (report.tiled && !args.quiet) {
    std::fprintf(stderr, "%s\n", tiled::SummaryLine(report.tiles, 1).c_str());
  }
  return 0;
}

// The order protects the files: the input is checked and an output that would overwrite it is
// refused before the lock is taken and anything is written.
int Convert(const ConvertArgs& args) {
  CheckInputFile(args.input);
  const RasterFiles inputs[] = {InputFilesOf(args.input)};
  RefuseOutputOntoInputs(OutputFilesOf(ConversionOutputFormat(args.type), args.output), inputs);
  // Must stay a named object: it lives until the function returns and so covers both the reading
  // and the writing. A temporary would be destroyed at the end of this line.
  const OutputLock lock(DataFileName(ConversionOutputFormat(args.type), args.output));
  ProjectState state;
  Rraster grid;
  ReadNamingFile(args.input, [&] { ReadForConversion(args.type, args.input, state, grid); });
  WriteConverted(args.type, args.output, state, grid);
  return 0;
}

// GeoTIFF maps are written first, in one call; Idrisi32 maps follow, each built as a whole grid in
// memory. With mixed formats both ways are used, on the same size and seed.
int Generate(const GenerateArgs& args) {
  const RasterFiles dem = OutputFilesOf(args.demFormat, args.dem);
  const RasterFiles parcels = OutputFilesOf(args.parcelFormat, args.parcels);
  // The parcel map would replace the DEM just written.
  if (SameFile(dem.data, parcels.data) || (dem.header && parcels.header && SameFile(*dem.header, *parcels.header)))
    throw Error("--dem and --parcels name the same file: " + dem.data.string());
  ProjectState state;
  // Comes before the writing because the Idrisi32 branches take columns, rows and georeference
  // from state.
  SetSyntheticGeoreference(state, args.size);
  const bool demTiff = args.demFormat == RasterFormat::GeoTiff;
  const bool parcelTiff = args.parcelFormat == RasterFormat::GeoTiff;
  if (demTiff || parcelTiff) {
    ProgressPrinter status(stderr, args.quiet                 ? ProgressPrinter::Mode::Quiet
                                   : isatty(STDERR_FILENO) != 0 ? ProgressPrinter::Mode::Bar
                                                                : ProgressPrinter::Mode::Lines);
    WriteSyntheticGeoTiffs(args.size, demTiff ? args.dem : "", parcelTiff ? args.parcels : "", status);
  }
  if (!demTiff) {
    MakeSyntheticDem(state, args.size.seed, state.Dem);
    WriteIdrisi32(state.Cols, state.Rows, args.dem, state.Dem, Georeference::Of(state));
    // Done before the parcel map is made, as nothing below reads the DEM any more.
    state.Dem.Release();
  }
  if (!parcelTiff) {
    MakeSyntheticParcels(state, args.size.seed, state.Parcels);
    WriteIdrisi32Integer(state.Cols, state.Rows, args.parcels, state.Parcels, Georeference::Of(state));
  }
  return 0;
}

ProgressPrinter::Mode ProgressMode(bool quiet) {
  return quiet ? ProgressPrinter::Mode::Quiet
               : isatty(STDERR_FILENO) != 0 ? ProgressPrinter::Mode::Bar : ProgressPrinter::Mode::Lines;
}

int Fill(const FillArgs& args) {
  ProgressPrinter status(stderr, ProgressMode(args.quiet));
  tiled::FillReport report;
  ExecuteFill(args.request, status, &report);
  status.Finish();
  // A count of zero tiles means there is nothing to sum up, so no line is printed.
  if (!args.quiet && report.tiles > 0) {
    std::fprintf(stderr, "%s of %d x %d cells, %s\n", tiled::CountOf(report.tiles, "tile").c_str(), report.tileSize,
                 report.tileSize, tiled::CountOf(report.floods, "flood").c_str());
  }
  return 0;
}

}  // namespace

// Exit status 2 stands for a wrong command line, 1 for work that failed. Parsing has its own try
// block, so a UsageError is reported before any command starts.
int main(int argc, char** argv) {
  // Idrisi header reals use the user's decimal separator, as in the desktop program.
  std::setlocale(LC_ALL, "");

  Invocation inv;
  try {
    inv = ParseArguments(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "hilvan-cli: %s\nRun 'hilvan-cli --help' for the commands and their options.\n", e.what());
    return 2;
  }

  try {
    // Each action returns from its case, so the end of main is reached only through the handlers
    // that print a message.
    switch (inv.action) {
      case Action::Help:
        std::fputs(HelpText(inv.helpTopic).c_str(), stdout);
        return 0;
      case Action::Version:
        std::puts("hilvan-cli " HILVAN_VERSION);
        return 0;
      case Action::Convert:
        return Convert(inv.convert);
      case Action::Run:
        return Run(inv.run);
      case Action::Generate:
        return Generate(inv.generate);
      case Action::Render:
        // Checked here for render, whereas Convert checks its own input.
        CheckInputFile(inv.render.input);
        return Render(inv.render);
      case Action::Fill:
        return Fill(inv.fill);
    }
  } catch (const OptionError& e) {
    // An option may also turn out to be wrong only while the command runs; that still counts as a
    // usage error. Handlers are tried from top to bottom, so the general std::exception has to
    // stay last.
    std::fprintf(stderr, "hilvan-cli: %s\nRun 'hilvan-cli --help' for the commands and their options.\n", e.what());
    return 2;
  } catch (const Error& e) {  // Rejection included: its text is the message the user sees
    PrintMessage(e.what());
  } catch (const std::bad_alloc&) {
    PrintMessage("Out of memory");
  } catch (const std::exception& e) {
    PrintMessage(e.what());
  }
  return 1;
}
