#pragma once
// The model options and the settings file that is their only store.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hilvan {

struct ModelOptions {
  std::int32_t TFCA = 0;  // parcel connectivity, percent
  bool SD = false, FD = false, MF = false;
  bool WS78 = false, MC89 = false, GO91 = false, NE97 = false;
  bool NESEWS78 = false, NESEMC89 = false;
  bool BETA1 = false, BETA2 = false, BETA3 = false;
  bool PIT = false;
};

// The values the options dialog writes: TFCA goes to the file as the exact text of the field.
struct OptionsToSave {
  std::string TFCA = "0";
  bool SD = false, FD = true, MF = false;
  bool WS78 = true, MC89 = false, GO91 = false, NE97 = false;
  bool NESEWS78 = false, NESEMC89 = true;
  bool BETA1 = false, BETA2 = true, BETA3 = false;
  bool PIT = false;
};

// An integer of the settings file: decimal with an optional sign in the 32-bit range, or hexadecimal
// with "$", "0x" or "0X" of at most 32 bits, wrapping to the signed value. Nothing when `text` (already
// trimmed) is not such an integer; the empty text is not one.
std::optional<std::int32_t> ParseSettingsInteger(std::string_view text);

// "HILVAN.ini" in the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), which is
// created when missing.
std::filesystem::path DefaultSettingsPath();

// Reads every key, with its default when missing (TFCA 0, FD true, all other flags false). A
// TFCA that is present but not an integer throws Error("'<text>' is not a valid integer value").
// A missing file gives the defaults.
ModelOptions LoadOptions(const std::filesystem::path& settingsFile);

// Writes all fourteen keys in their fixed order, replacing keys in place and keeping lines it
// does not know. Throws Error("Unable to write to <file>") when the file cannot be written.
void SaveOptions(const std::filesystem::path& settingsFile, const OptionsToSave& values);

// The routing method and equation a run uses, after the fallbacks for groups with no true flag.
enum class RoutingMethod : std::uint8_t { SteepestDescent = 0, FluxDecomposition = 1, MultipleFlow = 3 };
// SD, FD, MF tested in this order, a later true flag replacing an earlier; none -> flux.
RoutingMethod RoutingOf(const ModelOptions& o);
// The options with WS78 set when no equation flag is true (what a run computes).
ModelOptions WithEquationFallback(ModelOptions o);

}  // namespace hilvan
