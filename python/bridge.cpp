#include "python/bridge.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "raster/error.h"
#include "raster/formats.h"
#include "raster/parcel_numbers.h"
#include "raster/project_state.h"
#include "raster/readers.h"
#include "raster/writers.h"
#include "terrain/routing.h"

namespace hilvan::python {

namespace {

template <typename T>
T Load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // numpy arrays may be unaligned views
  return v;
}

// Calls take(row, col, value) for every element, rows and columns counted from 1, the element
// converted to double once.
template <typename Take>
void ForEachValue(const ArrayView& a, Take take) {
  const auto walk = [&]<typename T>(T*) {
    for (std::int64_t r = 0; r < a.rows; ++r) {
      const std::byte* p = a.data + r * a.rowStride;
      for (std::int64_t c = 0; c < a.cols; ++c, p += a.colStride) {
        take(static_cast<std::int32_t>(r + 1), static_cast<std::int32_t>(c + 1), static_cast<double>(Load<T>(p)));
      }
    }
  };
  using T = ArrayView::Type;
  switch (a.type) {
    case T::Bool: return walk(static_cast<bool*>(nullptr));
    case T::Int8: return walk(static_cast<std::int8_t*>(nullptr));
    case T::Int16: return walk(static_cast<std::int16_t*>(nullptr));
    case T::Int32: return walk(static_cast<std::int32_t*>(nullptr));
    case T::Int64: return walk(static_cast<std::int64_t*>(nullptr));
    case T::UInt8: return walk(static_cast<std::uint8_t*>(nullptr));
    case T::UInt16: return walk(static_cast<std::uint16_t*>(nullptr));
    case T::UInt32: return walk(static_cast<std::uint32_t*>(nullptr));
    case T::UInt64: return walk(static_cast<std::uint64_t*>(nullptr));
    case T::Float32: return walk(static_cast<float*>(nullptr));
    case T::Float64: return walk(static_cast<double*>(nullptr));
  }
}

bool IsInteger(ArrayView::Type t) { return t != ArrayView::Type::Float32 && t != ArrayView::Type::Float64; }

std::string Shortest(double v) {
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("?");
}

std::int32_t Extent(std::int64_t n, const char* what, const char* axis) {
  if (n < 1 || n > std::numeric_limits<std::int32_t>::max()) {
    throw BadInput(std::string("The ") + what + " array has " + std::to_string(n) + " " + axis +
                   "; it needs at least one row and one column");
  }
  return static_cast<std::int32_t>(n);
}

template <typename T>
T Choice(const char* keyword, const std::string& value, std::initializer_list<std::pair<std::string_view, T>> choices) {
  std::string allowed;
  for (const auto& [text, v] : choices) {
    if (text == value) return v;
    allowed += (allowed.empty() ? "'" : ", '") + std::string(text) + "'";
  }
  throw BadInput(std::string(keyword) + " must be one of " + allowed + " (not '" + value + "')");
}

enum class Equation { WischmeierSmith, McCool, Govers, Nearing };
enum class Ratio { Low, Moderate, High };
enum class NearingExponent { WischmeierSmith, McCool };

// The DEM as the GDAL reader takes it: values as singles, NaN or the nodata value marking a cell
// without data.
void FillDem(const ArrayView& a, std::optional<double> nodata, ProjectState& s) {
  s.Dem.Resize(s.Rows, s.Cols);
  std::vector<std::uint8_t> flags;
  std::optional<double> nodataValue = nodata;
  const auto cols = static_cast<std::size_t>(s.Cols);
  ForEachValue(a, [&](std::int32_t r, std::int32_t c, double v) {
    s.Dem[r][c] = static_cast<float>(v);
    if (!std::isnan(v) && !(nodata && v == *nodata)) return;
    if (flags.empty()) flags.assign(static_cast<std::size_t>(s.Rows) * cols, 0);
    flags[static_cast<std::size_t>(r - 1) * cols + static_cast<std::size_t>(c - 1)] = 1;
    if (!nodataValue) nodataValue = v;
  });
  s.DemNoData = std::move(flags);
  s.NoDataValue = nodataValue;
  FillBorder(s, s.Dem);
}

// Parcel numbers as the GDAL reader takes them: whole numbers, NaN as parcel 0, numbers beyond the
// grid's integers renumbered 1..K in ascending order.
void FillParcels(const ArrayView& a, ProjectState& s) {
  Graster& g = s.Parcels;
  ParcelNumbers numbers;
  ForEachValue(a, [&](std::int32_t r, std::int32_t c, double v) {
    if (std::isnan(v)) {
      g[r][c] = 0;
      return;
    }
    if (!std::isfinite(v) || v != std::trunc(v)) {
      throw BadInput("The parcel array holds " + Shortest(v) + " in row " + std::to_string(r) + ", column " +
                     std::to_string(c) + "; parcel numbers must be whole numbers");
    }
    numbers.Add(v);
    g[r][c] = v >= -32768 && v <= 32767 ? static_cast<std::int16_t>(v) : std::int16_t{0};
  });
  if (numbers.NeedsRenumbering()) {
    const auto distinct = numbers.Distinct();
    if (!distinct) {
      throw BadInput("The parcel array holds more than " + std::to_string(ParcelNumbers::kMaxParcels) + " parcels");
    }
    ForEachValue(a, [&](std::int32_t r, std::int32_t c, double v) {
      if (std::isnan(v) || v == 0) {
        g[r][c] = 0;
        return;
      }
      const auto at = std::lower_bound(distinct->begin(), distinct->end(), v);
      g[r][c] = static_cast<std::int16_t>(at - distinct->begin() + 1);
    });
  }
  ZeroBorder(s, g);
}

std::string Lower(std::string text) {
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

}  // namespace

ModelOptions ResolveOptions(const OptionChoices& choices, const std::optional<std::filesystem::path>& settings) {
  ModelOptions o;
  if (settings) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*settings, ec)) throw Error("Settings file not found: " + settings->string());
    o = LoadOptions(*settings);
  } else {
    o.FD = true;
    o.WS78 = true;
    o.BETA2 = true;
    o.NESEWS78 = true;
  }
  if (choices.routing) {
    const auto m = Choice<RoutingMethod>("routing", *choices.routing,
                                         {{"steepest", RoutingMethod::SteepestDescent},
                                          {"flux", RoutingMethod::FluxDecomposition},
                                          {"multiple", RoutingMethod::MultipleFlow}});
    o.SD = m == RoutingMethod::SteepestDescent;
    o.FD = m == RoutingMethod::FluxDecomposition;
    o.MF = m == RoutingMethod::MultipleFlow;
  }
  if (choices.connectivity) {
    const std::int64_t n = *choices.connectivity;
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      throw BadInput("connectivity must be a 32-bit whole number (not " + std::to_string(n) + ")");
    o.TFCA = static_cast<std::int32_t>(n);
  }
  if (choices.pit) o.PIT = *choices.pit;
  if (choices.equation) {
    const auto e = Choice<Equation>("equation", *choices.equation,
                                    {{"wischmeier-smith", Equation::WischmeierSmith},
                                     {"mccool", Equation::McCool},
                                     {"govers", Equation::Govers},
                                     {"nearing", Equation::Nearing}});
    o.WS78 = e == Equation::WischmeierSmith;
    o.MC89 = e == Equation::McCool;
    o.GO91 = e == Equation::Govers;
    o.NE97 = e == Equation::Nearing;
  }
  if (choices.ratio) {
    const auto r = Choice<Ratio>("ratio", *choices.ratio,
                                 {{"low", Ratio::Low}, {"moderate", Ratio::Moderate}, {"high", Ratio::High}});
    o.BETA1 = r == Ratio::Low;
    o.BETA2 = r == Ratio::Moderate;
    o.BETA3 = r == Ratio::High;
  }
  if (choices.nearingExponent) {
    const auto x = Choice<NearingExponent>(
        "nearing_exponent", *choices.nearingExponent,
        {{"wischmeier-smith", NearingExponent::WischmeierSmith}, {"mccool", NearingExponent::McCool}});
    o.NESEWS78 = x == NearingExponent::WischmeierSmith;
    o.NESEMC89 = x == NearingExponent::McCool;
  }
  return o;
}

