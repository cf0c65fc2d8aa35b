/*
 * Holds the table of run options and the code that reads it to check values, turn them into model
 * flags and print help. A value enters through OptionValues::Set, which checks it against its row
 * and keeps the text; ApplyTo and the run-option getters parse that text again when it is needed.
 * DefaultModelOptions takes the same path with the table's own defaults, and OptionsToSave starts
 * from its result. ResolvedValues goes the other way, from flags back to value names. The link
 * between names and flags is the position of a value in its row, so the order of the values
 * matters as much as their spelling.
 */
#include "terrain/option_table.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace hilvan {

namespace {

using enum OptionKind;

// Rows name only the fields they use; the rest keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const std::vector<OptionRow>& Rows() {
  // Built on the first call and kept until the program ends, so pointers and references to rows
  // stay valid. The order of the rows is the order of the help text. The order of a row's values
  // is part of its meaning: ApplyTo compares their indices and ResolvedValues indexes them by enum
  // value, so a value moved here selects another flag. A new model option also needs a line in
  // both of those functions.
  static const std::vector<OptionRow> rows = {
      {.cli = "routing",
       .keyword = "routing",
       .qgis = "ROUTING",
       .label = "Routing algorithm",
       .settings = "SD FD MF",
       .kind = Choice,
       .scope = OptionScope::Model,
       .values = {{"steepest", "Steepest Descent"}, {"flux", "Flux Decomposition"}, {"multiple", "Multiple Flow"}},
       .defaultValue = "flux",
       .help = "How the upslope area of a cell flows on: steepest (Steepest Descent: all of it to the lowest "
               "neighbour), flux (Flux Decomposition: split between the two neighbours the aspect points between) "
               "or multiple (Multiple Flow: to every lower neighbour by its slope)."},
      {.cli = "connectivity",
       .keyword = "connectivity",
       .qgis = "CONNECTIVITY",
       .label = "Parcel connectivity",
       .settings = "TFCA",
       .kind = Integer,
       .scope = OptionScope::Model,
       .defaultValue = "0",
       .minimum = 0,
       .maximum = 100,
       .help = "Parcel connectivity: the percentage of the upslope area that flows on across a parcel border, "
               "0 to 100."},
      {.cli = "pit",
       .keyword = "pit_correction",
       .qgis = "PIT_CORRECTION",
       .label = "use pit corrections",
       .settings = "PIT",
       .kind = Switch,
       .scope = OptionScope::Model,
       .defaultValue = "off",
       .help = "Route the inflow of a pit (a cell or flat with no lower neighbour) to its outlet; a pit without "
               "outlet stops the run."},
      {.cli = "fill",
       .keyword = "fill",
       .qgis = "FILL",
       .label = "fill depressions first",
       .settings = "FILL",
       .kind = Switch,
       .scope = OptionScope::Model,
       .defaultValue = "off",
       .help = "Fill the DEM's depressions before routing: every cell raised just above the lowest way out of the "
               "grid, so that pit correction finds an outlet for every pit."},
      {.cli = "equation",
       .keyword = "equation",
       .qgis = "EQUATION",
       .label = "LS algorithm",
       .settings = "WS78 MC89 GO91 NE97",
       .kind = Choice,
       .scope = OptionScope::Ls,
       .values = {{"wischmeier-smith", "Wischmeier & Smith (1978)"},
                  {"mccool", "McCool (1987,1989)"},
                  {"govers", "Govers (1991)"},
                  {"nearing", "Nearing (1997)"}},
       .defaultValue = "wischmeier-smith",
       .help = "The LS equation: wischmeier-smith (Wischmeier & Smith 1978), mccool (McCool 1987, 1989), govers "
               "(Govers 1991) or nearing (Nearing 1997)."},
      {.cli = "ratio",
       .keyword = "ratio",
       .qgis = "RATIO",
       .label = "McCool Rill/Interrill Ratio",
       .settings = "BETA1 BETA2 BETA3",
       .kind = Choice,
       .scope = OptionScope::Ls,
       .values = {{"low", "Low (rill <interrill erosion), C < 0.15"},
                  {"moderate", "Moderate (rill = interrill)"},
                  {"high", "High (rill > interrill), C > 0.7"}},
       .defaultValue = "moderate",
       .help = "With mccool: the rill/interrill ratio, low (C < 0.15), moderate (rill = interrill) or high "
               "(C > 0.7).",
       .appliesWhen = "equation=mccool"},
      {.cli = "nearing-exponent",
       .keyword = "nearing_exponent",
       .qgis = "NEARING_EXPONENT",
       .label = "Nearing Slope length exponent",
       .settings = "NESEWS78 NESEMC89",
       .kind = Choice,
       .scope = OptionScope::Ls,
       .values = {{"wischmeier-smith", "Wischmeier & Smith (1978)"},
                  {"mccool", "McCool (1987,1989) (rill=interrill)"}},
       .defaultValue = "mccool",
       .help = "With nearing: the slope-length exponent, wischmeier-smith (by the Wischmeier & Smith classes) or "
               "mccool (rill = interrill).",
       .appliesWhen = "equation=nearing"},
      {.cli = "order",
       .keyword = "order",
       .qgis = "ORDER",
       .label = "Order of equal elevations",
       .kind = Choice,
       .scope = OptionScope::Run,
       .values = {{"classic", "classic"}, {"stable", "stable"}},
       .help = "How cells of equal elevation are ordered: classic (the arrangement published results were made "
               "with; the default where it works) or stable (by row, then column). Results differ only where "
               "equal elevations meet. Grids beyond 32767 rows or columns, and runs tile by tile, use stable."},
      {.cli = "tile-size",
       .keyword = "tile_size",
       .qgis = "TILE_SIZE",
       .label = "Tile size",
       .kind = Integer,
       .scope = OptionScope::Run,
       .minimum = 1,
       .maximum = 32767,
       .help = "Run tile by tile, N rows and columns a tile (default: 1024, or smaller, down to 256, so that the "
               "tiles a sweep crosses at once fit the memory), on every core the run was given; the same results "
               "to the bit for every N."},
      {.cli = "memory",
       .keyword = "memory",
       .qgis = "MEMORY",
       .label = "Memory budget",
       .kind = Size,
       .scope = OptionScope::Run,
       .help = "The memory the run may take, e.g. 6G (default: what the machine has available); asks for a run "
               "tile by tile."},
      {.cli = "allow-slow",
       .keyword = "allow_slow",
       .qgis = "ALLOW_SLOW",
       .label = "Run even when far too slow for the memory",
       .kind = Switch,
       .scope = OptionScope::Run,
       .defaultValue = "off",
       .help = "Run tile by tile even when the memory leaves so little room that tiles would be set aside and "
               "swept again over and over, many times slower than with the budget the refusal names."},
  };
  return rows;
}
#pragma GCC diagnostic pop

