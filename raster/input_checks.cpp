/*
 * Checks raster input against three things: the memory this process can get, the side limit of a
 * run, and the DEM the state already holds. Estimates of bytes needed are compared with the
 * kernel's figures, and a shortfall, like an unusable cell size or elevation, throws Rejection; a
 * parcel map that does not match the DEM throws Error. What applies depends on whether the target
 * grid is the state's own, decided by address. The parcel map checks read size, edges and cell
 * size from the state, so the DEM has to be in place before them.
 */
#include "raster/input_checks.h"

#include <ogr_srs_api.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>

#include "raster/error.h"

namespace hilvan {

namespace {

// Counts the cells with a border ring of one cell on each side, so 3 x 4 gives 5 x 6 = 30.
// Negative sides count as 0. Widening to 64 bits before adding 2 keeps the largest 32-bit sides
// from overflowing; they give about 4.6e18 cells.
std::uint64_t Cells(std::int32_t rows, std::int32_t cols) {
  return (static_cast<std::uint64_t>(rows < 0 ? 0 : rows) + 2) * (static_cast<std::uint64_t>(cols < 0 ? 0 : cols) + 2);
}

std::string Size(std::int32_t rows, std::int32_t cols) {
  return std::to_string(rows) + (rows == 1 ? " row" : " rows") + " and " + std::to_string(cols) +
         (cols == 1 ? " column" : " columns");
}

// A value from /proc/meminfo in bytes, or nothing.
std::optional<std::uint64_t> MemInfo(std::string_view key) {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the key directly, so a longer name that starts with the key is not
    // taken for it. The size test comes first because it guards the read of that character.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    const auto digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    std::uint64_t kb = 0;
    // Parsing stops at the first character that is not a digit, so the unit after the number is
    // ignored. The kernel gives these values in units of 1024 bytes.
    std::from_chars(line.data() + digits, line.data() + line.size(), kb);
    return kb * 1024;
  }
  return std::nullopt;
}

// The address space this process maps now and what of it is in memory, in pages.
struct Pages {
  std::uint64_t mapped = 0, resident = 0;
};
std::optional<Pages> OwnPages() {
  std::ifstream statm("/proc/self/statm");
  Pages p;
  if (!(statm >> p.mapped >> p.resident)) return std::nullopt;
  return p;
}

std::uint64_t PageBytes() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// Gives 0 when the page counts cannot be read; AvailableBytes then treats the whole address-space
// limit as free.
std::uint64_t MappedBytes() {
  const auto p = OwnPages();
  return p ? p->mapped * PageBytes() : 0;
}

// Shortest text; coordinates in plain digits ("150000", not "1.5e+05").
std::string Number(double v) {
  std::array<char, 64> buf{};
  // Zero and magnitudes from 1e-4 up to 1e15 are written in fixed notation, which keeps the text
  // well inside the buffer. Everything else takes the default form, so 0.00000015 becomes
  // "1.5e-07". NaN fails the comparisons and infinity the upper bound, so both go that way too,
  // which matters because CheckCellSize prints such values.
  const auto [end, ec] = std::fabs(v) < 1e15 && (v == 0 || std::fabs(v) >= 1e-4) ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed)
                                             : std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("?");
}

void Refuse(const std::string& what, std::uint64_t needed, std::uint64_t available) {
  throw Rejection("Not enough memory for " + what + ": it needs about " + ByteSizeText(needed) +
                  "; this machine has " + ByteSizeText(available) + " available");
}

void RequireGridMemory(std::int32_t rows, std::int32_t cols, std::uint64_t cellBytes, const std::filesystem::path& file) {
  // When the available memory is unknown the grid is let through. Otherwise 1000 x 1000 floats
  // count as 1002 x 1002 x 4 = 4016016 bytes.
  const auto available = AvailableBytes();
  const std::uint64_t needed = Cells(rows, cols) * cellBytes;
  if (available && needed > *available)
    Refuse("a raster of " + Size(rows, cols) + " (" + file.string() + ")", needed, *available);
}

