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
#include "terrain/synthetic_terrain.h"

namespace hilvan::cli {

// A command line that cannot be carried out as written (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options given on the command line that replace those of the settings file for one run: each
// sets its group of flags to that one choice.
struct Overrides {
  std::optional<RoutingMethod> routing;
  std::optional<std::int32_t> connectivity;
  std::optional<bool> pit;
  std::optional<LsEquation> equation;
  std::optional<McCoolRatio> ratio;
  std::optional<NearingExponent> nearingExponent;

  void ApplyTo(ModelOptions& o) const;
};

struct ConvertArgs {
  ConversionType type = ConversionType::Idrisi16ToIdrisi32;
  std::string input;
  std::string output;
};

struct RunArgs {
  RunCommand command = RunCommand::LS;
  std::string dem;
  std::string parcels;
  std::string output;
  RasterFormat format = RasterFormat::Idrisi32;
  std::optional<std::filesystem::path> settings;
  bool quiet = false;
  Overrides overrides;
  // How equal elevations are ordered; unset: classic, or stable where only that works.
  std::optional<CellOrderKind> order;
  // Tile by tile: rows and columns of a tile (0: chosen from the memory), and the memory budget
  // in bytes (0: what the machine has). Either one asks for a run tile by tile.
  std::int32_t tileSize = 0;
  std::uint64_t memory = 0;
};

// "4G", "512M", "1500000000": bytes, with an optional K, M, G or T (powers of 1024). Throws
// UsageError naming --memory otherwise.
std::uint64_t ParseMemory(const std::string& value);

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

enum class Action { Help, Version, Convert, Run, Generate, Render };

struct Invocation {
  Action action = Action::Help;
  std::string helpTopic;  // Help: "" for the overview, else a command name
  ConvertArgs convert;
  RunArgs run;
  GenerateArgs generate;
  RenderArgs render;
};

// Throws UsageError with a one-line reason.
Invocation ParseArguments(int argc, const char* const* argv);

// The text of `hilvan-cli --help` (topic "") or of `hilvan-cli COMMAND --help`.
std::string HelpText(std::string_view topic);

}  // namespace hilvan::cli
