/*
 * Turns the words of a command line into a checked Invocation, or throws UsageError with the
 * reason, and supplies the help texts. ParseArguments takes the first word as the command and
 * passes the rest to Scan together with the options that command accepts. Scan only sorts texts
 * into a Given; the command's branch then looks them up by name and converts them, so ranges,
 * choices and conflicts are judged after the whole line has been scanned. Between these two steps
 * a request for help ends the parsing, so that it works without the required options.
 */
#include "cli/arguments.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "cli/render_command.h"
#include "raster/palettes.h"
#include "raster/render.h"

namespace hilvan::cli {

namespace {

// Scan accepts only names that have an entry here; takesValue decides whether it reads a text for
// the option or treats it as a bare switch.
struct OptionSpec {
  std::string name;  // without the leading "--"
  bool takesValue;
};

// The options of one command as given: last occurrence wins, as usual for command lines.
struct Given {
  // The transparent comparator std::less<> lets Find search with a string_view without building a
  // std::string first.
  std::map<std::string, std::string, std::less<>> values;
  // Switches of the option table in the order given ("pit" on, "no-pit" off).
  std::vector<std::pair<std::string, bool>> switches;
  // Scan stores --quiet and --help in these two flags and not in values, so Find gives nullptr for
  // both names even when they were given.
  bool quiet = false;
  bool help = false;