// A short name for a coordinate system: "EPSG:31370 (BD72 / Belgian Lambert 72)", else its name,
// else "no coordinate system".
std::string CoordinateSystemLabel(const std::string& wkt) {
  if (wkt.empty()) return "no coordinate system";
  // The deleter frees the handle on every return path. The name and code strings read below belong
  // to this object, so they are copied into the label before it goes.
  std::unique_ptr<void, void (*)(OGRSpatialReferenceH)> srs(OSRNewSpatialReference(nullptr),
                                                            [](OGRSpatialReferenceH h) { OSRDestroySpatialReference(h); });
  // The import moves the pointer it is given past the text it has read, so it gets this local
  // pointer; the string itself stays unchanged.
  const char* text = wkt.c_str();
  if (!srs || OSRImportFromWkt(srs.get(), const_cast<char**>(&text)) != OGRERR_NONE) return "an unnamed coordinate system";
  const char* name = OSRGetName(srs.get());
  const char* authority = OSRGetAuthorityName(srs.get(), nullptr);
  const char* code = OSRGetAuthorityCode(srs.get(), nullptr);
  std::string label = authority && code ? std::string(authority) + ":" + code : std::string();
  if (name && *name) label += label.empty() ? std::string(name) : " (" + std::string(name) + ")";
  return label.empty() ? "an unnamed coordinate system" : label;
}

bool SameCoordinateSystem(const std::string& a, const std::string& b) {
  // Identical texts are the same system even if GDAL cannot parse them. Past this point both must
  // parse, and OSRIsSame decides, so two different spellings of one system can still match.
  if (a == b) return true;
  auto make = [](const std::string& wkt) {
    OGRSpatialReferenceH h = OSRNewSpatialReference(nullptr);
    const char* text = wkt.c_str();
    if (h && OSRImportFromWkt(h, const_cast<char**>(&text)) != OGRERR_NONE) {
      OSRDestroySpatialReference(h);
      h = nullptr;
    }
    return h;
  };
  OGRSpatialReferenceH ha = make(a);
  OGRSpatialReferenceH hb = make(b);
  const bool same = ha && hb && OSRIsSame(ha, hb) != 0;
  if (ha) OSRDestroySpatialReference(ha);
  if (hb) OSRDestroySpatialReference(hb);
  return same;
}

std::string GridText(double minX, double maxY, double cellSize, const std::string& crs) {
  return "origin " + Number(minX) + ", " + Number(maxY) + ", cell size " + Number(cellSize) + ", " +
         CoordinateSystemLabel(crs);
}

}  // namespace

std::uint64_t RunPeakBytes(std::int32_t rows, std::int32_t cols) {
  // Lies just above the highest measured figure given in the header. With the fixed part, 1000 x
  // 1000 cells need 1004004 x 30 + 50331648 = 80451768 bytes, shown as "77 MB".
  constexpr std::uint64_t kBytesPerCell = 30;
  constexpr std::uint64_t kFixedBytes = std::uint64_t{48} << 20;
  return Cells(rows, cols) * kBytesPerCell + kFixedBytes;
}

std::optional<std::uint64_t> AvailableBytes() {
  std::optional<std::uint64_t> available = MemInfo("MemAvailable");
  rlimit limit{};
  // RLIMIT_AS limits mapped address space, not memory in use, so it is set against the mapped size
  // rather than the resident size.
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t cap = limit.rlim_cur;
    const std::uint64_t used = MappedBytes();
    // The values are unsigned: without the test, a process already above its limit would wrap
    // round to a huge amount left.
    const std::uint64_t left = cap > used ? cap - used : 0;
    available = available ? std::min(*available, left) : left;
  }
  return available;
}