// The name an error message uses: the caller's own spelling, or the command-line form when it
// passes none, so the row for "pit" gives "--pit".
std::string Spelled(const OptionRow& row, std::string_view spelled) {
  return spelled.empty() ? "--" + std::string(row.cli) : std::string(spelled);
}

// A value as a message shows it: short and printable.
std::string Shown(std::string_view text) { return VisibleValue(text); }

// Anything but "on" counts as off; this suffices because Set lets only "on" and "off" into the
// stored values.
bool SwitchOn(std::string_view text) { return text == "on"; }

}  // namespace

// The span views the static table, so a caller may keep it.
std::span<const OptionRow> OptionTable() { return Rows(); }

// Accepts any of the three spellings, with case significant: "pit", "pit_correction" and
// "PIT_CORRECTION" all give the same row. A name that may be unknown belongs here, since the
// result can be tested for nullptr.
const OptionRow* FindOption(std::string_view name) {
  for (const OptionRow& row : Rows())
    if (row.cli == name || row.keyword == name || row.qgis == name) return &row;
  return nullptr;
}

// Matches the command-line name only, so "nearing_exponent" ends the program although FindOption
// would accept it. Text from a user has to be resolved with FindOption first and passed on as
// row.cli.
const OptionRow& Option(std::string_view cliName) {
  for (const OptionRow& row : Rows())
    if (row.cli == cliName) return row;
  std::abort();  // a door asked for an option the table lacks
}

std::string ChoiceList(const OptionRow& row) {
  std::string list;
  for (const auto& v : row.values) list += (list.empty() ? "" : ", ") + std::string(v.name);
  return list;
}