  // The pointer refers into the map, so it is valid only while this Given lives. A switch stored
  // in values yields a pointer to an empty text; test such a switch for nullptr, not for its
  // content.
  const std::string* Find(std::string_view name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  // Returns a reference into this Given, as Find does. Callers run it only after the help check,
  // since a missing option throws here.
  const std::string& Require(std::string_view command, std::string_view name) const {
    if (const auto* v = Find(name)) return *v;
    throw UsageError("'" + std::string(command) + "' needs --" + std::string(name));
  }
};

// Walks the arguments once, from left to right, and throws at the first one that does not fit. The
// order of the checks matters: help first, then the "--" prefix, then the name against specs, and
// only then the value.
Given Scan(std::string_view command, const std::vector<std::string_view>& args, const std::vector<OptionSpec>& specs) {
  Given given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Scanning goes on after a help request, so `ls --help --nonsense` still ends in the error
      // for an unknown option.
      given.help = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      throw UsageError("unexpected argument '" + std::string(arg) + "' for '" + std::string(command) + "'");
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inlineValue;
    // Splits at the first '=' only: "--title=a=b" gives the name "title" and the value "a=b". An
    // optional keeps "--out=" (an empty inline value) apart from "--out" (no inline value), which
    // takes the next argument.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* optionDef = nullptr;
    for (const auto& s : specs)
      if (s.name == name) optionDef = &s;
    if (!optionDef) throw UsageError("unknown option '--" + std::string(name) + "' for '" + std::string(command) + "'");
    if (!optionDef->takesValue) {
      if (inlineValue) throw UsageError("option '--" + std::string(name) + "' takes no value");
      // The table knows a switch by its positive name, so "no-pit" is looked up as "pit" and
      // recorded as ("pit", false). The name was matched against specs in full before this, so a
      // "no-" form must have its own entry there.
      const std::string_view base = name.starts_with("no-") ? name.substr(3) : name;
      if (name == "quiet") {
        given.quiet = true;
      } else if (const OptionRow* row = FindOption(base); row && row->kind == OptionKind::Switch) {
        // Every occurrence is appended, not merged: "--pit --no-pit" leaves two entries, and the
        // later one takes effect when ParseRun applies them in order.
        given.switches.emplace_back(std::string(base), !name.starts_with("no-"));
      } else {
        given.values[std::string(name)] = std::string();  // present: Find gives the empty text
      }
      continue;
    }
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else {
      if (i + 1 >= args.size()) throw UsageError("option '--" + std::string(name) + "' needs a value");
      // The next argument is taken whatever it looks like: "--out --quiet" names a file "--quiet"
      // and does not silence the run. The increment keeps the loop from scanning the value again
      // as an option.
      value = args[++i];
    }
    // Catches both "--out=" and an empty next argument. An empty text in values can therefore only
    // come from a switch, and code that reads a value need not check for it.
    if (value.empty()) throw UsageError("option '--" + std::string(name) + "' needs a value");
    given.values[std::string(name)] = std::string(value);
  }
  return given;
}

// Compares the exact text, case included, and returns at the first match. The list of allowed
// texts grows along the way, so it is complete exactly when the loop ends without a match: "Log"
// for --stretch gives "must be one of minmax, percent, log (not 'Log')".
template <typename T>
T Choice(std::string_view option, const std::string& value, std::initializer_list<std::pair<std::string_view, T>> choices) {
  std::string allowed;
  for (const auto& [text, v] : choices) {
    if (text == value) return v;
    allowed += (allowed.empty() ? "" : ", ") + std::string(text);
  }
  throw UsageError("--" + std::string(option) + " must be one of " + allowed + " (not '" + value + "')");
}

// Both bounds are inclusive. T must be given explicitly by the caller, because it sets the type
// that is parsed as well as the type of the bounds.
template <typename T>
T Integer(std::string_view option, const std::string& value, T lowest, T highest) {
  T n{};
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Three kinds of failure meet here: no number or one too large for T (ec), text left over, as in
  // "12x" where end stops at the x, and a number outside the bounds. from_chars skips no blanks
  // and takes no leading '+', and for an unsigned T it takes no '-' either, so a seed of "-1"
  // fails and does not wrap around.
  if (ec != std::errc() || end != value.data() + value.size() || n < lowest || n > highest) {
    throw UsageError("--" + std::string(option) + " must be a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest) + " (not '" + value + "')");
  }
  return n;
}

// The options of `ls` or `upslope`: the files, then every option of the table that the command reads.
std::vector<OptionSpec> RunSpecs(bool ls) {
  // These file options are handled by name in ParseRun. The rows of the table are appended after
  // them, so a new row becomes acceptable to Scan without a change here.
  std::vector<OptionSpec> specs = {{"dem", true},    {"parcels", true},   {"out", true},
                                   {"format", true}, {"settings", true}, {"quiet", false}};
  for (const OptionRow& row : OptionTable()) {
    // Leaving such a row out for `upslope` makes its option an unknown one there, so it is refused
    // and not silently ignored.
    if (row.scope == OptionScope::Ls && !ls) continue;
    if (row.kind == OptionKind::Switch) {
      // Both spellings are registered, since Scan matches the whole name before it strips "no-".
      specs.push_back({std::string(row.cli), false});
      specs.push_back({"no-" + std::string(row.cli), false});
    } else {
      specs.push_back({std::string(row.cli), true});
    }
  }
  return specs;
}

// Fills a run request from the scanned options. The name is the command as typed and serves the
// messages of Require, while the command value goes into the request.
RunArgs ParseRun(RunCommand command, std::string_view name, const Given& given) {
  RunArgs run;
  FileRunRequest& r = run.request;
  r.command = command;
  r.dem = given.Require(name, "dem");
  r.parcels = given.Require(name, "parcels");
  r.output = given.Require(name, "out");
  if (const auto* f = given.Find("format")) r.formatName = *f;
  if (const auto* s = given.Find("settings")) r.settings = *s;
  run.quiet = given.quiet;
  try {
    // This stands inside the try so that an OptionError about the output name or the format is
    // reported as a usage error.
    ResolveOutputFormat(r.output, r.formatName);
    for (const auto& [option, value] : given.values) {
      // The map also holds dem, parcels, out, format and settings, which were read above; the
      // lookup lets only options of the table reach Set. They arrive in alphabetical order, not in
      // the order typed.
      if (FindOption(option)) r.options.Set(option, value);
    }
    // Applied in the order typed, so the last of several contrary switches decides.
    for (const auto& [option, on] : given.switches) r.options.SetSwitch(option, on);
    // Read once here so that a contradiction is a usage error, before any file is touched.
    if (r.options.Order() == CellOrderKind::Classic && (r.options.TileSize() > 0 || r.options.Memory() > 0)) {
      // Size and memory count as asked for only above zero: "--order classic --tile-size 512" is
      // refused, while classic order with both at 0 passes. The UsageError goes through the
      // handler below unchanged, since that one catches OptionError.
      throw UsageError("a run tile by tile (--tile-size, --memory) uses --order stable, not classic");
    }
  } catch (const OptionError& e) {
    throw UsageError(e.what());
  }
  return run;
}

// Works on the caller's Invocation and returns that same object by reference; ParseArguments then
// copies it into its own result.
Invocation& ParseFill(std::string_view command, const std::vector<std::string_view>& args, Invocation& inv) {
  const Given given = Scan(command, args,
                           {{"dem", true}, {"out", true}, {"format", true}, {"tile-size", true}, {"memory", true},
                            {"quiet", false}});
  // Must come before the first Require, or `fill --help` would complain about a missing --dem.
  if (given.help) {
    inv.action = Action::Help;
    inv.helpTopic = std::string(command);
    return inv;
  }
  inv.action = Action::Fill;
  FileFillRequest& f = inv.fill.request;
  f.dem = given.Require(command, "dem");
  f.output = given.Require(command, "out");
  if (const auto* v = given.Find("format")) f.formatName = *v;
  inv.fill.quiet = given.quiet;
  try {
    ResolveOutputFormat(f.output, f.formatName);
    // Only options that were given are set, so the others keep the defaults of the request. Set
    // parses the text and reports a bad one as OptionError, which is translated below.
    if (const auto* v = given.Find("tile-size")) f.options.Set("tile-size", *v);
    if (const auto* v = given.Find("memory")) f.options.Set("memory", *v);
  } catch (const OptionError& e) {
    throw UsageError(e.what());
  }
  return inv;
}

}  // namespace

// Expects the program name in argv[0], so argc must be at least 1. The views made here point at
// the text of argv and are copied into strings before they are stored in the Invocation.
Invocation ParseArguments(int argc, const char* const* argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Invocation inv;
  if (args.empty()) throw UsageError("no command given");
  const std::string_view command = args.front();
  // The command stays valid after this: it is a view of the text in argv, not a reference to the
  // erased element.
  args.erase(args.begin());

  if (command == "--help" || command == "-h" || command == "help") {
    inv.action = Action::Help;
    if (!args.empty()) {
      inv.helpTopic = std::string(args.front());
      // An empty help text is how HelpText says that it does not know the topic, so a new command
      // needs a text there before `help COMMAND` accepts it. Arguments after the topic are not
      // looked at.
      if (HelpText(inv.helpTopic).empty()) throw UsageError("no command '" + inv.helpTopic + "'");
    }
    return inv;
  }
  if (command == "--version") {
    inv.action = Action::Version;
    return inv;
  }

  // Gives true when the caller should return inv at once. Each caller runs it right after Scan,
  // before any Require can throw for a missing option.
  const auto helpFor = [&](const Given& given) {
    if (!given.help) return false;
    inv.action = Action::Help;
    inv.helpTopic = std::string(command);
    return true;
  };

  if (command == "convert") {
    const Given given = Scan(command, args, {{"type", true}, {"in", true}, {"out", true}});
    if (helpFor(given)) return inv;
    inv.action = Action::Convert;
    // The type is read before the file names, so with several options missing the message names
    // --type first.
    inv.convert.type = Choice<ConversionType>("type", given.Require(command, "type"),
                                              {{"idrisi16-to-idrisi32", ConversionType::Idrisi16ToIdrisi32},
                                               {"idrisi32-to-idrisi16", ConversionType::Idrisi32ToIdrisi16},
                                               {"idrisi-to-surfer", ConversionType::IdrisiToSurfer},
                                               {"surfer-to-idrisi32", ConversionType::SurferToIdrisi32},
                                               {"idrisi-binary-to-ascii", ConversionType::IdrisiBinaryToAscii}});
    inv.convert.input = given.Require(command, "in");
    inv.convert.output = given.Require(command, "out");
    return inv;
  }
  if (command == "ls" || command == "upslope") {
    const bool ls = command == "ls";
    // The flag shapes the accepted options here; after that both commands share ParseRun and
    // differ only in the command value they pass.
    const Given given = Scan(command, args, RunSpecs(ls));
    if (helpFor(given)) return inv;
    inv.action = Action::Run;
    inv.run = ParseRun(ls ? RunCommand::LS : RunCommand::UpslopeArea, command, given);
    return inv;
  }
  if (command == "generate") {
    const Given given = Scan(command, args,
                             {{"rows", true}, {"cols", true}, {"dem", true}, {"parcels", true}, {"seed", true},
                              {"resolution", true}, {"quiet", false}});
    if (helpFor(given)) return inv;
    inv.action = Action::Generate;
    GenerateArgs& g = inv.generate;
    g.dem = given.Require(command, "dem");
    g.parcels = given.Require(command, "parcels");
    g.quiet = given.quiet;
    bool anyIdrisi = false;
    // Each pair holds pointers to the name and the format of one file, so the assignment at the
    // end of the body writes into g itself. The two files may have different formats.
    for (auto [name, format] : {std::pair{&g.dem, &g.demFormat}, std::pair{&g.parcels, &g.parcelFormat}}) {
      const auto ext = std::filesystem::path(*name).extension();
      const auto byExtension = FormatOfExtension(*name);
      // An unknown extension gives no format, and an empty optional differs from both values, so
      // it is refused here as well. After this check byExtension holds a value whenever there is
      // an extension, which the dereference below relies on.
      if (!ext.empty() && byExtension != RasterFormat::Idrisi32 && byExtension != RasterFormat::GeoTiff) {
        throw UsageError("generate writes Idrisi32 or GeoTIFF files: end '" + *name +
                         "' in .rst or .tif, or leave the extension out for Idrisi32");
      }
      *format = ext.empty() ? RasterFormat::Idrisi32 : *byExtension;
      anyIdrisi = anyIdrisi || *format == RasterFormat::Idrisi32;
    }
    // GeoTIFF files are written a strip at a time, in the memory of a strip; GDAL holds a side in an int.
    const std::int32_t longest = anyIdrisi ? 32767 : INT32_MAX;
    // The sizes are read after the formats because the limit depends on them. Both files share one
    // grid, so a single Idrisi32 file limits both: --rows 40000 passes with two .tif names but
    // fails when the parcel map ends in .rst.
    g.size.rows = Integer<std::int32_t>("rows", given.Require(command, "rows"), 1, longest);
    g.size.cols = Integer<std::int32_t>("cols", given.Require(command, "cols"), 1, longest);
    if (const auto* v = given.Find("seed")) g.size.seed = Integer<std::uint32_t>("seed", *v, 0, UINT32_MAX);
    if (const auto* v = given.Find("resolution")) {
      double d = 0;
      const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
      // from_chars also accepts "nan" and "inf". NaN compares false with both bounds, so only
      // isfinite stops it. The decimal sign is a point whatever the locale: "12,5" stops at the
      // comma and is refused as text left over.
      if (ec != std::errc() || end != v->data() + v->size() || !std::isfinite(d) || d < 1.0 || d > 1e6) {
        throw UsageError("--resolution must be a cell size from 1 to 1000000 (not '" + *v + "')");
      }
      g.size.resolution = d;
    }
    return inv;
  }
  if (command == "render") {
    const Given given =
        Scan(command, args,
             {{"in", true}, {"out", true}, {"palette", true}, {"width", true}, {"stretch", true}, {"range", true},
              {"quiet", false}, {"figure", false}, {"title", true}, {"quantity", true}, {"legend", true},
              {"figure-width", true}, {"dpi", true}, {"hillshade", false}});
    if (helpFor(given)) return inv;
    inv.action = Action::Render;
    RenderArgs& r = inv.render;
    r.input = given.Require(command, "in");
    r.output = given.Require(command, "out");
    if (const auto* v = given.Find("palette")) {
      // The palette may be given by name or by number; an empty result covers an unknown name and
      // a number out of range alike.
      const auto number = PaletteNumberOf(*v);
      if (!number) {
        throw UsageError("--palette must be one of " + PaletteNameList() + " or 1 to " +
                         std::to_string(kPaletteCount) + " (not '" + *v + "')");
      }
      r.palette = *number;
      // Records that the user chose, since the number alone cannot tell an explicit palette 5 from
      // the default. stretchGiven does the same for the stretch.
      r.paletteGiven = true;
    }
    if (const auto* v = given.Find("width")) r.width = Integer<std::int32_t>("width", *v, 1, kLongestSide);
    if (const auto* v = given.Find("stretch")) {
      r.stretch = Choice<Stretch>("stretch", *v,
                                  {{"minmax", Stretch::MinMax}, {"percent", Stretch::Percent}, {"log", Stretch::Log}});
      r.stretchGiven = true;
    }
    if (const auto* v = given.Find("range")) r.range = ColourRangeOf(*v);
    // Has to follow the reading of both options. The stretch defaults to minmax, so --range alone
    // passes, and so does --range together with log.
    if (r.range && r.stretch == Stretch::Percent) {
      throw UsageError("--range and --stretch percent both set the colour range: give one of them");
    }
    r.quiet = given.quiet;
    r.figure = given.Find("figure") != nullptr;
    // An .svg or .pdf name makes the output a figure without --figure. A .png name does not,
    // because it can be either a plain picture or a figure, and there the switch decides.
    if (const auto f = FigureFormatOf(r.output); f && *f != FigureFormat::Png) r.figure = true;
    if (const auto* v = given.Find("title")) r.title = *v;
    if (const auto* v = given.Find("quantity")) {
      r.quantity = Choice<Quantity>("quantity", *v,
                                    {{"ls", Quantity::LsFactor}, {"area", Quantity::UpslopeArea},
                                     {"elevation", Quantity::Elevation}, {"other", Quantity::Other}});
    }
    if (const auto* v = given.Find("legend")) r.legend = *v;
    if (const auto* v = given.Find("figure-width")) {
      // Whole millimetres only: "160.5" is refused because the integer parser stops at the point.
      r.widthMm = static_cast<double>(Integer<std::int32_t>("figure-width", *v, 20, 2000));
    }
    if (const auto* v = given.Find("dpi")) r.dpi = Integer<std::int32_t>("dpi", *v, 10, 2400);
    r.hillshade = given.Find("hillshade") != nullptr;
    // Needs the final value of r.figure, so it follows the lines that set it. A name without
    // extension is let through.
    if (r.figure && std::filesystem::path(r.output).has_extension() && !FigureFormatOf(r.output)) {
      throw UsageError("a figure is written as .png, .svg or .pdf (not '" + r.output + "')");
    }
    if (!r.figure) {
      // Asks what was given, not what r holds, because r has defaults for some of these (150 for
      // dpi) that would look the same. A bare --hillshade counts too, as Find returns a pointer to
      // its empty text.
      for (const char* option : {"title", "quantity", "legend", "figure-width", "dpi", "hillshade"}) {
        if (given.Find(option)) {
          throw UsageError("--" + std::string(option) +
                           " belongs to a figure: add --figure, or write an .svg or .pdf file");
        }
      }
    }
    return inv;
  }
  if (command == "fill") return ParseFill(command, args, inv);
  throw UsageError("unknown command '" + std::string(command) + "'");
}

// Unknown topics give an empty string and no exception; ParseArguments depends on that to
// recognise them.
std::string HelpText(std::string_view topic) {
  if (topic.empty()) {
    return R"(Usage: hilvan-cli COMMAND [OPTIONS]

Computes the upslope contributing area and the LS factor of the two-dimensional USLE
from a DEM and a parcel map, and converts rasters between the Idrisi16, Idrisi32 and
Surfer ASCII formats. The run commands also read GeoTIFF and every other single-band
raster that GDAL opens, and write GeoTIFF.

Commands:
  ls        compute the LS factor and write it as a raster
  upslope   compute the upslope contributing area and write it as a raster
  convert   convert a raster to another format
  generate  write a made-up DEM and parcel map of any size, for trying things out
  render    draw a raster as a PNG picture, or a figure as PNG, SVG or PDF
  fill      fill the depressions of a DEM, so that water runs off every cell
  help      show this text, or `help COMMAND` for the options of a command

Run `hilvan-cli COMMAND --help` for the options of a command.

The model options (routing method, parcel connectivity, pit correction, LS equation)
come from the settings file HILVAN.ini in $XDG_CONFIG_HOME (else ~/.config), which the
desktop program's Options dialog writes; the options of `ls` and `upslope` replace them
for one run without changing the file.

Exit status: 0 on success, 1 when the work failed (the reason is printed on standard
error), 2 when the command line is wrong.
)";
  }
  // Shared by the texts of ls and upslope, so a change here shows in both. It ends with the
  // heading of the model options, and the option list must follow it directly.
  const std::string runCommon = R"(
Input and output:
  --dem FILE        the DEM: an Idrisi raster of real values, .img + .doc
                    (Idrisi16) or .rst + .rdc (Idrisi32); a Surfer ASCII grid
                    (first line "DSAA") whatever its name; or any other
                    single-band raster GDAL reads (GeoTIFF, an Imagine .img
                    without an Idrisi header, ...) with square cells, unrotated.
  --parcels FILE    the parcel map: an Idrisi raster of integer or byte values, or
                    any single-band raster GDAL reads whose values are whole
                    numbers, the same number of rows and columns as the DEM;
                    cells of parcel 0 lie outside every parcel. Numbers beyond
                    -32768..32767 are renumbered 1, 2, ... in ascending order.
  --out FILE        the raster to write. Existing files are replaced.
  --format F        idrisi16 (.img data + .DOC header), idrisi32 (.rst + .rdc),
                    surfer (Surfer ASCII grid) or geotiff (float32, tiled and
                    compressed, with the coordinate system of the DEM, else of
                    the parcel map, and its nodata value). Without it the format
                    follows the extension of --out: .img, .rst, .grd or .tif/.tiff,
                    in any case. A format that contradicts one of these
                    extensions is refused.

Nodata: a DEM cell that holds the DEM's nodata value (or NaN) lies outside the
study area. It counts as parcel 0: it may receive flow but passes none on and gets
no LS. Its elevation is taken as that of its lowest neighbour with data, so the
terrain continues flat beyond the data. The result holds nodata there: the nodata
value in GeoTIFF and Idrisi files (named in the Idrisi header's flag value), the
blank value 1.70141E+38 in Surfer grids. Nodata cells of a parcel map are parcel 0.

Model options (each replaces the settings file's value for this run only):
)";
  // The option list is joined in when the function runs; the raw texts before and after it supply
  // the surrounding line breaks.
  const std::string runTail = R"(
Large DEMs (see "Large DEMs" in the README):
)" + OptionHelpText(OptionScope::Run, false) + R"(
  --settings FILE   read the model options from FILE instead of the settings file
  --quiet           print no progress

Progress goes to standard error: a bar on a terminal, otherwise one line per status
text ("Data...", "Please wait...", progress percentages, "Writing output", "Done").
)";
  if (topic == "ls") {
    return "Usage: hilvan-cli ls --dem FILE --parcels FILE --out FILE [OPTIONS]\n\n"
           "Reads the DEM and the parcel map, computes slope and aspect, the upslope contributing\n"
           "area and the LS factor of every cell of a parcel, and writes the LS raster.\n" +
           runCommon + OptionHelpText(OptionScope::Ls, true) + runTail;
  }
  if (topic == "upslope") {
    // Differs from the text of ls in the scope asked for, Model in place of Ls, between the same
    // common beginning and end.
    return "Usage: hilvan-cli upslope --dem FILE --parcels FILE --out FILE [OPTIONS]\n\n"
           "Reads the DEM and the parcel map, computes slope and aspect and the upslope\n"
           "contributing area (square map units) of every cell, and writes it as a raster.\n" +
           runCommon + OptionHelpText(OptionScope::Model, false) + runTail;
  }
  if (topic == "convert") {
    return R"(Usage: hilvan-cli convert --type TYPE --in FILE --out FILE

Reads one raster and writes it in another format, without any computation.

  --type TYPE   one of:
                  idrisi16-to-idrisi32    write an Idrisi32 pair (.rst + .rdc)
                  idrisi32-to-idrisi16    write an Idrisi16 pair (.img + .DOC)
                  idrisi-to-surfer        write a Surfer ASCII grid (.grd)
                  surfer-to-idrisi32      read a Surfer ASCII grid, write Idrisi32
                  idrisi-binary-to-ascii  write an Idrisi32 pair with text data
                Every type but surfer-to-idrisi32 reads any real Idrisi raster: a
                name ending in exactly ".img" as Idrisi16, any other as Idrisi32.
  --in FILE     the raster to read
  --out FILE    the raster to write; a name without extension gets the format's
                own (.img, .rst or .GRD). Existing files are replaced.
)";
  }
  if (topic == "generate") {
    return R"(Usage: hilvan-cli generate --rows R --cols C --dem FILE --parcels FILE [OPTIONS]

Writes a made-up but plausible DEM (real values) and parcel map (integer values)
of R rows and C columns: rolling fields falling gently to the south-east with
some flats and hollows, cut into irregular fields with roads of parcel 0. The same
options always give the same files. Idrisi32 files (.rst, or no extension) take
at most 32767 rows and columns; GeoTIFF files (.tif) any size, written tiled and
compressed a strip at a time, so a grid of billions of cells needs little memory.

  --rows R          number of rows, 1 to 32767 (to 2147483647 for GeoTIFF)
  --cols C          number of columns, 1 to 32767 (to 2147483647 for GeoTIFF)
  --dem FILE        the DEM to write (.rst or no extension, or .tif)
  --parcels FILE    the parcel map to write (.rst or no extension, or .tif)
  --seed N          another landscape: any whole number from 0 to 4294967295
                    (default 1)
  --resolution D    cell size in metres, at least 1 (default 10)
  --quiet           no progress on standard error (GeoTIFF files)
)";
  }
  if (topic == "fill") {
    return R"(Usage: hilvan-cli fill --dem FILE --out FILE [OPTIONS]

Fills the depressions of a DEM: every cell is raised to the lowest level from
which water can leave the grid over its edge or into a cell without data, and
just above the cell it drains to, so that no hollow and no flat is left where
water would stand. Cells that already drain keep their elevation to the bit.
Flats get a slope of one float step per cell (about 0.00001 m at 100 m). A run
of `ls --pit` or `upslope --pit` on the filled DEM finds an outlet for every pit.

  --dem FILE        the DEM, in any format the run commands read; cells without
                    data (its nodata value, or NaN) stay without data
  --out FILE        the filled DEM. Existing files are replaced.
  --format F        idrisi16, idrisi32, surfer or geotiff; without it the format
                    follows the extension of --out (.img, .rst, .grd, .tif)
  --tile-size N     fill tile by tile, N rows and columns a tile; the same
                    result to the bit for every N
  --memory SIZE     the memory the fill may take, e.g. 6G; asks for a fill tile
                    by tile with the largest tiles (up to 4096) that fit
  --quiet           print no progress

GeoTIFF DEMs beyond 32767 rows or columns are filled tile by tile by themselves.
)";
  }
  if (topic == "render") return RenderHelpText();
  if (topic == "help") return HelpText("");
  return {};
}

}  // namespace hilvan::cli
