/*
 * Turns a request that names raster files into one model run or one depression fill. ExecuteRun
 * and ExecuteFill both check the request first, then lock the output's data file, then choose
 * between holding the whole grid in memory and working tile by tile. The whole-grid run goes
 * through ProjectState and RunModel. The tiled run goes through InputRasters and OutputRaster
 * objects, with a filling layer put around the inputs when the choice asks for it. The checks must
 * stay ahead of the reading, because opening the wrong kind of file can block.
 */
#include "terrain/run_request.h"

#include <sys/stat.h>

#include <system_error>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/gdal_raster.h"
#include "raster/gdal_windows.h"
#include "raster/input_checks.h"
#include "raster/readers.h"
#include "terrain/fill.h"
#include "terrain/routing.h"
#include "terrain/tiled_fill.h"

namespace hilvan {

namespace fs = std::filesystem;

namespace {

// What stat says of a path that exists; nothing when it does not (or cannot be looked at).
std::optional<mode_t> KindOf(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target and a dangling link counts as
  // absent.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the permission bits, so callers can compare the result with S_IFREG by plain
  // equality.
  return st.st_mode & S_IFMT;
}

std::string KindName(mode_t kind) {
  switch (kind) {
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

// A path that does not exist passes, since KindOf gives nothing for it; only something present and
// of the wrong kind is refused.
void RequireRegular(const fs::path& p, std::string_view role) {
  const auto kind = KindOf(p);
  if (kind && *kind != S_IFREG) {
    throw Error("The " + std::string(role) + " " + p.string() + " is " + KindName(*kind) + ", not a raster file");
  }
}

// The order matters: the DEM is read before the parcel map because the last header read sets Rows
// and Cols, and the size comparison at the end relies on that. A geographic DEM is refused before
// the parcel map is read at all.
void ReadWholeInputs(const FileRunRequest& r, ProjectState& state) {
  CheckRunInputSizes(r.dem, r.parcels);
  ReadNamingFile(r.dem, [&] { LoadAnyDem(r.dem, state, state.Dem); });
  RefuseGeographicDem(state.CoordinateSystem, r.dem);
  ReadNamingFile(r.parcels, [&] { LoadAnyParcels(r.parcels, state, state.Parcels); });
  CheckDemMatchesParcels(state);
}

}  // namespace

// An explicit format name wins, but only when the extension is unknown or agrees with it. Without
// a name the extension decides, and with neither there is an OptionError. The option is named in
// messages as formatSpelled gives it, so each caller can use its own spelling.
RasterFormat ResolveOutputFormat(const std::string& output, const std::string& formatName,
                                 std::string_view formatSpelled) {
  const std::optional<RasterFormat> byExtension = FormatOfExtension(output);
  const std::string spelled(formatSpelled);
  if (!formatName.empty()) {
    const std::optional<RasterFormat> named = FormatNamed(formatName);
    if (!named) throw OptionError(spelled + " must be one of " + FormatNameList() + " (not '" + formatName + "')");
    // Data of one format under another format's extension could not be read back as what it says.
    if (byExtension && *byExtension != *named) {
      throw OptionError(spelled + " " + formatName + " contradicts the extension of '" + output + "', which is " +
                        std::string(InfoOf(*byExtension).name) + "'s");
    }
    return *named;
  }
  if (byExtension) return *byExtension;
  throw OptionError("cannot tell the output format from '" + output + "': end it in " + ExtensionList() + ", or give " +
                    spelled);
}

void CheckOutputName(const std::string& output, RasterFormat format) {
  if (output.empty()) throw Error("The output needs a file name");
  if (output.back() == '/') throw Error("The output " + output + " names a folder; give the name of a file in it");
  if (const auto kind = KindOf(output); kind && *kind != S_IFREG) {
    throw Error("The output " + output + " is " + KindName(*kind) + "; give the name of a regular file");
  }
  // What gets written may be a data file and a header whose names differ from the one given, so
  // the hidden-name and file-kind checks are made again on each of them.
  const RasterFiles files = OutputFilesOf(format, output);
  for (const std::optional<fs::path>& f : {std::optional<fs::path>(files.data), files.header}) {
    if (!f) continue;
    const std::string name = f->filename().string();
    if (name.empty() || name.front() == '.') {
      throw Error("The output " + output + " would be written as the hidden file " + f->string() +
                  "; give a name that does not start with a dot");
    }
    if (const auto kind = KindOf(*f); kind && *kind != S_IFREG) {
      throw Error("The output " + f->string() + " is " + KindName(*kind) + "; give the name of a regular file");
    }
  }
}

void CheckInputFile(const fs::path& input) {
  // Before any reader opens it: a FIFO would block the first read for ever.
  RequireRegular(input, "input");
  // The kind was checked just above, so nothing here means the file is absent or cannot be looked
  // at. The steps below would have no file to work from.
  if (!KindOf(input)) return;  // the reader names the missing file
  const RasterFiles files = InputFilesOf(input);
  RequireRegular(files.data, "input");
  if (files.header) RequireRegular(*files.header, "header");
  if (ReadingFormatOf(input) == RasterFormat::GeoTiff) {
    // The role ends in a comma so that the message reads as a sentence: "The source of a.tif, b is
    // a FIFO, not a raster file".
    for (const fs::path& source : GdalFilesOf(input)) RequireRegular(source, "source of " + input.string() + ",");
  }
}

// Builds the choice in layers: settings file or defaults first, then the options of the request on
// top. The warnings about flags are drawn from the combined result, so they must come after
// ApplyTo. They are dropped when notice is empty.
ModelChoice LoadRunChoice(const FileRunRequest& r) {
  ModelOptions flags;
  std::vector<std::string> warnings;
  if (r.readSettings) {
    const fs::path settings = r.settings ? *r.settings : DefaultSettingsPath();
    // A settings file named by the user must exist: a mistyped name would silently give defaults.
    if (r.settings && !KindOf(settings)) throw Error("Settings file not found: " + settings.string());
    flags = LoadOptions(settings, &warnings);
  } else {
    flags = DefaultModelOptions();
  }
  r.options.ApplyTo(flags);
  for (const std::string& w : SeveralFlagWarnings(flags, r.command == RunCommand::LS)) warnings.push_back(w);
  if (r.notice)
    for (const std::string& w : warnings) r.notice(w);
  ModelChoice choice = ChoiceOf(flags);
  CheckConnectivity(choice.connectivity);
  // Without an order option the choice says Classic, even for a run that will go tile by tile;
  // ExecuteRun replaces it in that case.
  choice.order = r.options.Order().value_or(CellOrderKind::Classic);
  return choice;
}

// Decides in this order: a tile size or memory limit always means tiles, and conflicts with an
// explicit classic order whatever the raster's size. Otherwise a grid within the limit on both
// sides runs whole. A larger one runs in tiles unless classic was asked for, which throws. An
// order left out never conflicts.
bool RunsTileByTile(std::int64_t rows, std::int64_t cols, const OptionValues& options, const std::string& dem,
                    OptionSpelling spelling) {
  const bool cli = spelling == OptionSpelling::CommandLine;
  const auto spelled = [cli](std::string_view name) {
    const OptionRow& row = Option(name);
    return cli ? "--" + std::string(row.cli) : std::string(row.keyword);
  };
  const auto order = options.Order();
  const bool asked = options.TileSize() > 0 || options.Memory() > 0;
  if (asked && order == CellOrderKind::Classic) {
    throw OptionError("a run tile by tile (" + spelled("tile-size") + ", " + spelled("memory") + ") uses " +
                      spelled("order") + " stable, not classic");
  }
  if (asked) return true;
  // Both sides must fit: a long narrow grid with one side over the limit goes on to the tiled run,
  // however few cells it has.
  if (rows <= kLargestRunSide && cols <= kLargestRunSide) return false;
  if (order == CellOrderKind::Classic) {
    throw Error("The DEM " + dem + " has " + std::to_string(rows) + " rows and " + std::to_string(cols) +
                " columns; the classic order takes at most 32767 rows and 32767 columns: leave out " +
                (cli ? "--order classic" : "order=\"classic\"") + " to run it tile by tile in the stable order");
  }
  return true;
}

bool RunsTileByTile(const FileRunRequest& r) {
  // Only a GIS raster can be larger than the classic order takes; its header says so without a read.
  const bool asked = r.options.TileSize() > 0 || r.options.Memory() > 0;
  // A size of 0 by 0 is within the limit, so a raster that is not GIS runs whole unless tiles were
  // asked for. When they were, the size is never used and the header is not opened.
  std::pair<std::int32_t, std::int32_t> size{0, 0};
  if (!asked && ReadingFormatOf(r.dem) == RasterFormat::GeoTiff) size = GdalRasterSize(r.dem);
  return RunsTileByTile(size.first, size.second, r.options, r.dem, OptionSpelling::CommandLine);
}

RasterFormat CheckRequest(const FileRunRequest& r) {
  const RasterFormat format = ResolveOutputFormat(r.output, r.formatName);
  CheckOutputName(r.output, format);
  CheckInputFile(r.dem);
  CheckInputFile(r.parcels);
  const RasterFiles inputs[] = {InputFilesOf(r.dem), InputFilesOf(r.parcels)};
  RefuseOutputOntoInputs(OutputFilesOf(format, r.output), inputs);
  return format;
}

// Tiles are read by window only if both rasters are GIS rasters; one of another format makes both
// be read whole into `state`.
std::unique_ptr<InputRasters> OpenTiledInputs(const FileRunRequest& r, ProjectState& state) {
  // GIS rasters are read a window at a time. Rasters of the program's own formats are read whole, as
  // they always are, and served from memory.
  if (ReadingFormatOf(r.dem) == RasterFormat::GeoTiff && ReadingFormatOf(r.parcels) == RasterFormat::GeoTiff) {
    auto inputs = std::make_unique<GdalInputs>(r.dem, r.parcels);
    RefuseGeographicDem(inputs->Georef().CoordinateSystem, r.dem);
    return inputs;
  }
  ReadWholeInputs(r, state);
  return std::make_unique<MemoryInputs>(state);
}

// The size and georeference come from `in`, so the inputs must be open before the output.
std::unique_ptr<OutputRaster> OpenRasterOutput(RasterFormat format, const std::string& file, InputRasters& in) {
  if (format == RasterFormat::GeoTiff) return std::make_unique<GeoTiffOutput>(file, in.Rows(), in.Cols(), in.Georef());
  if (format == RasterFormat::Idrisi16 || format == RasterFormat::Idrisi32)
    return std::make_unique<IdrisiOutput>(in, format, file);
  return std::make_unique<WholeGridOutput>(in, format, file);
}

namespace {

// The inputs with their DEM's depressions filled, holding the inputs read; they themselves when no
// fill is asked for.
class OwningFilledInputs final : public InputRasters {
 public:
  OwningFilledInputs(std::unique_ptr<InputRasters> read, const tiled::TiledOptions& o, tiled::Exchange& exchange,
                     StatusSink& status)
      : read_(std::move(read)), filled_(*read_, o.scratch, FillOptionsOf(o), exchange, status) {}
  std::int64_t Rows() const override { return filled_.Rows(); }
  std::int64_t Cols() const override { return filled_.Cols(); }
  double Resolution() const override { return filled_.Resolution(); }
  Georeference Georef() const override { return filled_.Georef(); }
  // Asks the inputs underneath, so the name is that of the DEM as read, not of anything the fill
  // produces.
  std::string DemFile() const override { return read_->DemFile(); }
  void ReadDem(const Window& w, float* z, std::uint8_t* noData) override { filled_.ReadDem(w, z, noData); }
  void ReadParcels(const Window& w, std::int16_t* parcel) override { filled_.ReadParcels(w, parcel); }

 private:
  // Only memory and threads are carried over; the other fill options, the tile size among them,
  // keep their defaults.
  static tiled::FillOptions FillOptionsOf(const tiled::TiledOptions& o) {
    tiled::FillOptions f;
    f.memoryBytes = o.memoryBytes;
    f.threads = o.threads;
    return f;
  }
  // Must stay declared before filled_, which is built on *read_: members are constructed in this
  // order and destroyed in reverse.
  std::unique_ptr<InputRasters> read_;
  tiled::FilledInputs filled_;
};

}  // namespace

std::unique_ptr<InputRasters> FilledIfAsked(std::unique_ptr<InputRasters> read, const ModelChoice& choice,
                                            const tiled::TiledOptions& options, tiled::Exchange& exchange,
                                            StatusSink& status) {
  if (!choice.fill) return read;
  return std::make_unique<OwningFilledInputs>(std::move(read), options, exchange, status);
}

RunOutcome ExecuteRun(const FileRunRequest& r, StatusSink& status, RunReport* report) {
  const RasterFormat format = CheckRequest(r);
  // Held until the function returns or throws, so it covers reading, computing and writing alike.
  const OutputLock lock(DataFileName(format, r.output));
  // As a run of the desktop program: the options first (a broken settings file stops here), then the
  // DEM, then the parcel map, whose header gives the rows, columns and edges of the run.
  ModelChoice choice = LoadRunChoice(r);
  status.Report({Stage::Data});
  // Declared before the input objects, which may be built from it, so it is destroyed after them.
  ProjectState state;
  if (RunsTileByTile(r)) {
    // Replaces the Classic that stands for no order given; an explicit classic has already thrown
    // in RunsTileByTile.
    choice.order = CellOrderKind::Stable;
    tiled::TiledOptions options;
    options.tileSize = r.options.TileSize();
    options.memoryBytes = r.options.Memory();
    // Made absolute first because the parent of a bare "out.tif" is an empty path; this way it
    // becomes the current folder.
    options.scratch = fs::absolute(r.output).parent_path();
    options.shrinkToFit = options.tileSize == 0;
    options.allowSlow = r.options.AllowSlow();
    options.notice = r.tileNotice;
    // The run fills a local report, so options.report is valid even when the caller passed null.
    // The caller's report is set only after RunTiled returns, and stays as it was on an exception
    // or a whole-grid run.
    RunReport local;
    options.report = &local.tiles;
    local.tiled = true;
    tiled::LocalExchange exchange;
    std::unique_ptr<InputRasters> read = OpenTiledInputs(r, state);
    const std::unique_ptr<InputRasters> inputs = FilledIfAsked(std::move(read), choice, options, exchange, status);
    const std::unique_ptr<OutputRaster> output = OpenRasterOutput(format, r.output, *inputs);
    const RunOutcome outcome = tiled::RunTiled(*inputs, output.get(), r.command, choice, options, exchange, status);
    if (report) *report = local;
    return outcome;
  }
  ReadWholeInputs(r, state);
  RunRequest request;
  request.command = r.command;
  request.outputFile = r.output;
  request.format = format;
  // The whole-grid run loads the options again as the desktop program does before routing.
  return RunModel(state, request, [&] {
    // Only the fields LoadRunChoice needs are passed on. The notice stays empty, so warnings
    // already given by the first load are not repeated.
    ModelChoice again = LoadRunChoice(FileRunRequest{r.command, {}, {}, {}, {}, r.settings, r.readSettings, r.options, {}, {}});
    return again;
  }, status);
}

RasterFormat CheckFillRequest(const FileFillRequest& r) {
  const RasterFormat format = ResolveOutputFormat(r.output, r.formatName);
  CheckOutputName(r.output, format);
  CheckInputFile(r.dem);
  const RasterFiles inputs[] = {InputFilesOf(r.dem)};
  RefuseOutputOntoInputs(OutputFilesOf(format, r.output), inputs);
  return format;
}

std::unique_ptr<InputRasters> OpenFillInput(const FileFillRequest& r, ProjectState& state) {
  if (ReadingFormatOf(r.dem) == RasterFormat::GeoTiff) return std::make_unique<GdalInputs>(r.dem);
  ReadNamingFile(r.dem, [&] { LoadAnyDem(r.dem, state, state.Dem); });
  return std::make_unique<MemoryInputs>(state);
}

void ExecuteFill(const FileFillRequest& r, StatusSink& status, tiled::FillReport* report) {
  const RasterFormat format = CheckFillRequest(r);
  const OutputLock lock(DataFileName(format, r.output));
  status.Report({Stage::Data});
  const bool gis = ReadingFormatOf(r.dem) == RasterFormat::GeoTiff;
  bool tiles = r.options.TileSize() > 0 || r.options.Memory() > 0;
  // The header is opened only when the options have not already settled the matter. A side of
  // 32767 still runs whole; 32768 goes to tiles.
  if (!tiles && gis) {
    const auto [rows, cols] = GdalRasterSize(r.dem);
    tiles = rows > 32767 || cols > 32767;
  }
  ProjectState state;
  if (!tiles) {
    ReadNamingFile(r.dem, [&] { LoadAnyDem(r.dem, state, state.Dem); });
    status.Report({Stage::PleaseWait});
    // Fills state.Dem in place, and that same grid is then written. `report` is left untouched on
    // this path.
    FillDepressions(state, status.cancel());
    status.Report({Stage::WritingOutput});
    WriteRaster(format, state.Cols, state.Rows, r.output, state.Dem, Georeference::Of(state));
    status.Report({Stage::Done});
    return;
  }
  const std::unique_ptr<InputRasters> in = OpenFillInput(r, state);
  const std::unique_ptr<OutputRaster> output = OpenRasterOutput(format, r.output, *in);
  tiled::FillOptions options;
  options.tileSize = r.options.TileSize();
  options.memoryBytes = r.options.Memory();
  options.report = report;
  tiled::LocalExchange exchange;
  tiled::FillTiled(*in, output.get(), options, exchange, status);
  // Reached only when FillTiled returned normally; an exception leaves the function without
  // committing the output.
  output->Commit();
  status.Report({Stage::Done});
}

}  // namespace hilvan
