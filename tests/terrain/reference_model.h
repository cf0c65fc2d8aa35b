#pragma once
// A slow, plain routing and LS, written from the methods' descriptions step by step: one cell at a
// time in the order of the plain quicksort, a processed flag per cell, every amount added into a
// 32-bit area as it is passed. The engine's planned and pipelined passes must agree with it bit for
// bit, so a speed-up is checked against the meaning of the methods, not only against checksums.
#include <cstdint>
#include <vector>

#include "raster/project_state.h"
#include "terrain/model_options.h"

namespace hilvan::reference {

// The procedure that orders the cells, as plain as possible, recursing into both halves: sorts
// k[lo..hi] ascending and moves r and c along.
void QuickSortCells(std::vector<float>& k, std::vector<std::int16_t>& r, std::vector<std::int16_t>& c,
                    std::int64_t lo, std::int64_t hi);

// The upslope area of every cell, border ring included (row-major over rows + 2 by cols + 2), for
// a state whose DEM, parcels, slope and aspect are ready. With `pit` the pit-corrected variant
// runs; `routed` is false when it stops for a pit without outlet (the areas are then all 0).
struct Areas {
  std::vector<float> area;
  bool routed = true;
};
Areas UpslopeArea(const ProjectState& s, RoutingMethod method, std::int32_t connectivity, bool pit);

// One LS equation with its sub-option.
enum class Equation { WischmeierSmith, McCool, Govers, Nearing };
enum class RillRatio { Low, Moderate, High };  // McCool's rill to interrill ratio
struct LsChoice {
  Equation equation = Equation::WischmeierSmith;
  RillRatio ratio = RillRatio::Moderate;
  bool nearingWithWischmeierExponent = false;  // else McCool's exponent with rill = interrill
};

// The LS factor of every data cell of a parcel (0 elsewhere), same layout as the areas.
std::vector<float> LsFactor(const ProjectState& s, const LsChoice& choice, const std::vector<float>& area);

}  // namespace hilvan::reference
