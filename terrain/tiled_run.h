#pragma once
// Runs on grids that need not fit in memory: tile by tile with a one-cell halo, in the stable cell
// order, on one process or spread over several. Each tile is routed with what flows into it from
// its neighbours as far as that is known; what it sends over its edges goes to the tiles beyond,
// which are routed again until every inflow is known. Every inflow is added in the order of its
// giver, as in a run on the whole grid, so results are the same to the bit for any tile size and
// any number of processes, and equal to the in-memory run in the stable order.
#include "raster/status.h"
#include "raster/windows.h"
#include "terrain/model_options.h"
#include "terrain/run.h"
#include "terrain/tiled/exchange.h"
#include "terrain/tiled/options.h"

namespace hilvan::tiled {

// The LS or upslope-area command of `choice` (whose order must be Stable) on `in`, written to `out`
// on process 0 (other processes pass nullptr). Returns NoOutlet, having written nothing, when pit
// correction finds a pit without outlet. Throws Error on any failure, on every process.
RunOutcome RunTiled(InputRasters& in, OutputRaster* out, RunCommand command, const ModelChoice& choice,
                    const TiledOptions& options, Exchange& exchange, StatusSink& status);

}  // namespace hilvan::tiled
