#include "terrain/run.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "raster/error.h"
#include "raster/input_checks.h"
#include "terrain/fill.h"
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

// Stops before writing rather than publish a result that is not one (see CheckFiniteResult).
void CheckFiniteResults(const ProjectState& s, const Rraster& result, const std::string& file) {
  const std::size_t cols = static_cast<std::size_t>(s.Cols);
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    const float* out = result[r];
    const float* dem = s.Dem[r];
    for (std::int32_t c = 1; c <= s.Cols; ++c) {
      if (std::isfinite(out[c]) || !std::isfinite(dem[c])) continue;
      if (!s.DemNoData.empty() && s.DemNoData[static_cast<std::size_t>(r - 1) * cols + static_cast<std::size_t>(c - 1)])
        continue;
      CheckFiniteResult(out[c], r, c, file);
    }
  }
}

void ZeroRing(Rraster& g) {
  const std::int32_t rows = g.rows();
  const std::int32_t cols = g.cols();
  std::fill(g[0], g[0] + cols + 2, 0.0f);
  std::fill(g[rows + 1], g[rows + 1] + cols + 2, 0.0f);
  for (std::int32_t r = 1; r <= rows; ++r) g[r][0] = g[r][cols + 1] = 0.0f;
}

}  // namespace

void CheckFiniteResult(float value, std::int64_t row, std::int64_t col, const std::string& output) {
  if (std::isfinite(value)) return;
  std::array<char, 32> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  throw Error("The result is " + std::string(text.data(), end) + " in row " + std::to_string(row) + ", column " +
              std::to_string(col) + ", where the DEM holds an elevation; " + output + " was not written");
}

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

RunOutcome ComputeModel(ProjectState& s, RunCommand command, const std::function<ModelChoice()>& loadChoice,
                        StatusSink& status, Rraster& result) {
  CheckDemMatchesParcels(s);
  RequireMemoryForRun(s, s.Rows, s.Cols);

  status.Report({Stage::PleaseWait});
  // The output grid belongs to this run and is released on every way out of it. Without pit
  // correction the routing allocates it itself, knowing it all 0.
  Rraster area;
  const bool lsCommand = command == RunCommand::LS;

  // Read again so that the run uses the settings as they are at this moment.
  const ModelChoice choice = loadChoice();
  CheckConnectivity(choice.connectivity);
  status.ProcessMessages();

  // The stable order reads NaN elevations as nodata, as a GIS means them.
  if (choice.order == CellOrderKind::Stable) MarkNaNAsNoData(s);
  // Before the nodata rule, so that cells without data continue flat from the filled terrain.
  if (choice.fill) FillDepressions(s, status.cancel());
  ApplyNoDataRule(s);

  // Only flux decomposition routes by aspect; for the other methods the aspect grid is filled
  // after routing, so that its cells and the routing's scratch are never held at once.
  const bool aspectFirst = choice.routing == RoutingMethod::FluxDecomposition;
  if (aspectFirst) {
    ComputeSlopeAspect(s, status.cancel());
  } else {
    ComputeSlope(s, status.cancel());
  }
  if (choice.pitCorrection) {
    AllocRraster(s, area);
    if (!CalcUpslopeAreaPitCorrected(s, choice.routing, choice.connectivity, area, status, choice.order))
      return RunOutcome::NoOutlet;
  } else {
    CalcUpslopeArea(s, choice.routing, choice.connectivity, area, status, choice.order);
  }
  if (!aspectFirst) ComputeAspect(s, status.cancel());
  // The LS replaces the area cell by cell: no second grid to hold and fault in. Its border ring,
  // which held what flowed over the edge, is 0 as in a grid of its own.
  if (lsCommand) {
    CalcLS(s, choice.ls, area, area, status);
    ZeroRing(area);
  }

  result = std::move(area);
  MarkNoDataCells(s, result);
  return RunOutcome::Done;
}

RunOutcome RunModel(ProjectState& s, const RunRequest& request, const std::function<ModelChoice()>& loadChoice,
                    StatusSink& status) {
  Rraster result;
  if (ComputeModel(s, request.command, loadChoice, status, result) == RunOutcome::NoOutlet) return RunOutcome::NoOutlet;
  CheckFiniteResults(s, result, request.outputFile);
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