void ProgressSink::Report(const Progress& progress) {
  switch (progress.stage) {
    case Stage::PitCorrections:
      return Report("pit correction", 0.0);
    case Stage::UpslopeArea:
      return Report("upslope area", progress.Fraction());
    case Stage::LS:
      return Report("ls", progress.Fraction());
    default:
      return;
  }
}

RunResult Run(const RunInputs& in, const ModelOptions& options, StatusSink& status) {
  if (!std::isfinite(in.cellSize) || !(in.cellSize > 0))
    throw BadInput("cell_size must be a positive number (not " + Shortest(in.cellSize) + ")");
  if (in.nodata && std::isnan(*in.nodata)) throw BadInput("nodata must be a number; NaN cells are nodata already");

  ProjectState s;
  const std::int32_t demRows = Extent(in.dem.rows, "DEM", "rows");
  const std::int32_t demCols = Extent(in.dem.cols, "DEM", "columns");
  // As in a run from files, the parcel map comes last and its size is the run's.
  s.Rows = in.parcels ? Extent(in.parcels->rows, "parcel", "rows") : demRows;
  s.Cols = in.parcels ? Extent(in.parcels->cols, "parcel", "columns") : demCols;
  s.Resolution = in.cellSize;
  s.MaxX = s.Cols * in.cellSize;
  s.MaxY = s.Rows * in.cellSize;
  s.Dem.Resize(demRows, demCols);  // zeroed lazily: only the sizes are compared yet
  s.Parcels.Resize(s.Rows, s.Cols);
  try {
    CheckDemMatchesParcels(s);
  } catch (const Error& e) {
    throw BadInput(e.what());
  }

  FillDem(in.dem, in.nodata, s);
  if (in.parcels) {
    FillParcels(*in.parcels, s);
  } else {
    for (std::int32_t r = 1; r <= s.Rows; ++r)
      for (std::int32_t c = 1; c <= s.Cols; ++c) s.Parcels[r][c] = 1;
  }

  RunResult result;
  try {
    if (ComputeModel(s, in.command, [&] { return ChoiceOf(options); }, status, result.grid) == RunOutcome::NoOutlet)
      throw Error(NoOutletMessage());
  } catch (const Error& e) {
    if (std::string_view(e.what()) == "The DEM holds no data") throw BadInput(e.what());
    throw;
  }
  result.rows = s.Rows;
  result.cols = s.Cols;
  return result;
}

