#pragma once
// Flat pits (connected cells of one exact elevation) and their outlets, for the pit-corrected
// routing declared in terrain/routing.h.
#include <cstdint>
#include <vector>

#include "raster/grid.h"
#include "raster/project_state.h"
#include "raster/status.h"

namespace hilvan {

inline constexpr std::int32_t NoOutlet = -99;
// Largest ring radius examined when one pit grows from its seed.
inline constexpr std::int32_t MaxPitRadius = 100;

struct PitRecord {
  std::int32_t OutletRow = NoOutlet;
  std::int32_t OutletCol = NoOutlet;
  // Cells labelled while the pit grew, including those a later pit took over.
  std::int32_t CellCount = 0;
  double Inflow = 0.0;
};

using PitGrid = Grid<std::int32_t>;

// What every cell of a pit holds once the routing is done: its inflow spread over its cells.
inline float PitAverage(double inflow, std::int64_t cells) {
  return static_cast<float>(inflow / static_cast<double>(cells));
}

// Labels every pit in `pits` (allocated here at the current Rows and Cols) with its number and
// returns the table of pits; entry 0 is unused, so the table holds one record more than pits.
// Throws Cancelled between rows once `cancel` is requested.
std::vector<PitRecord> DetectPits(const ProjectState& s, PitGrid& pits,
                                  const CancelFlag& cancel = CancelFlag::Never());

// True when any pit of the table (entries 1..) has no outlet.
bool AnyPitWithoutOutlet(const std::vector<PitRecord>& table);

}  // namespace hilvan