std::optional<std::uint64_t> ResidentBytes() {
  const auto p = OwnPages();
  if (!p) return std::nullopt;
  return p->resident * PageBytes();
}

std::uint64_t HeldBytes(const ProjectState& s) {
  // The cell order is counted by capacity because its vectors keep reserved memory beyond their
  // current length.
  return s.Dem.size() * sizeof(float) + s.Parcels.size() * sizeof(std::int16_t) + s.Slope.size() * sizeof(float) +
         s.Aspect.size() * sizeof(float) + (s.Order.row.capacity() + s.Order.col.capacity()) * sizeof(std::int16_t);
}

std::string ByteSizeText(std::uint64_t bytes) {
  constexpr double kGB = 1024.0 * 1024.0 * 1024.0;
  constexpr double kMB = 1024.0 * 1024.0;
  const double b = static_cast<double>(bytes);
  std::array<char, 32> buf{};
  // Switches to GB slightly early, so 1000 MB reads "1.0 GB" and 972 MB stays in MB. Megabytes are
  // rounded up, so a single byte shows as "1 MB" rather than 0.
  const bool gigabytes = b >= 0.95 * kGB;
  const auto [end, ec] = gigabytes ? std::to_chars(buf.data(), buf.data() + buf.size(), b / kGB,
                                                   std::chars_format::fixed, 1)
                                   : std::to_chars(buf.data(), buf.data() + buf.size(), std::ceil(b / kMB),
                                                   std::chars_format::fixed, 0);
  return (ec == std::errc() ? std::string(buf.data(), end) : std::string("?")) + (gigabytes ? " GB" : " MB");
}

void RequireMemoryForRun(const ProjectState& s, std::int32_t rows, std::int32_t cols, const std::filesystem::path& file) {
  const auto available = AvailableBytes();
  if (!available) return;
  const std::uint64_t needed = RunPeakBytes(rows, cols);
  // Memory held by the state's grids is already missing from the available figure, but the run
  // reuses or replaces those grids, so it is added back. The message quotes this sum as available.
  const std::uint64_t room = *available + HeldBytes(s);
  if (needed > room)
    Refuse("a run on " + (file.empty() ? "" : file.string() + ", ") + Size(rows, cols), needed, room);
}

void CheckHeaderSize(const ProjectState& s, const Rraster& target, std::int32_t rows, std::int32_t cols,
                     const std::filesystem::path& file) {
  if (IsRunDem(s, target) && (rows > kLargestRunSide || cols > kLargestRunSide)) {
    throw Rejection("The DEM " + file.string() + " has " + Size(rows, cols) + "; a run takes at most " +
                    std::to_string(kLargestRunSide) + " rows and " + std::to_string(kLargestRunSide) + " columns");
  }
}

void CheckHeaderSize(const ProjectState& s, const Graster& target, std::int32_t rows, std::int32_t cols,
                     const std::filesystem::path& file) {
  // The reference is the DEM grid in memory, not its header. A parcel map read elsewhere, or
  // before a DEM is loaded, is not compared.
  if (IsRunParcelMap(s, target)) CheckSameSize(s.Dem.rows(), s.Dem.cols(), rows, cols, file);
}

void CheckSameSize(std::int32_t demRows, std::int32_t demCols, std::int32_t rows, std::int32_t cols,
                   const std::filesystem::path& parcelFile) {
  if (rows != demRows || cols != demCols) {
    throw Error("The DEM has " + Size(demRows, demCols) + " but the parcel map " + parcelFile.string() + " has " +
                    Size(rows, cols) + "; both must have the same size");
  }
}

void RequireMemory(const ProjectState& s, const Rraster& target, std::int32_t rows, std::int32_t cols,
                   const std::filesystem::path& file) {
  // The DEM is charged for the whole run at once, so a run that cannot finish is refused before
  // its first grid is read.
  if (IsRunDem(s, target))
    RequireMemoryForRun(s, rows, cols, file);
  else
    RequireGridMemory(rows, cols, sizeof(float), file);
}

