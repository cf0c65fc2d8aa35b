#pragma once
// What a reader can tell from a header before it reads or allocates a single cell: whether the
// raster fits a run and the memory of this machine, whether a parcel map lies on the DEM's grid,
// and, after the cells are in, whether every elevation is a number the terrain analysis can use.
//
// A DEM read into the state's own Dem grid is the input of a run (the command line and the desktop
// program both read it there); so is a parcel map read into the state's Parcels while a DEM is
// loaded. Other reads (the viewer, the conversion tool, pictures) only need room for their grid.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "raster/project_state.h"

namespace hilvan {

// The routing numbers cells with 16-bit rows and columns.
constexpr std::int32_t kLargestRunSide = 32767;

// Bytes a whole LS run on rows x cols holds at its peak: the DEM, parcel map, slope, aspect, cell
// order, upslope area and LS grids with their border rings, the routing's plans, and the fixed
// cost of the program. The benchmark measures 26 to 29 bytes per cell.
std::uint64_t RunPeakBytes(std::int32_t rows, std::int32_t cols);

// What this process can still allocate: the kernel's estimate of available memory, or less when an
// address-space limit is set. Empty when neither can be read.
std::optional<std::uint64_t> AvailableBytes();

// The bytes this process holds in memory now; empty when the system does not tell.
std::optional<std::uint64_t> ResidentBytes();

// The bytes the grids of a state hold now; a run reuses or replaces them.
std::uint64_t HeldBytes(const ProjectState& s);

// "21.8 GB", "350 MB".
std::string ByteSizeText(std::uint64_t bytes);

// Refuses (Rejection) a run on rows x cols whose peak does not fit into what is available plus
// what the state holds already.
// `file` is the input being read, named in the message when given.
void RequireMemoryForRun(const ProjectState& s, std::int32_t rows, std::int32_t cols,
                         const std::filesystem::path& file = {});

// The checks of a header before its cells are read. For a run's DEM: the side limit (Rejection).
// For a run's parcel map: the same size as the DEM (Error: the pair fails, not the file alone).
void CheckHeaderSize(const ProjectState& s, const Rraster& target, std::int32_t rows, std::int32_t cols,
                     const std::filesystem::path& file);
void CheckHeaderSize(const ProjectState& s, const Graster& target, std::int32_t rows, std::int32_t cols,
                     const std::filesystem::path& file);

// Throws Error for a parcel map whose size is not the DEM's.
void CheckSameSize(std::int32_t demRows, std::int32_t demCols, std::int32_t rows, std::int32_t cols,
                   const std::filesystem::path& parcelFile);

// Room for what the read will allocate: the whole run for a run's input, else the grid itself.
void RequireMemory(const ProjectState& s, const Rraster& target, std::int32_t rows, std::int32_t cols,
                   const std::filesystem::path& file);
void RequireMemory(const ProjectState& s, const Graster& target, std::int32_t rows, std::int32_t cols,
                   const std::filesystem::path& file);

// A cell size that is a finite positive number; for a run also small and large enough that the
// area of a cell and of the whole grid stay within the range of the results. Throw Rejection.
void CheckCellSize(double resolution, const std::filesystem::path& file);
void CheckCellArea(double resolution, std::int64_t rows, std::int64_t cols, const std::filesystem::path& file);

// Refuses (Rejection) the first elevation (row by row) that is infinite, and elevations that span
// more than a million cell sizes, naming the cells. NaN cells are left as they are. `noData` is
// empty or holds rows*cols flags of cells to skip.
void CheckElevations(const Rraster& grid, std::int32_t rows, std::int32_t cols, double resolution,
                     const std::vector<std::uint8_t>& noData, const std::filesystem::path& file);

// An elevation and its cell, row and column counted from 1.
struct ElevationAt {
  float z = 0;
  std::int64_t row = 0, col = 0;
};

// Refuses (Rejection) elevations from `low` to `high` that span more than a million cell sizes,
// naming both cells.
void CheckElevationRange(const ElevationAt& low, const ElevationAt& high, double resolution,
                         const std::filesystem::path& file);

// Refuses (Rejection) the infinite elevation of a DEM in row and column counted from 1.
[[noreturn]] void RefuseInfiniteElevation(std::int64_t row, std::int64_t column, const std::filesystem::path& file);

// Where a parcel map (or a DEM) lies, as its header gives it.
struct GridPlacement {
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  double cellSize = 0;            // 0: derive from the edges
  std::string coordinateSystem = {};  // WKT; empty when the file has none
};

// Whether a parcel map may be paired with the loaded DEM, whose grid is the reference, when it is
// read for a run. Without a coordinate system on either side the parcel map's edges are taken as
// they always were, provided its cells have the DEM's size; otherwise another coordinate system,
// an origin off by more than half a cell or another cell size is an Error naming both grids.
// Returns true when the parcel map's edges are to replace the state's (always outside a run).
bool ParcelEdgesApply(const ProjectState& s, const Graster& target, const GridPlacement& parcels, std::int32_t rows,
                      std::int32_t cols, const std::filesystem::path& file);

// Throws Error naming both grids when a parcel map of rows x cols placed at `parcels` does not lie on
// the grid of the DEM placed at `dem` (whose cellSize is given) by the rule above. Returns whether
// either has a coordinate system.
bool CheckParcelPlacement(const GridPlacement& dem, const GridPlacement& parcels, std::int64_t rows, std::int64_t cols,
                          const std::filesystem::path& file);

// True when the target is a run's DEM (the state's own Dem grid), or a run's parcel map (the
// state's Parcels grid while a DEM is loaded).
bool IsRunDem(const ProjectState& s, const Rraster& target);
bool IsRunParcelMap(const ProjectState& s, const Graster& target);

}  // namespace hilvan
