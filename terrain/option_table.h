#pragma once
// The options of a run, once for every door: the command line and its --help, hilvan-mpi, the
// options dialog, the Python keywords and docstrings, and the QGIS parameters are all made from
// this table, so that a name, a default or a limit cannot differ between them.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "terrain/model_options.h"

namespace hilvan {

// A value a door was given that the table does not allow. Its text is the one every door shows,
// with the option spelled as that door spells it ("--routing", "routing", "ROUTING").
class OptionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class OptionKind : std::uint8_t {
  Choice,   // one of a list of names
  Integer,  // a whole number within [minimum, maximum]
  Switch,   // on or off
  Size,     // bytes: "4G", "512M", "1500000000"
};

// Which runs read an option.
enum class OptionScope : std::uint8_t {
  Model,  // a model option of both commands, kept in the settings file
  Ls,     // a model option of the LS command only
  Run,    // how a run is carried out (cell order, tiles, memory); never in the settings file
};

struct OptionValueRow {
  std::string_view name;   // as typed: "steepest"
  std::string_view label;  // as the options dialog and the main window show it: "Steepest Descent"
};

struct OptionRow {
  std::string_view cli;       // command-line name without "--": "nearing-exponent"
  std::string_view keyword;   // Python keyword: "nearing_exponent"
  std::string_view qgis;      // QGIS Processing parameter: "NEARING_EXPONENT"
  std::string_view label;     // dialog and QGIS caption: "Nearing slope-length exponent"
  std::string_view settings;  // settings keys it sets: "NESEWS78 NESEMC89"; empty for run options
  OptionKind kind = OptionKind::Choice;
  OptionScope scope = OptionScope::Model;
  std::vector<OptionValueRow> values;  // Choice: the names in the order of the model's enum
  std::string_view defaultValue;       // as typed; for Switch "off" or "on"; empty: none (Size, order)
  std::int64_t minimum = 0, maximum = 0;  // Integer
  std::string_view help;               // one paragraph, no line breaks: doors wrap it themselves
  // With a Choice, the option only matters when another option has this value ("equation=mccool").
  std::string_view appliesWhen;
};

// Every option, in the order the doors list them.
std::span<const OptionRow> OptionTable();

// The row of an option by its command-line name, Python keyword or QGIS parameter; nullptr when
// none has that name.
const OptionRow* FindOption(std::string_view name);
const OptionRow& Option(std::string_view cliName);  // a row that exists (a programming error otherwise)

// The index among row.values of the value named `text`; throws OptionError
// "<spelled> must be one of a, b, c (not 'x')".
std::size_t ChoiceIndex(const OptionRow& row, std::string_view text, std::string_view spelled);

// An Integer option's value from its text (the settings file's integer forms); throws OptionError
// "<spelled> must be a whole number from 0 to 100 (not 'x')".
std::int64_t IntegerValue(const OptionRow& row, std::string_view text, std::string_view spelled);
// The same for a number already parsed.
std::int64_t CheckInteger(const OptionRow& row, std::int64_t value, std::string_view spelled);

// "4G", "512M", "1500000000": bytes, with an optional K, M, G or T (powers of 1024); throws
// OptionError naming `spelled` otherwise.
std::uint64_t SizeValue(std::string_view text, std::string_view spelled);

// The allowed values as a door lists them: "steepest, flux, multiple".
std::string ChoiceList(const OptionRow& row);

// Options a door was given, by their command-line names, values as typed ("multiple", "50", "on"),
// checked against the table as they are set. Later settings of one option replace earlier ones.
class OptionValues {
 public:
  // Throws OptionError (naming the option as `spelled`, default "--NAME") for a value the table
  // does not allow; an unknown name is a programming error of the door.
  void Set(std::string_view cliName, std::string_view value, std::string_view spelled = {});
  void SetSwitch(std::string_view cliName, bool on) { Set(cliName, on ? "on" : "off"); }
  const std::string* Find(std::string_view cliName) const;
  bool Has(std::string_view cliName) const { return Find(cliName) != nullptr; }

  // Replaces the model flags of every model option given (the settings file's keys of its group).
  void ApplyTo(ModelOptions& flags) const;

  // Run options.
  std::optional<CellOrderKind> Order() const;
  std::int32_t TileSize() const;  // 0: not given
  std::uint64_t Memory() const;   // 0: not given
  bool AllowSlow() const;         // off when not given

 private:
  std::vector<std::pair<std::string, std::string>> given_;
};

// The flags of a run with no settings file: every model option at the table's default.
ModelOptions DefaultModelOptions();

// The flags the options dialog writes for a fresh settings file: the table's defaults.
OptionsToSave DefaultOptionsToSave();

// The model options as a run on `flags` computes them, one value name per option row of the
// Model and Ls scopes (Ls rows only `withLs`): "routing=flux connectivity=0 ...".
std::vector<std::pair<std::string, std::string>> ResolvedValues(const ModelOptions& flags, bool withLs);

// The help of the command line's model and run options for `ls` (withLs) or `upslope`, wrapped to
// 80 columns in the layout of `hilvan-cli COMMAND --help`.
std::string OptionHelpText(OptionScope scope, bool withLs);

}  // namespace hilvan
