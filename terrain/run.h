#pragma once
// One run of the model on rasters already read: the part of the LS and upslope-area commands
// after the output file has been chosen.
#include <cstdint>
#include <functional>
#include <string>

#include "raster/project_state.h"
#include "raster/status.h"
#include "raster/formats.h"
#include "terrain/model_options.h"

namespace hilvan {

enum class RunCommand { UpslopeArea, LS };

struct RunRequest {
  RunCommand command = RunCommand::LS;
  std::string outputFile;  // given to the writer as it is
  RasterFormat format = RasterFormat::Idrisi32;
};

enum class RunOutcome { Done, NoOutlet };

// A result that is not a finite number where the DEM holds an elevation is an arithmetic failure,
// not a result: throws Error naming the cell (1-based row and column of the whole grid) and that
// `output` was not written. Cells without data are not checked.
void CheckFiniteResult(float value, std::int64_t row, std::int64_t col, const std::string& output);

// Throws Error naming both sizes when the DEM grid and the parcel map (whose header set Rows and
// Cols last) differ in rows or columns.
void CheckDemMatchesParcels(const ProjectState& s);

// The nodata rule on the DEM and the parcel map (which it changes), "Please wait...", output
// grids, the choice loaded again through `loadChoice` (a connectivity outside 0..100 is refused),
// slope and aspect, routing (pit-corrected when chosen), LS (LS command), nodata into the result's nodata cells, "Writing output", writing,
// "Done".
// Returns NoOutlet, having written nothing, when pit correction finds a pit without outlet; the
// status text then stays "Pit Corrections...". Throws Error on any failure; the output grids
// are released on every way out.
RunOutcome RunModel(ProjectState& s, const RunRequest& request, const std::function<ModelChoice()>& loadChoice,
                    StatusSink& status);

// RunModel up to the result, without "Writing output", writing and "Done": the result grid (the
// LS grid for the LS command, else the upslope area, nodata marked) goes into `result`. For
// callers that keep the result in memory.
RunOutcome ComputeModel(ProjectState& s, RunCommand command, const std::function<ModelChoice()>& loadChoice,
                        StatusSink& status, Rraster& result);

}  // namespace hilvan