// The match is exact, with no abbreviations and no folding of case: for routing, "multiple" gives
// 2 while "Multiple" throws.
std::size_t ChoiceIndex(const OptionRow& row, std::string_view text, std::string_view spelled) {
  for (std::size_t i = 0; i < row.values.size(); ++i)
    if (row.values[i].name == text) return i;
  throw OptionError(Spelled(row, spelled) + " must be one of " + ChoiceList(row) + " (not '" + Shown(text) + "')");
}

// Takes 64 bits so that a number too large for the option is compared and reported as it was given
// rather than cut down first. Both limits are allowed values. A row that sets neither limit has 0
// for both and would accept only 0.
std::int64_t CheckInteger(const OptionRow& row, std::int64_t value, std::string_view spelled) {
  if (value < row.minimum || value > row.maximum) {
    throw OptionError(Spelled(row, spelled) + " must be a whole number from " + std::to_string(row.minimum) + " to " +
                      std::to_string(row.maximum) + " (not '" + std::to_string(value) + "')");
  }
  return value;
}

std::int64_t IntegerValue(const OptionRow& row, std::string_view text, std::string_view spelled) {
  // The integers the settings file takes, so that a value means the same typed or stored.
  const std::optional<std::int32_t> n = ParseSettingsInteger(text);
  // Text that does not parse and a number outside the limits give the same message. The test for a
  // missing value comes first because the other two read it.
  if (!n || *n < row.minimum || *n > row.maximum) {
    throw OptionError(Spelled(row, spelled) + " must be a whole number from " + std::to_string(row.minimum) + " to " +
                      std::to_string(row.maximum) + " (not '" + Shown(text) + "')");
  }
  return *n;
}

// Has no row to consult, so it brings its own fallback name for the message. Zero is refused,
// which lets Memory() use 0 for "not given".
std::uint64_t SizeValue(std::string_view text, std::string_view spelled) {
  std::uint64_t n = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(begin, end, n);
  unsigned shift = 0;
  // Exactly one character is left after the digits, so it must be a unit. "4G" stops at the G with
  // n = 4 and shift = 30, giving 4294967296; "4GB" leaves two characters and falls to the branch
  // below, which refuses it.
  if (ec == std::errc() && at + 1 == end) {
    switch (*at) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: shift = 64;
    }
  } else if (ec != std::errc() || at != end) {
    shift = 64;
  }
  // A shift of 64 marks text that is not a size. It is tested first because shifting a 64-bit
  // number by 64 is undefined. The last test refuses sizes that would lose high bits in the final
  // shift: with T the largest n is 2^24 - 1, or 16777215.
  if (shift == 64 || n == 0 || n > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    throw OptionError(std::string(spelled.empty() ? "--memory" : spelled) +
                      " must be a size in bytes such as 4G, 512M or 1500000000 (not '" + Shown(text) + "')");
  }
  return n << shift;
}

// The value is checked before anything is stored, so a throw leaves the earlier settings as they
// were. The parsed results are dropped here and only the text is kept.
void OptionValues::Set(std::string_view cliName, std::string_view value, std::string_view spelled) {
  const OptionRow& row = Option(cliName);
  switch (row.kind) {
    case Choice: ChoiceIndex(row, value, spelled); break;
    case Integer: IntegerValue(row, value, spelled); break;
    case Size: SizeValue(value, spelled); break;
    case Switch:
      if (value != "on" && value != "off") throw OptionError(Spelled(row, spelled) + " must be on or off");
      break;
  }
  // An option set again is overwritten in place, so given_ holds at most one entry per name and
  // Find can stop at the first match.
  for (auto& [name, text] : given_) {
    if (name == cliName) {
      text = value;
      return;
    }
  }
  given_.emplace_back(std::string(cliName), std::string(value));
}

// The pointer leads into given_: a later Set may change the text behind it or move it, so use it
// before setting anything else.
const std::string* OptionValues::Find(std::string_view cliName) const {
  for (const auto& [name, text] : given_)
    if (name == cliName) return &text;
  return nullptr;
}