ReadResult ReadRaster(const std::filesystem::path& file) {
  ReadResult out;
  ProjectState s;
  ReadNamingFile(file, [&] { LoadAnyRaster(file, s, out.reals); });
  out.rows = s.Rows;
  out.cols = s.Cols;
  // Idrisi parcel maps carry no cell size of their own; the edges give it.
  out.info.cellSize = s.Resolution > 0 ? s.Resolution : (s.MaxX - s.MinX) / s.Cols;
  out.info.minX = s.MinX;
  out.info.maxX = s.MaxX;
  out.info.minY = s.MinY;
  out.info.maxY = s.MaxY;
  out.info.crsWkt = s.CoordinateSystem;
  if (!s.DemNoData.empty() || s.NoDataValue) {
    out.info.nodata = s.NoDataValue;
    // Cells flagged without a value (a NaN in the file) and cells whose value is the nodata value are
    // both nodata to a reader of the array: give the flagged ones the value.
    const float value = NoDataCells::SingleOf(s.NoDataValue);
    std::size_t i = 0;
    if (!s.DemNoData.empty())
      for (std::int32_t r = 1; r <= s.Rows; ++r)
        for (std::int32_t c = 1; c <= s.Cols; ++c, ++i)
          if (s.DemNoData[i]) out.reals[r][c] = value;
  }
  return out;
}

RasterFormat FormatFor(const std::string& name, const std::string& file) {
  if (!name.empty()) {
    if (const auto f = FormatNamed(Lower(name))) return *f;
    throw BadInput("format must be one of " + FormatNameList() + " (not '" + name + "')");
  }
  if (const auto f = FormatOfExtension(file)) return *f;
  throw BadInput("cannot tell the output format from '" + file + "': end it in " + ExtensionList() +
                 ", or give format=");
}

void WriteRaster(const std::string& file, const ArrayView& values, const RasterInfo& info, RasterFormat format) {
  const std::int32_t rows = Extent(values.rows, "raster", "rows");
  const std::int32_t cols = Extent(values.cols, "raster", "columns");
  if (!std::isfinite(info.cellSize) || !(info.cellSize > 0))
    throw BadInput("The georeference's cell size must be a positive number (not " + Shortest(info.cellSize) + ")");
  std::vector<std::uint8_t> flags;
  const auto mark = [&](std::int32_t r, std::int32_t c, double v) {
    if (!std::isnan(v) && !(info.nodata && v == *info.nodata)) return;
    if (flags.empty()) flags.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0);
    flags[static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c - 1)] = 1;
  };
  Georeference geo{info.cellSize, info.minX, info.maxX, info.minY, info.maxY, info.crsWkt, info.nodata};

  if (format == RasterFormat::Idrisi32 && IsInteger(values.type)) {
    Graster g;
    g.Resize(rows, cols);
    ForEachValue(values, [&](std::int32_t r, std::int32_t c, double v) {
      if (v < -32768 || v > 32767) {
        throw BadInput("The integer array holds " + Shortest(v) + " in row " + std::to_string(r) + ", column " +
                       std::to_string(c) + "; an Idrisi parcel map holds -32768 to 32767");
      }
      g[r][c] = static_cast<std::int16_t>(v);
      mark(r, c, v);
    });
    geo.NoDataCells = flags;
    WriteIdrisi32Integer(cols, rows, file, g, geo);
    return;
  }
  Rraster g;
  g.Resize(rows, cols);
  ForEachValue(values, [&](std::int32_t r, std::int32_t c, double v) {
    g[r][c] = static_cast<float>(v);
    mark(r, c, v);
  });
  geo.NoDataCells = flags;
  hilvan::WriteRaster(format, cols, rows, file, g, geo);
}

}  // namespace hilvan::python
