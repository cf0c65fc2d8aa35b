#include "terrain/run.h"

#include "raster/error.h"
#include "terrain/ls_factor.h"
#include "terrain/nodata.h"
#include "terrain/routing.h"
#include "terrain/slope_aspect.h"

namespace hilvan {

namespace {

std::string Size(std::int32_t rows, std::int32_t cols) {
  return std::to_string(rows) + (rows == 1 ? " row" : " rows") + " and " + std::to_string(cols) +
         (cols == 1 ? " column" : " columns");
}

}  // namespace

void CheckDemMatchesParcels(const ProjectState& s) {
  // The parcel map is read last, so Rows and Cols are its size; the DEM grid keeps the size of its own
  // header. Every step indexes both grids by Rows and Cols, so they must agree.
  const std::int32_t parcelRows = s.Parcels.empty() ? s.Rows : s.Parcels.rows();
  const std::int32_t parcelCols = s.Parcels.empty() ? s.Cols : s.Parcels.cols();
  if (s.Dem.rows() != s.Rows || s.Dem.cols() != s.Cols || parcelRows != s.Rows || parcelCols != s.Cols) {
    throw Error("The DEM has " + Size(s.Dem.rows(), s.Dem.cols()) + " but the parcel map has " +
                Size(parcelRows, parcelCols) + "; both must have the same size");
  }
  if (s.Parcels.empty()) throw Error("No parcel map has been read");
}

RunOutcome ComputeModel(ProjectState& s, RunCommand command, const std::function<ModelOptions()>& loadOptions,
                        StatusSink& status, Rraster& result) {
  CheckDemMatchesParcels(s);
  ApplyNoDataRule(s);

  status.Report({Stage::PleaseWait});
  // The output grids belong to this run and are released on every way out of it.
  Rraster area;
  AllocRraster(s, area);
  Rraster ls;
  const bool lsCommand = command == RunCommand::LS;
  if (lsCommand) AllocRraster(s, ls);

  // Read again so that the run uses the settings as they are at this moment.
  const ModelOptions options = loadOptions();
  status.ProcessMessages();

  ComputeSlopeAspect(s, status.cancel());
  const RoutingMethod method = RoutingOf(options);
  if (options.PIT) {
    if (!CalcUpslopeAreaPitCorrected(s, method, options.TFCA, area, status)) return RunOutcome::NoOutlet;
  } else {
    CalcUpslopeArea(s, method, options.TFCA, area, status);
  }
  if (lsCommand) CalcLS(s, WithEquationFallback(options), area, ls, status);

  result = std::move(lsCommand ? ls : area);
  MarkNoDataCells(s, result);
  return RunOutcome::Done;
}

RunOutcome RunModel(ProjectState& s, const RunRequest& request, const std::function<ModelOptions()>& loadOptions,
                    StatusSink& status) {
  Rraster result;
  if (ComputeModel(s, request.command, loadOptions, status, result) == RunOutcome::NoOutlet) return RunOutcome::NoOutlet;
  status.Report({Stage::WritingOutput});
  status.ProcessMessages();
  // The last chance to stop: from here on the output is replaced.
  status.cancel().ThrowIfRequested();
  WriteRaster(request.format, s.Cols, s.Rows, request.outputFile, result, Georeference::Of(s));
  FreeRraster(result);
  status.Report({Stage::Done});
  return RunOutcome::Done;
}

}  // namespace hilvan