// Options that were not given leave their flags alone, so values can be laid over flags that come
// from elsewhere. The parsing calls cannot fail here because Set has already accepted the same
// text, which is why they pass no spelling. The appliesWhen condition is not consulted: a given
// ratio is written whatever the equation is.
void OptionValues::ApplyTo(ModelOptions& o) const {
  if (const auto* v = Find("routing")) {
    // All flags of a group are written together so that exactly one is set: "multiple" has index
    // 2, which clears SD and FD and sets MF. The equation, ratio and exponent groups below work
    // the same way.
    const auto m = ChoiceIndex(Option("routing"), *v, {});
    o.SD = m == 0;
    o.FD = m == 1;
    o.MF = m == 2;
  }
  if (const auto* v = Find("connectivity")) o.TFCA = static_cast<std::int32_t>(IntegerValue(Option("connectivity"), *v, {}));
  if (const auto* v = Find("pit")) o.PIT = SwitchOn(*v);
  if (const auto* v = Find("fill")) o.FILL = SwitchOn(*v);
  if (const auto* v = Find("equation")) {
    const auto e = ChoiceIndex(Option("equation"), *v, {});
    o.WS78 = e == 0;
    o.MC89 = e == 1;
    o.GO91 = e == 2;
    o.NE97 = e == 3;
  }
  if (const auto* v = Find("ratio")) {
    const auto r = ChoiceIndex(Option("ratio"), *v, {});
    o.BETA1 = r == 0;
    o.BETA2 = r == 1;
    o.BETA3 = r == 2;
  }
  if (const auto* v = Find("nearing-exponent")) {
    const auto x = ChoiceIndex(Option("nearing-exponent"), *v, {});
    o.NESEWS78 = x == 0;
    o.NESEMC89 = x == 1;
  }
}

// The row has no default, so an empty result tells the caller that the choice is still open, as
// distinct from an explicit "classic".
std::optional<CellOrderKind> OptionValues::Order() const {
  const auto* v = Find("order");
  if (!v) return std::nullopt;
  return ChoiceIndex(Option("order"), *v, {}) == 0 ? CellOrderKind::Classic : CellOrderKind::Stable;
}

std::int32_t OptionValues::TileSize() const {
  const auto* v = Find("tile-size");
  // 0 cannot be mistaken for a given size, because the row's minimum is 1. Its maximum of 32767
  // makes the narrowing cast lossless.
  return v ? static_cast<std::int32_t>(IntegerValue(Option("tile-size"), *v, {})) : 0;
}

bool OptionValues::AllowSlow() const {
  const auto* v = Find("allow-slow");
  return v && *v == "on";
}

std::uint64_t OptionValues::Memory() const {
  const auto* v = Find("memory");
  return v ? SizeValue(*v, {}) : 0;
}

// Sends the defaults through Set and ApplyTo like given values, so a default means the same as the
// typed word. A Model or Ls row whose default is missing or not allowed makes this throw
// OptionError.
ModelOptions DefaultModelOptions() {
  OptionValues defaults;
  for (const OptionRow& row : Rows())
    if (row.scope != OptionScope::Run) defaults.Set(row.cli, row.defaultValue);
  ModelOptions flags;
  defaults.ApplyTo(flags);
  return flags;
}

OptionsToSave DefaultOptionsToSave() { return OptionsToSave{}; }

// Delegates to the constructor below, so a default-constructed object already carries the table's
// defaults rather than cleared flags.
OptionsToSave::OptionsToSave() : OptionsToSave(DefaultModelOptions()) {}

OptionsToSave::OptionsToSave(const ModelOptions& f) {
  OptionsToSave& v = *this;
  // The connectivity is held as text here, unlike the flags, so the number has to be converted.
  v.TFCA = std::to_string(f.TFCA);
  v.SD = f.SD, v.FD = f.FD, v.MF = f.MF;
  v.WS78 = f.WS78, v.MC89 = f.MC89, v.GO91 = f.GO91, v.NE97 = f.NE97;
  v.NESEWS78 = f.NESEWS78, v.NESEMC89 = f.NESEMC89;
  v.BETA1 = f.BETA1, v.BETA2 = f.BETA2, v.BETA3 = f.BETA3;
  v.PIT = f.PIT;
  v.FILL = f.FILL;
}

