#pragma once
// The command line of hilvan-cli: what was asked for, checked, with no computation of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "raster/conversion.h"
#include "raster/render.h"
#include "raster/formats.h"
#include "terrain/model_options.h"
#include "terrain/run.h"
#include "terrain/run_request.h"
#include "terrain/synthetic_terrain.h"

namespace hilvan::cli {

// A command line that cannot be carried out as written (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConvertArgs {
  ConversionType type = ConversionType::Idrisi16ToIdrisi32;
  std::string input;
  std::string output;
};

// `ls` and `upslope`: the run request, with the model and run options of the option table.
struct RunArgs {
  FileRunRequest request;
  bool quiet = false;
};

struct GenerateArgs {
  SyntheticTerrainSize size;
  std::string dem;
  std::string parcels;
  RasterFormat demFormat = RasterFormat::Idrisi32;  // Idrisi32 or GeoTiff, by the extension
  RasterFormat parcelFormat = RasterFormat::Idrisi32;
  bool quiet = false;
};

// `render`: a picture of a raster.
struct RenderArgs {
  std::string input;
  std::string output;
  int palette = 5;  // "Idrisi 256"
  bool paletteGiven = false;
  std::optional<std::int32_t> width;
  Stretch stretch = Stretch::MinMax;
  bool stretchGiven = false;
  std::optional<ColourRange> range;
  bool quiet = false;
  // A figure (always for .svg and .pdf, for .png with --figure): title, legend with unit, scale
  // bar, north arrow, coordinate system.
  bool figure = false;
  std::optional<std::string> title;
  std::optional<Quantity> quantity;
  std::string legend;
  double widthMm = 160.0;
  int dpi = 150;
  bool hillshade = false;
};

// `fill`: the DEM with its depressions filled.
// `fill`: the DEM with its depressions filled.
struct FillArgs {
  FileFillRequest request;
  bool quiet = false;
};

enum class Action { Help, Version, Convert, Run, Generate, Render, Fill };

struct Invocation {
  Action action = Action::Help;
  std::string helpTopic;  // Help: "" for the overview, else a command name
  ConvertArgs convert;
  RunArgs run;
  GenerateArgs generate;
  RenderArgs render;
  FillArgs fill;
};

// Throws UsageError with a one-line reason.
Invocation ParseArguments(int argc, const char* const* argv);

// The text of `hilvan-cli --help` (topic "") or of `hilvan-cli COMMAND --help`.
std::string HelpText(std::string_view topic);

}  // namespace hilvan::cli
