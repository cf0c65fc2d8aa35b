// Surfer ASCII grids ("DSAA").
#include <cfenv>
#include <cmath>
#include <string>
#include <string_view>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/idrisi_header.h"
#include "raster/input_checks.h"
#include "raster/number_text.h"
#include "raster/reader_support.h"
#include "raster/readers.h"

namespace hilvan {

namespace {

bool IsHeaderBlank(char c) { return c == ' ' || c == '\t'; }

// The two values of a header line; each starts after any blanks and ends at the next blank.
struct ValuePair {
  // Views into the line that was split, not copies: that line must stay alive and unchanged while
  // they are used.
  std::string_view first;
  std::string_view second;
};

// Cuts the next value off the front of rest, so repeated calls walk along the line. When only
// blanks are left the value comes back empty rather than as an error.
std::string_view NextValue(std::string_view& rest) {
  while (!rest.empty() && IsHeaderBlank(rest.front())) rest.remove_prefix(1);
  std::size_t n = 0;
  while (n < rest.size() && !IsHeaderBlank(rest[n])) ++n;
  const std::string_view value = rest.substr(0, n);
  rest.remove_prefix(n);
  return value;
}

// The line is a view passed by value, so cutting it here leaves the caller's text alone. Anything
// after the second value is ignored: "5 3 9" gives "5" and "3".
ValuePair SplitValues(std::string_view line) {
  ValuePair p;
  p.first = NextValue(line);
  p.second = NextValue(line);
  return p;
}

// The four lines after "DSAA": counts, x range, y range, z range.
struct SurferHeader {
  std::string lines[4];
};

// Checks the signature and takes the next four lines as they stand, without parsing them.
// Afterwards the file is positioned at the first node value, where the loader carries on.
SurferHeader ReadSurferHeader(InputFile& in, const std::filesystem::path& chosen) {
  std::string line;
  if (!in.ReadLine(line) || line != "DSAA")
    throw Rejection("This is not an ASCII Surfer file !!\rPlease Re-enter data");
  SurferHeader header;
  for (std::string& l : header.lines) {
    if (!in.ReadLine(l))
      throw Rejection("The Surfer file " + chosen.string() + " ends inside its header !!\rPlease Re-enter data");
  }
  return header;
}

}  // namespace

RasterSize SurferGridSize(const std::filesystem::path& chosen) {
  InputFile in(chosen);
  const ValuePair counts = SplitValues(ReadSurferHeader(in, chosen).lines[0]);
  const std::int32_t cols = ParseHeaderInteger(counts.first);
  return {ParseHeaderInteger(counts.second), cols};
}

// Validates the header, reads the nodes into a separate grid, and only then assigns the state's
// fields and the caller's grid. Returns the file name without its directory.
std::string LoadSurferGridFile(const std::filesystem::path& chosen, ProjectState& state, Rraster& grid) {
  InputFile in(chosen);
  const SurferHeader header = ReadSurferHeader(in, chosen);
  const auto& lines = header.lines;
  const ValuePair counts = SplitValues(lines[0]);
  const std::int32_t cols = ParseHeaderInteger(counts.first);
  const std::int32_t rows = ParseHeaderInteger(counts.second);
  double range[3][2];
  for (int k = 0; k < 3; ++k) {
    const ValuePair v = SplitValues(lines[k + 1]);
    range[k][0] = ParseHeaderReal(v.first, '.');
    range[k][1] = ParseHeaderReal(v.second, '.');
  }
  CheckRasterSize(rows, cols, chosen);
  CheckHeaderSize(state, grid, rows, cols, chosen);
  if (cols == 1)
    throw Rejection("The Surfer grid " + chosen.string() +
                    " has a single column, so it has no cell size !!\rPlease Re-enter data");
  // Nearest whole number, a half to the even neighbour (the default rounding mode).
  const double resolution = std::nearbyint((range[0][1] - range[0][0]) / (cols - 1));
  // The spacing comes from the x range alone. Nodes from 0 to 100 in 5 columns give 100 / 4 = 25;
  // nodes from 0 to 1 give 0.25, which rounds to 0 and is refused.
  if (resolution == 0 || !std::isfinite(resolution))
    throw Rejection("The node spacing of the Surfer grid " + chosen.string() +
                    " rounds to a cell size of 0 !!\rPlease Re-enter data");
  const bool forRun = IsRunDem(state, grid);
  if (forRun) CheckCellArea(resolution, rows, cols, chosen);
  RequireMemory(state, grid, rows, cols, chosen);

  Rraster fresh = FreshGrid(rows, cols, grid);
  std::string_view item;
  bool more = true;
  // The first row in the file is the southern one and goes into the last grid row: with 3 rows the
  // order is 3, 2, 1.
  for (std::int32_t r = rows; more && r >= 1; --r) {
    float* row = fresh[r];
    for (std::int32_t c = 1; c <= cols; ++c) {
      // Running out of items raises no error here: both loops end, and the cells not reached keep
      // what FreshGrid gave them.
      if (!in.NextItem(item)) {
        more = false;
        break;
      }
      const auto v = ParseDataReal(item);
      if (!v) throw Error("Invalid numeric input");
      row[c] = *v;
    }
  }
  if (forRun) CheckElevations(fresh, rows, cols, resolution, {}, chosen);

  state.Rows = rows;
  state.Cols = cols;
  state.Resolution = resolution;
  // The header ranges run between node centres, the state's between outer cell edges, hence half a
  // cell more on each side: 0 to 100 at 25 becomes -12.5 to 112.5.
  state.MinX = range[0][0] - resolution / 2;
  state.MaxX = range[0][1] + resolution / 2;
  state.MinY = range[1][0] - resolution / 2;
  state.MaxY = range[1][1] + resolution / 2;
  state.ClearDemMetadata();  // a native DEM has no nodata cells and no coordinate system
  grid = std::move(fresh);
  // Comes after the assignments because it works on the new state and the new grid.
  FillBorder(state, grid);
  return chosen.filename().string();
}

}  // namespace hilvan
