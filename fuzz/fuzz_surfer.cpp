// Surfer ASCII grids: the whole input is the ".grd" file.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "idrisi_checks.h"
#include "raster/readers.h"

using namespace hilvan;
using namespace hilvan::fuzz;

namespace {

// Columns x rows of the count line (the second line), read loosely; 0 when it does not read.
std::uint64_t CellsAskedFor(std::string_view file) {
  // Finds the end of the first line, whose content does not matter here; a file without a line end
  // has no count line.
  std::size_t eol = file.find_first_of("\r\n");
  if (eol == std::string_view::npos) return 0;
  file.remove_prefix(eol);
  while (!file.empty() && (file.front() == '\r' || file.front() == '\n')) file.remove_prefix(1);
  std::int64_t n[2] = {0, 0};
  for (auto& v : n) {
    while (!file.empty() && (file.front() == ' ' || file.front() == '\t')) file.remove_prefix(1);
    // from_chars does not take a leading plus sign, so it is dropped first.
    if (!file.empty() && file.front() == '+') file.remove_prefix(1);
    const auto r = std::from_chars(file.data(), file.data() + file.size(), v);
    // A result of 0 does not skip the input: it stays under the cap, so malformed counts still
    // reach the reader.
    if (r.ec != std::errc()) return 0;
    file.remove_prefix(static_cast<std::size_t>(r.ptr - file.data()));
  }
  // Tested while still signed, since a negative count would become a huge number in the cast
  // below.
  if (n[0] <= 0 || n[1] <= 0) return 0;
  return static_cast<std::uint64_t>(n[0]) * static_cast<std::uint64_t>(n[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(bytes), size);
  // Skipped before the file is written, so an oversized grid costs neither a write nor an
  // allocation.
  if (CellsAskedFor(file) > kMaxTextCells) return 0;
  const std::filesystem::path chosen = WriteScratchFile("s.grd", file);

  ProjectState state;
  Rraster grid;
  Graster parcels;
  // Gives state and both grids known contents, against which a refused read is compared below.
  Preload(state, grid, parcels);
  try {
    const std::string result = LoadSurferGridFile(chosen, state, grid);
    if (result != "s.grd") Fault("Surfer result text");
    if (!(std::isfinite(state.Resolution) && state.Resolution != 0)) Fault("Surfer cell size");
    CheckDemRead(state, grid);
  } catch (const Rejection&) {
    if (!StillPreloaded(state, grid, parcels)) Fault("refused Surfer grid changed the state");
  } catch (const Error& e) {
    if (e.what()[0] == '\0') Fault("empty message");
  }
  return 0;
}
