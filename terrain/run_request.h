#pragma once
// One run of the LS or upslope-area command from files, as every door asks for it: the command
// line, hilvan-mpi, the desktop program, the Python module on files and the QGIS provider. The
// request holds the inputs, the options and the output; the checks of all of them and the choice
// between the whole-grid and the tiled engine live here, once, so that a door only turns its own
// input into a request and shows what comes back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raster/formats.h"
#include "raster/gdal_raster.h"
#include "raster/project_state.h"
#include "raster/status.h"
#include "raster/windows.h"
#include "terrain/option_table.h"
#include "terrain/run.h"
#include "terrain/tiled_fill.h"
#include "terrain/tiled_run.h"

namespace hilvan {

struct FileRunRequest {
  RunCommand command = RunCommand::LS;
  std::string dem;
  std::string parcels;
  std::string output;
  // The output format by name ("geotiff"); empty: told by the output's extension.
  std::string formatName;
  // The settings file the model options start from. Unset with readSettings: the user's own
  // HILVAN.ini; readSettings false: no file, the option table's defaults.
  std::optional<std::filesystem::path> settings;
  bool readSettings = true;
  OptionValues options;
  // Told warnings that do not stop the run (odd settings keys); may be empty.
  std::function<void(const std::string&)> notice;
  // Told how a run tile by tile will hold its memory (tiles set aside); may be empty.
  std::function<void(const std::string&)> tileNotice;
};

// The output format of `output`: the one named (which must not contradict an extension of a
// format), else the one of its extension. Throws OptionError (a usage error of the door).
RasterFormat ResolveOutputFormat(const std::string& output, const std::string& formatName,
                                 std::string_view formatSpelled = "--format");

// Refuses (Error) an output that could not be the result the user means: a name that is a folder
// or ends in one, a device, FIFO or other file that is not a regular file, or a data file whose
// name would be hidden (".tif" made of a folder's name).
void CheckOutputName(const std::string& output, RasterFormat format);

// Refuses (Error) an input that is not a regular file: a FIFO or a device would block or never
// end, for the raster's data file, its header and, for a GDAL mosaic (VRT), each of its sources.
void CheckInputFile(const std::filesystem::path& input);

// The model options of the request as a run computes them: the settings file (or the table's
// defaults), then the options the door was given. Warnings go to request.notice. The order is
// left Classic unless the request asks for another. Throws Error for a broken settings file and a
// connectivity outside 0..100.
ModelChoice LoadRunChoice(const FileRunRequest& request);

// How a door spells the options in its messages: "--tile-size" or "tile_size".
enum class OptionSpelling { CommandLine, Keyword };

// Whether a run on rows x cols runs tile by tile: given a tile size or a memory budget, or beyond the
// classic order's 32767 rows or columns. Throws OptionError when the options ask for tiles in the
// classic order, Error when the DEM (named `dem` in the message) is too large for the classic order
// asked for.
bool RunsTileByTile(std::int64_t rows, std::int64_t cols, const OptionValues& options, const std::string& dem,
                    OptionSpelling spelling);

// The same for the request's DEM file, spelled as on the command line.
bool RunsTileByTile(const FileRunRequest& request);

// Every check of the request before a cell is read: the output name, the output not onto an
// input, the input files, the format. Throws Error or OptionError.
RasterFormat CheckRequest(const FileRunRequest& request);

// The inputs of a run tile by tile: GIS rasters read a window at a time, the program's own formats
// read whole into `state` (which must outlive the result). Also checks that the DEM is projected.
std::unique_ptr<InputRasters> OpenTiledInputs(const FileRunRequest& request, ProjectState& state);

// The inputs of a run tile by tile with the DEM's depressions filled when `choice` asks for it (the
// fill is collective, like the run), else `read` itself.
std::unique_ptr<InputRasters> FilledIfAsked(std::unique_ptr<InputRasters> read, const ModelChoice& choice,
                                            const tiled::TiledOptions& options, tiled::Exchange& exchange,
                                            StatusSink& status);

// Where a run tile by tile writes `file`: a GeoTIFF a window at a time as the tiles finish, Idrisi
// data in place as they finish (by every process of a run that reaches the file), Surfer whole when
// the output is committed.
std::unique_ptr<OutputRaster> OpenRasterOutput(RasterFormat format, const std::string& file, InputRasters& in);

// `fill`: the DEM with its depressions filled, written in any format; tile by tile when given a tile
// size or a memory budget (options "tile-size", "memory"), or for a GIS DEM beyond 32767 a side.
struct FileFillRequest {
  std::string dem;
  std::string output;
  std::string formatName;
  OptionValues options;
};

// The checks of a fill before a cell is read, as for a run. Throws Error or OptionError.
RasterFormat CheckFillRequest(const FileFillRequest& request);

// The DEM of a fill tile by tile: a GIS raster read a window at a time, the program's own formats
// read whole into `state` (which must outlive the result).
std::unique_ptr<InputRasters> OpenFillInput(const FileFillRequest& request, ProjectState& state);

// The whole fill, with progress and cancel through `status`; `report` tells how a fill tile by tile
// went (its tiles stay 0 for a fill of the whole grid).
void ExecuteFill(const FileFillRequest& request, StatusSink& status, tiled::FillReport* report = nullptr);

// What a run did, for the door to tell.
struct RunReport {
  bool tiled = false;
  tiled::TiledReport tiles;
};

// The whole run: checks, options, inputs, the engine, the output, with progress and cancel through
// `status`. Returns NoOutlet (nothing written) when pit correction finds a pit without outlet.
// Throws Error, Rejection, OptionError, Cancelled or std::bad_alloc.
RunOutcome ExecuteRun(const FileRunRequest& request, StatusSink& status, RunReport* report = nullptr);

}  // namespace hilvan