void RequireMemory(const ProjectState& s, const Graster& target, std::int32_t rows, std::int32_t cols,
                   const std::filesystem::path& file) {
  if (IsRunParcelMap(s, target))
    RequireMemoryForRun(s, rows, cols, file);
  else
    RequireGridMemory(rows, cols, sizeof(std::int16_t), file);
}

// Compares addresses, not contents: a DEM read into a temporary grid and moved into the state
// later would get only the checks of an ordinary grid.
bool IsRunDem(const ProjectState& s, const Rraster& target) { return &target == &s.Dem; }

bool IsRunParcelMap(const ProjectState& s, const Graster& target) { return &target == &s.Parcels && !s.Dem.empty(); }

void CheckCellSize(double resolution, const std::filesystem::path& file) {
  if (!std::isfinite(resolution) || !(resolution > 0)) {
    throw Rejection("The cell size of " + file.string() + " is " + Number(resolution) +
                    "; it must be a positive number");
  }
}

void CheckCellArea(double resolution, std::int64_t rows, std::int64_t cols, const std::filesystem::path& file) {
  CheckCellSize(resolution, file);
  // The upslope area is summed in single precision: the area of the whole grid must be a float.
  const double area = resolution * resolution * static_cast<double>(rows) * static_cast<double>(cols);
  // Both tests are negated so that a NaN product is refused as well. A cell size of 1e-20 fails
  // the second, since its square 1e-40 is below the smallest normal float; 1e18 on 100 x 100 cells
  // fails the first with an area of 1e40.
  if (!(area <= FLT_MAX) || !(resolution * resolution >= FLT_MIN)) {
    throw Rejection("The cell size of " + file.string() + " is " + Number(resolution) +
                    "; the area of its cells lies outside the range of the results");
  }
}

void RefuseInfiniteElevation(std::int64_t row, std::int64_t column, const std::filesystem::path& file) {
  throw Rejection("The DEM " + file.string() + " holds an infinite elevation in row " + std::to_string(row) +
                  ", column " + std::to_string(column));
}

void CheckElevationRange(const ElevationAt& low, const ElevationAt& high, double resolution,
                         const std::filesystem::path& file) {
  // A slope steeper than a million to one rounds to a right angle in the single-precision slope grid,
  // whose cosine then turns negative; no terrain comes near it.
  constexpr double kSteepest = 1e6;
  // The subtraction is done in double because the span of two floats can exceed the float range.
  // The span of the whole grid bounds the step between any two neighbours, so no slopes need
  // computing here. With a cell size of 10, a span of up to 1e7 passes.
  if (static_cast<double>(high.z) - static_cast<double>(low.z) <= kSteepest * resolution) return;
  auto at = [](const ElevationAt& e) {
    std::array<char, 32> buf{};
    const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), e.z).ptr;
    return std::string(buf.data(), end) + " (row " + std::to_string(e.row) + ", column " + std::to_string(e.col) + ")";
  };
  throw Rejection("The elevations of the DEM " + file.string() + " range from " + at(low) + " to " + at(high) +
                  ", more than a million times its cell size of " + Number(resolution) +
                  "; slopes that steep cannot be computed");
}

