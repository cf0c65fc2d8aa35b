#pragma once
// LS factor of the two-dimensional USLE by the equations selected in the options.
#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/model_options.h"

namespace hilvan {

// Writes LS by the chosen equation into every data cell of `ls` whose parcel value is not 0, and 0
// into the others. `ls` may be `area` itself: each cell's area is read before its LS replaces it.
void CalcLS(const ProjectState& s, const LsChoice& choice, const Rraster& area, Rraster& ls, StatusSink& status);

}  // namespace hilvan
