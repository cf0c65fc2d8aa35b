#pragma once
// LS factor of the two-dimensional USLE by the equations selected in the options.
#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/model_options.h"

namespace hilvan {

// Writes LS into every data cell of `ls` whose parcel value is not 0. Runs each equation whose
// flag is true, in the order WS78, MC89, GO91, NE97 (the last one wins).
void CalcLS(const ProjectState& s, const ModelOptions& options, const Rraster& area, Rraster& ls,
            StatusSink& status);

}  // namespace hilvan
