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
#include "terrain/synthetic_terrain.h"
#include "terrain/tiled_fill.h"
#include "terrain/tiled_run.h"
#include "raster/gdal_windows.h"
#include "raster/windows.h"

namespace {

using namespace hilvan;
using namespace hilvan::cli;

// Grids beyond the classic order's 32767 rows and columns run tile by tile, as do runs given a tile
// size or a memory budget.
bool RunsTileByTile(const RunArgs& args) {
  if (args.tileSize > 0 || args.memory > 0) return true;
  if (ReadingFormatOf(args.dem) != RasterFormat::GeoTiff) return false;
  const auto [rows, cols] = GdalRasterSize(args.dem);
  if (rows <= 32767 && cols <= 32767) return false;
  if (args.order == CellOrderKind::Classic) {
    throw Error("The DEM " + args.dem + " has " + std::to_string(rows) + " rows and " + std::to_string(cols) +
                " columns; the classic order takes at most 32767 rows and 32767 columns: leave out --order classic "
                "to run it tile by tile in the stable order");
  }
  return true;
}

int RunTileByTile(const RunArgs& args, ModelChoice choice, ProgressPrinter& status) {
  choice.order = CellOrderKind::Stable;
  tiled::TiledOptions options;
  options.tileSize = args.tileSize;
  options.memoryBytes = args.memory;
  options.scratch = std::filesystem::absolute(args.output).parent_path();
  options.shrinkToFit = args.tileSize == 0;
  if (!args.quiet) options.notice = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  tiled::TiledReport report;
  options.report = &report;
  tiled::LocalExchange exchange;
  // GIS rasters are read a window at a time. Rasters of the program's own formats are read whole, as
  // they always are, and served from memory.
  const bool gis = ReadingFormatOf(args.dem) == RasterFormat::GeoTiff && ReadingFormatOf(args.parcels) == RasterFormat::GeoTiff;
  ProjectState state;
  std::unique_ptr<InputRasters> inputs;
  if (gis) {
    inputs = std::make_unique<GdalInputs>(args.dem, args.parcels);
  } else {
    CheckRunInputSizes(args.dem, args.parcels);
    ReadNamingFile(args.dem, [&] { LoadAnyDem(args.dem, state, state.Dem); });
    ReadNamingFile(args.parcels, [&] { LoadAnyParcels(args.parcels, state, state.Parcels); });
    CheckDemMatchesParcels(state);
    inputs = std::make_unique<MemoryInputs>(state);
  }
  // A GeoTIFF is written a window at a time; the other formats take the result whole.
  std::unique_ptr<OutputRaster> output;
  if (args.format == RasterFormat::GeoTiff) {
    output = std::make_unique<GeoTiffOutput>(args.output, inputs->Rows(), inputs->Cols(), inputs->Georef());
  } else {
    output = std::make_unique<WholeGridOutput>(*inputs, args.format, args.output);
  }
  const RunOutcome outcome = tiled::RunTiled(*inputs, output.get(), args.command, choice, options, exchange, status);
  if (outcome == RunOutcome::NoOutlet) {
    status.Finish();
    PrintMessage(NoOutletMessage());
    return 1;
  }
  status.Finish();
  if (!args.quiet) {
    std::fprintf(stderr, "%lld tiles of %d x %d cells, swept in %lld steps", static_cast<long long>(report.tiles),
                 report.tileSize, report.tileSize, static_cast<long long>(report.routings));
    if (report.setAside > 0) {
      std::fprintf(stderr, "; %lld times a tile was set aside to stay within the memory and swept again later",
                   static_cast<long long>(report.setAside));
    }
    std::fprintf(stderr, "\n");
  }
  return 0;
}

int Run(const RunArgs& args) {
  const std::filesystem::path settings = args.settings ? *args.settings : DefaultSettingsPath();
  if (args.settings) {
    // A settings file named on the command line must exist: a mistyped name would silently give defaults.
    std::error_code ec;
    if (!std::filesystem::exists(settings, ec)) throw Error("Settings file not found: " + settings.string());
  }
  // Odd keys are told once, when the options are first read; the run goes on with the reading rules.
  bool warned = false;
  const auto loadOptions = [&] {
    std::vector<std::string> warnings;
    ModelOptions flags = LoadOptions(settings, &warnings);
    args.overrides.ApplyTo(flags);
    if (!warned) {
      for (const std::string& w : SeveralFlagWarnings(flags, args.command == RunCommand::LS)) warnings.push_back(w);
      for (const std::string& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
      warned = true;
    }
    ModelChoice choice = ChoiceOf(flags);
    choice.order = args.order.value_or(CellOrderKind::Classic);
    return choice;
  };

  const RasterFiles inputs[] = {InputFilesOf(args.dem), InputFilesOf(args.parcels)};
  RefuseOutputOntoInputs(OutputFilesOf(args.format, args.output), inputs);
  const OutputLock lock(DataFileName(args.format, args.output));

  const auto mode = args.quiet                 ? ProgressPrinter::Mode::Quiet
                    : isatty(STDERR_FILENO) != 0 ? ProgressPrinter::Mode::Bar
                                                 : ProgressPrinter::Mode::Lines;
  ProgressPrinter status(stderr, mode);

  // As a run of the desktop program: the options first (a broken settings file stops here), then the
  // DEM, then the parcel map, whose header gives the rows, columns and edges of the run.
  CheckConnectivity(loadOptions().connectivity);
  status.Report({Stage::Data});
  if (RunsTileByTile(args)) return RunTileByTile(args, loadOptions(), status);
  ProjectState state;
  CheckRunInputSizes(args.dem, args.parcels);
  ReadNamingFile(args.dem, [&] { LoadAnyDem(args.dem, state, state.Dem); });
  ReadNamingFile(args.parcels, [&] { LoadAnyParcels(args.parcels, state, state.Parcels); });
  CheckDemMatchesParcels(state);

  RunRequest request;
  request.command = args.command;
  request.outputFile = args.output;
  request.format = args.format;
  const RunOutcome outcome = RunModel(state, request, loadOptions, status);
  status.Finish();
  if (outcome == RunOutcome::NoOutlet) {
    PrintMessage(NoOutletMessage());
    return 1;
  }
  return 0;
}

int Convert(const ConvertArgs& args) {
  const RasterFiles inputs[] = {InputFilesOf(args.input)};
  RefuseOutputOntoInputs(OutputFilesOf(ConversionOutputFormat(args.type), args.output), inputs);
  const OutputLock lock(DataFileName(ConversionOutputFormat(args.type), args.output));
  ProjectState state;
  Rraster grid;
  ReadNamingFile(args.input, [&] { ReadForConversion(args.type, args.input, state, grid); });
  WriteConverted(args.type, args.output, state, grid);
  return 0;
}

int Generate(const GenerateArgs& args) {
  const RasterFiles dem = OutputFilesOf(args.demFormat, args.dem);
  const RasterFiles parcels = OutputFilesOf(args.parcelFormat, args.parcels);
  // The parcel map would replace the DEM just written.
  if (SameFile(dem.data, parcels.data) || (dem.header && parcels.header && SameFile(*dem.header, *parcels.header)))
    throw Error("--dem and --parcels name the same file: " + dem.data.string());
  ProjectState state;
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
  const RasterFiles inputs[] = {InputFilesOf(args.dem)};
  RefuseOutputOntoInputs(OutputFilesOf(args.format, args.output), inputs);
  const OutputLock lock(DataFileName(args.format, args.output));
  ProgressPrinter status(stderr, ProgressMode(args.quiet));
  status.Report({Stage::Data});
  const bool gis = ReadingFormatOf(args.dem) == RasterFormat::GeoTiff;
  bool tiles = args.tileSize > 0 || args.memory > 0;
  if (!tiles && gis) {
    const auto [rows, cols] = GdalRasterSize(args.dem);
    tiles = rows > 32767 || cols > 32767;
  }
  ProjectState state;
  if (!tiles || !gis) ReadNamingFile(args.dem, [&] { LoadAnyDem(args.dem, state, state.Dem); });
  if (!tiles) {
    status.Report({Stage::PleaseWait});
    FillDepressions(state, status.cancel());
    status.Report({Stage::WritingOutput});
    WriteRaster(args.format, state.Cols, state.Rows, args.output, state.Dem, Georeference::Of(state));
    status.Report({Stage::Done});
    status.Finish();
    return 0;
  }
  // GIS rasters are read a window at a time; the program's own formats are read whole and served from memory.
  std::unique_ptr<InputRasters> in;
  if (gis) {
    in = std::make_unique<GdalInputs>(args.dem);
  } else {
    in = std::make_unique<MemoryInputs>(state);
  }
  std::unique_ptr<OutputRaster> output;
  if (args.format == RasterFormat::GeoTiff) {
    output = std::make_unique<GeoTiffOutput>(args.output, in->Rows(), in->Cols(), in->Georef());
  } else {
    output = std::make_unique<WholeGridOutput>(*in, args.format, args.output);
  }
  tiled::FillOptions options;
  options.tileSize = args.tileSize;
  options.memoryBytes = args.memory;
  tiled::FillReport report;
  options.report = &report;
  tiled::LocalExchange exchange;
  tiled::FillTiled(*in, output.get(), options, exchange, status);
  output->Commit();
  status.Report({Stage::Done});
  status.Finish();
  if (!args.quiet) {
    std::fprintf(stderr, "%lld tiles of %d x %d cells, %lld floods\n", static_cast<long long>(report.tiles),
                 report.tileSize, report.tileSize, static_cast<long long>(report.floods));
  }
  return 0;
}

}  // namespace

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
        return Render(inv.render);
      case Action::Fill:
        return Fill(inv.fill);
    }
  } catch (const Error& e) {  // Rejection included: its text is the message the user sees
    PrintMessage(e.what());
  } catch (const std::bad_alloc&) {
    PrintMessage("Out of memory");
  } catch (const std::exception& e) {
    PrintMessage(e.what());
  }
  return 1;
}