// Reads the choice that ChoiceOf makes of the flags, not the flags themselves, so the names
// describe what that choice selects.
std::vector<std::pair<std::string, std::string>> ResolvedValues(const ModelOptions& flags, bool withLs) {
  const ModelChoice c = ChoiceOf(flags);
  const auto name = [](std::string_view cli, std::size_t index) {
    // at() throws if an enum value lies beyond the row's list, instead of reading past its end.
    return std::string(Option(cli).values.at(index).name);
  };
  // Routing is mapped case by case; whatever is neither of the two named methods becomes index 2,
  // "multiple".
  std::size_t routing = c.routing == RoutingMethod::SteepestDescent ? 0 : c.routing == RoutingMethod::FluxDecomposition ? 1 : 2;
  std::vector<std::pair<std::string, std::string>> out = {
      {"routing", name("routing", routing)},
      {"connectivity", std::to_string(c.connectivity)},
      {"pit", c.pitCorrection ? "on" : "off"},
      {"fill", c.fill ? "on" : "off"},
  };
  if (withLs) {
    // The enum value itself is the index for these three, so the enums of the model and the values
    // in the table must keep the same order.
    out.emplace_back("equation", name("equation", static_cast<std::size_t>(c.ls.equation)));
    out.emplace_back("ratio", name("ratio", static_cast<std::size_t>(c.ls.ratio)));
    out.emplace_back("nearing-exponent", name("nearing-exponent", static_cast<std::size_t>(c.ls.nearingExponent)));
  }
  return out;
}

namespace {

// `text` wrapped to lines of at most `width` characters, each after `indent` blanks; the first
// line goes on where `used` characters are already taken.
std::string Wrapped(std::string_view text, std::size_t indent, std::size_t used, std::size_t width = 80) {
  std::string out;
  std::size_t column = used;
  bool first = true;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    // The 1 is the blank that would come before the word. A word ending exactly at column 80 still
    // fits: at column 74, five letters make 80 and stay, six make 81 and go to the next line. The
    // first word never breaks, as the caller has already placed the cursor for it.
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out + "\n";
}

std::string Placeholder(const OptionRow& row) {
  switch (row.kind) {
    // Shifts the first letter to upper case, so "routing" shows as R. This relies on command-line
    // names starting with a lowercase letter.
    case Choice: return std::string(1, static_cast<char>(row.cli[0] - 'a' + 'A'));
    case Integer: return "N";
    case Size: return "SIZE";
    // A switch takes no value on the command line; the empty result keeps the caller from adding a
    // blank after its name.
    case Switch: return {};
  }
  return {};
}

}  // namespace

std::string OptionHelpText(OptionScope scope, bool withLs) {
  std::string out;
  for (const OptionRow& row : Rows()) {
    // Run selects the run rows alone. Any other scope selects the Model rows, and the Ls rows as
    // well when withLs is set.
    const bool wanted = scope == OptionScope::Run ? row.scope == OptionScope::Run
                                                  : row.scope == OptionScope::Model || (withLs && row.scope == OptionScope::Ls);
    if (!wanted) continue;
    std::string head = "  --" + std::string(row.cli);
    if (row.kind == Switch) head += ", --no-" + std::string(row.cli);
    const std::string placeholder = Placeholder(row);
    if (!placeholder.empty()) head += " " + placeholder;
    std::string help(row.help);
    // Rows without a default, such as order and memory, get no such sentence; their help text
    // explains what happens when they are left out.
    if (!row.defaultValue.empty()) {
      help += row.kind == Switch ? std::string(" Default: ") + (row.defaultValue == "on" ? "on." : "off.")
                                 : " Default: " + std::string(row.defaultValue) + ".";
    }
    constexpr std::size_t kColumn = 20;
    // At least two blanks must separate the option from its help. "  --connectivity N" has 18
    // characters and just fits, while "  --fill, --no-fill" has 19, so its help starts on the next
    // line. In both cases the text begins at column 20, which is why Wrapped gets the same indent
    // and used width.
    if (head.size() + 2 > kColumn) {
      out += head + "\n" + std::string(kColumn, ' ') + Wrapped(help, kColumn, kColumn);
    } else {
      out += head + std::string(kColumn - head.size(), ' ') + Wrapped(help, kColumn, kColumn);
    }
  }
  return out;
}

}  // namespace hilvan