void CheckElevations(const Rraster& grid, std::int32_t rows, std::int32_t cols, double resolution,
                     const std::vector<std::uint8_t>& noData, const std::filesystem::path& file) {
  ElevationAt low, high;
  const std::size_t width = static_cast<std::size_t>(cols);
  for (std::int32_t r = 1; r <= rows; ++r) {
    const float* row = grid[r];
    for (std::int32_t c = 1; c <= cols; ++c) {
      const float z = row[c];
      if (std::isnan(z)) continue;
      // The grid counts from 1 but the flags from 0: with 5 columns, row 2, column 3 is flag 1 x 5
      // + 2 = 7. Flagged cells are skipped before the infinity test, so an infinite no-data marker
      // does not refuse the file.
      if (!noData.empty() && noData[static_cast<std::size_t>(r - 1) * width + static_cast<std::size_t>(c - 1)])
        continue;
      if (std::isinf(z)) RefuseInfiniteElevation(r, c, file);
      // Row 0 means no cell has been taken yet; without that test the initial height 0 would pass
      // for a real elevation. The strict comparison keeps the first of equal cells for the
      // message.
      if (low.row == 0 || z < low.z) low = {z, r, c};
      if (high.row == 0 || z > high.z) high = {z, r, c};
    }
  }
  // If every cell was skipped there is no range to check, and the grid passes.
  if (low.row != 0) CheckElevationRange(low, high, resolution, file);
}

bool CheckParcelPlacement(const GridPlacement& dem, const GridPlacement& p, std::int64_t rows, std::int64_t cols,
                          const std::filesystem::path& file) {
  const double res = dem.cellSize;
  const double half = res / 2;
  const bool sameEdges = std::fabs(p.minX - dem.minX) <= half && std::fabs(p.maxX - dem.maxX) <= half &&
                         std::fabs(p.minY - dem.minY) <= half && std::fabs(p.maxY - dem.maxY) <= half;
  const double rowsD = static_cast<double>(rows), colsD = static_cast<double>(cols);
  // Cells of the DEM's size: the far edges lie within half a cell of where the DEM's cell size puts them.
  const bool sameCellSize = p.cellSize > 0 ? std::fabs(p.cellSize - res) * std::max(rowsD, colsD) <= half
                                           : std::fabs((p.maxX - p.minX) - res * colsD) <= half &&
                                                 std::fabs((p.maxY - p.minY) - res * rowsD) <= half;
  const bool georeferenced = !dem.coordinateSystem.empty() || !p.coordinateSystem.empty();
  // A system missing on one side does not count as a mismatch; only two that are both present can
  // disagree.
  const bool sameSystem = dem.coordinateSystem.empty() || p.coordinateSystem.empty() ||
                          SameCoordinateSystem(dem.coordinateSystem, p.coordinateSystem);
  const bool sameOrigin = std::fabs(p.minX - dem.minX) <= half && std::fabs(p.maxY - dem.maxY) <= half;

  // With a coordinate system on either side, position counts: all edges must agree, or the upper
  // left corner together with the cell size. Without one, a matching cell size is enough, wherever
  // the map lies.
  const bool fits = georeferenced ? sameSystem && (sameEdges || (sameOrigin && sameCellSize)) : sameEdges || sameCellSize;
  if (!fits) {
    const double parcelCell = p.cellSize > 0 ? p.cellSize : (p.maxX - p.minX) / colsD;
    throw Error("The parcel map " + file.string() + " does not lie on the DEM's grid: the DEM has " +
                GridText(dem.minX, dem.maxY, res, dem.coordinateSystem) + "; the parcel map has " +
                GridText(p.minX, p.maxY, parcelCell, p.coordinateSystem));
  }
  return georeferenced;
}

bool ParcelEdgesApply(const ProjectState& s, const Graster& target, const GridPlacement& p, std::int32_t rows,
                      std::int32_t cols, const std::filesystem::path& file) {
  if (!IsRunParcelMap(s, target)) return true;
  // The state's edges, cell size and coordinate system must still be those of the DEM here, since
  // they serve as the reference. For a georeferenced pair the result is false, and the state keeps
  // the DEM's edges.
  const GridPlacement dem{.minX = s.MinX,
                          .maxX = s.MaxX,
                          .minY = s.MinY,
                          .maxY = s.MaxY,
                          .cellSize = s.Resolution,
                          .coordinateSystem = s.CoordinateSystem};
  // Without a coordinate system the parcel map's edges have always been those of the result.
  return !CheckParcelPlacement(dem, p, rows, cols, file);
}

}  // namespace hilvan
