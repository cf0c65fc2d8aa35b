#pragma once
// Upslope contributing area by steepest descent, flux decomposition or multiple flow, with
// parcel borders; and the pit-corrected variant.
#include "raster/project_state.h"
#include "raster/status.h"
#include "terrain/model_options.h"

namespace hilvan {

// Fills `area` (allocated at the current Rows and Cols, or empty: then it is allocated here, all 0)
// with the upslope area of every data cell. Rebuilds s.Order. Progress texts go to `status`.
void CalcUpslopeArea(ProjectState& s, RoutingMethod method, std::int32_t connectivity, Rraster& area,
                     StatusSink& status, CellOrderKind order = CellOrderKind::Classic);

// As CalcUpslopeArea with pit correction. Returns false, having routed nothing, when a pit has
// no outlet (the caller reports NoOutletMessage()). The pits are those of DetectPits for the classic
// order, of DetectPitsStable for the stable one.
bool CalcUpslopeAreaPitCorrected(ProjectState& s, RoutingMethod method, std::int32_t connectivity, Rraster& area,
                                 StatusSink& status, CellOrderKind order = CellOrderKind::Classic);

// "No outlet was found\rplease check quality of DEM or\runcheck pit correction option"
const char* NoOutletMessage();

}  // namespace hilvan
