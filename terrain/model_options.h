#pragma once
// The model options and the settings file that is their only store.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hilvan {

struct ModelOptions {
  std::int32_t TFCA = 0;  // parcel connectivity, percent
  bool SD = false, FD = false, MF = false;
  bool WS78 = false, MC89 = false, GO91 = false, NE97 = false;
  bool NESEWS78 = false, NESEMC89 = false;
  bool BETA1 = false, BETA2 = false, BETA3 = false;
  bool PIT = false;
  bool FILL = false;  // fill depressions before routing; a key of this program's own
};

// The values the options dialog writes: TFCA goes to the file as the exact text of the field. A
// fresh one holds the option table's defaults.
struct OptionsToSave {
  OptionsToSave();
  explicit OptionsToSave(const ModelOptions& flags);  // the flags as the dialog writes them
  std::string TFCA = "0";
  bool SD = false, FD = false, MF = false;
  bool WS78 = false, MC89 = false, GO91 = false, NE97 = false;
  bool NESEWS78 = false, NESEMC89 = false;
  bool BETA1 = false, BETA2 = false, BETA3 = false;
  bool PIT = false;
  bool FILL = false;
};

// An integer of the settings file: decimal with an optional sign in the 32-bit range, or hexadecimal
// with "$", "0x" or "0X" of at most 32 bits, wrapping to the signed value; blanks around it are
// ignored. Nothing when `text` is not such an integer; the empty text is not one.
std::optional<std::int32_t> ParseSettingsInteger(std::string_view text);

// A value of the settings file as a message shows it: cut after 40 characters, and bytes that
// are not printable written as \xNN, so a huge or binary value stays one readable line.
std::string VisibleValue(std::string_view text);

// "HILVAN.ini" in the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), which is
// created when missing.
std::filesystem::path DefaultSettingsPath();

// The whole settings file, or nothing when it does not exist. Only a regular file of at most 1 MB
// is read; anything else (a folder, a FIFO, a device), a larger file or one that cannot be read
// throws Error naming the file.
std::optional<std::string> ReadSettingsFile(const std::filesystem::path& settingsFile);

// Reads every key, with its default when missing (TFCA 0, FD true, all other flags false). A
// TFCA that is present but not an integer throws Error("'<text>' is not a valid integer value").
// A missing file gives the defaults. A flag whose value is not an integer counts as missing;
// when `warnings` is given, each such key adds a line to it.
ModelOptions LoadOptions(const std::filesystem::path& settingsFile, std::vector<std::string>* warnings = nullptr);

// Writes all fourteen keys in their fixed order, replacing keys in place and keeping lines it
// does not know. Throws Error("Unable to write to <file>") when the file cannot be written.
void SaveOptions(const std::filesystem::path& settingsFile, const OptionsToSave& values);

enum class RoutingMethod : std::uint8_t { SteepestDescent = 0, FluxDecomposition = 1, MultipleFlow = 3 };
enum class LsEquation : std::uint8_t { WischmeierSmith, McCool, Govers, Nearing };
// McCool's rill/interrill ratio: beta halved (low), as computed (moderate) or doubled (high).
enum class McCoolRatio : std::uint8_t { Low, Moderate, High };
// Nearing's slope-length exponent: by the Wischmeier & Smith classes or by McCool (rill = interrill).
enum class NearingExponent : std::uint8_t { WischmeierSmith, McCool };

struct LsChoice {
  LsEquation equation = LsEquation::WischmeierSmith;
  McCoolRatio ratio = McCoolRatio::Moderate;                   // read with McCool only
  NearingExponent nearingExponent = NearingExponent::McCool;  // read with Nearing only
  friend bool operator==(const LsChoice&, const LsChoice&) = default;
};

// How cells of equal elevation are ordered for routing. Classic: the arrangement of the middle-pivot
// quicksort, which published results depend on; grids of at most 32767 rows and columns on one
// process. Stable: by row, then column, which any part of the grid can work out for itself, so that
// tiled and distributed runs give the same results to the bit.
enum class CellOrderKind { Classic, Stable };

// What a run computes: the flags of the settings file resolved.
struct ModelChoice {
  RoutingMethod routing = RoutingMethod::FluxDecomposition;
  std::int32_t connectivity = 0;  // percent, 0..100 for a run
  bool pitCorrection = false;
  bool fill = false;  // depressions filled before routing
  LsChoice ls;
  CellOrderKind order = CellOrderKind::Classic;  // set by the run, never by the settings file
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// The one place where flags become choices. Routing: SD, FD, MF in this order, the last true flag
// wins, none gives Flux Decomposition. Equation: WS78, MC89, GO91, NE97 likewise, none gives
// Wischmeier & Smith. McCool's ratio: BETA1 halves beta and BETA3 doubles it, so low with BETA1
// alone, high with BETA3 alone, moderate otherwise (both factors together cancel exactly).
// Nearing's exponent: Wischmeier & Smith when NESEWS78, else McCool. Connectivity is not checked.
ModelChoice ChoiceOf(const ModelOptions& flags);

// Where a group has several true flags, one line per group saying which choice applies
// ("several routing flags are set; Multiple Flow is used"). The LS groups only `withLs` (an upslope
// run does not read them), and a sub-option group only with its equation.
std::vector<std::string> SeveralFlagWarnings(const ModelOptions& flags, bool withLs);

// Throws Error saying the range unless `percent` is a parcel connectivity of 0..100.
void CheckConnectivity(std::int32_t percent);

// The names the program shows: "Steepest Descent", "Wischmeier & Smith", "low", ...
std::string_view RoutingName(RoutingMethod method);
std::string_view EquationName(LsEquation equation);

}  // namespace hilvan
