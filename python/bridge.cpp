/*
 * Takes numpy memory as typed, strided views and either copies it into the engine's grids or lets
 * the engine read it window by window, then hands the result grid back. Run settles sizes,
 * placement, options and settings before it reads a cell, then takes the tiled or the in-memory
 * path. Element access goes through Typed, which picks the C++ type, and ForEach, which walks the
 * strides. Views count cells from 0, engine grids from 1 inside a border ring. Faults in the
 * caller's arrays surface as BadInput. For raster files, ReadRaster comes first and names the
 * integer type that ReadIntegers then needs.
 */
#include "python/bridge.h"

#include <gdal.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "raster/error.h"
#include "raster/formats.h"
#include "raster/gdal_raster.h"
#include "raster/idrisi_header.h"
#include "raster/input_checks.h"
#include "raster/project_state.h"
#include "raster/readers.h"
#include "raster/windows.h"
#include "raster/writers.h"
#include "terrain/fill.h"
#include "terrain/routing.h"
#include "terrain/tiled_fill.h"
#include "terrain/tiled_run.h"

namespace hilvan::python {

namespace {

// What the messages of the library's checks call the arrays, which have no file name.
constexpr const char* kDemName = "array";
constexpr const char* kParcelName = "array";

template <typename T>
T Load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // numpy arrays may be unaligned views
  return v;
}

// Calls visit(T*) with the element type of the array.
template <typename Visit>
decltype(auto) Typed(ArrayView::Type type, Visit visit) {
  using T = ArrayView::Type;
  // The null pointer carries nothing but the type, so a visitor must not dereference it. Float64
  // leaves the switch so that the function ends in a return, and every branch has to return the
  // same type.
  switch (type) {
    case T::Bool: return visit(static_cast<bool*>(nullptr));
    case T::Int8: return visit(static_cast<std::int8_t*>(nullptr));
    case T::Int16: return visit(static_cast<std::int16_t*>(nullptr));
    case T::Int32: return visit(static_cast<std::int32_t*>(nullptr));
    case T::Int64: return visit(static_cast<std::int64_t*>(nullptr));
    case T::UInt8: return visit(static_cast<std::uint8_t*>(nullptr));
    case T::UInt16: return visit(static_cast<std::uint16_t*>(nullptr));
    case T::UInt32: return visit(static_cast<std::uint32_t*>(nullptr));
    case T::UInt64: return visit(static_cast<std::uint64_t*>(nullptr));
    case T::Float32: return visit(static_cast<float*>(nullptr));
    case T::Float64: break;
  }
  return visit(static_cast<double*>(nullptr));
}

// Calls take(row, col, value) for the elements of window w (rows and columns from 0) in their own
// type T.
template <typename T, typename Take>
void ForEach(const ArrayView& a, const Window& w, Take take, const CancelFlag& cancel = CancelFlag::Never()) {
  // Strides are in bytes and may be zero or negative (broadcast or reversed views), so each row's
  // start is computed from the array's origin. In a packed Float32 array of 4 columns the strides
  // are 16 and 4, and element (2, 1) lies at byte 2*16 + 1*4 = 36. Cancelling is polled once a
  // row, which keeps the inner loop free of it.
  for (std::int64_t r = w.row; r < w.row + w.rows; ++r) {
    cancel.ThrowIfRequested();
    const std::byte* p = a.data + r * a.rowStride + w.col * a.colStride;
    for (std::int64_t c = w.col; c < w.col + w.cols; ++c, p += a.colStride) take(r, c, Load<T>(p));
  }
}

// The narrowing holds because Run, FillArray and WriteRaster pass both sizes through Extent before
// anything here sees the array.
Window Whole(const ArrayView& a) {
  return {0, 0, static_cast<std::int32_t>(a.rows), static_cast<std::int32_t>(a.cols)};
}

// Bool counts as an integer here although GdalTypeOf has no type for it: a Bool array becomes an
// integer map in Idrisi32 but goes out as reals in a GeoTIFF.
bool IsInteger(ArrayView::Type t) { return t != ArrayView::Type::Float32 && t != ArrayView::Type::Float64; }

// Without a precision argument to_chars gives the shortest text that reads back as the same
// double, so 0.1 prints as 0.1. Such text fits in 32 characters.
std::string Shortest(double v) {
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("?");
}

// Takes indices from 0 and prints them from 1, so element (0, 4) reads as row 1, column 5.
std::string At(std::int64_t row, std::int64_t col) {
  return " in row " + std::to_string(row + 1) + ", column " + std::to_string(col + 1);
}

// The gate before sizes narrow to 32 bits: 0 and 2147483648 are both refused, 2147483647 passes.
std::int32_t Extent(std::int64_t n, const char* what, const char* axis) {
  if (n < 1) throw BadInput(std::string("The ") + what + " array has " + std::to_string(n) + " " + axis +
                            "; it needs at least one row and one column");
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw BadInput(std::string("The ") + what + " array has " + std::to_string(n) + " " + axis + "; Hilvan takes at most " +
                   std::to_string(std::numeric_limits<std::int32_t>::max()));
  }
  return static_cast<std::int32_t>(n);
}

// A DEM element as the engine's single-precision elevation; flags a cell without data. A number
// that single precision cannot hold is refused, not turned into an infinite slope.
struct DemCell {
  // Empty when the caller named no value; then NaN alone marks a cell without data.
  std::optional<double> nodata;

  template <typename T>
  float operator()(std::int64_t r, std::int64_t c, T v, std::uint8_t& none) const {
    // The nodata test is made in double, before the narrowing. A nodata value of 1e300 is
    // therefore recognised although it becomes infinite as a single, and since the cell is flagged
    // the range check below lets it pass. An unflagged 1e300 is refused with its position.
    const auto d = static_cast<double>(v);
    none = std::isnan(d) || (nodata && d == *nodata) ? 1 : 0;
    const auto z = static_cast<float>(v);
    if (!none && std::isinf(z)) {
      if (std::isinf(d)) RefuseInfiniteElevation(r + 1, c + 1, kDemName);
      throw Rejection("The DEM array holds " + Shortest(d) + At(r, c) +
                      ", beyond the range of the single-precision elevations the engine computes with");
    }
    return z;
  }
};

// Parcel numbers compared in the array's own type, so that ids beyond 2^24 (or 2^53) stay apart:
// kept when all fit the parcel grid's integers, else renumbered 1..K in ascending order, 0 staying 0.
template <typename T>
class ParcelCoder {
 public:
  // The largest positive 16-bit code, hence the most parcels that the numbers 1..K can name.
  static constexpr std::size_t kMaxParcels = 32767;
  using Key = std::conditional_t<std::is_floating_point_v<T>, double,
                                 std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;

  // Reads the whole array once to decide between the two codings, because a single id outside 16
  // bits changes the code of every other parcel. Ids -3, 0, 5 and 70000 give the ranks -3, 5,
  // 70000 and so the codes 1, 0, 2 and 3; without the 70000 they would stay -3, 0 and 5.
  explicit ParcelCoder(const ArrayView& a, const CancelFlag& cancel = CancelFlag::Never()) {
    // One bit for each 16-bit value at index id + 32768, so -32768 sits at 0 and 32767 at 65535.
    // Ids outside that range go to the ordered set, which drops duplicates.
    std::bitset<65536> small;
    std::set<Key> large;
    Key last{0};
    ForEach<T>(a, Whole(a), [&](std::int64_t r, std::int64_t c, T value) {
      const Key v = static_cast<Key>(value);
      if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return;
        // Infinity equals its own truncation, so the whole-number test alone would let it through.
        if (!std::isfinite(v) || v != std::trunc(v)) {
          throw BadInput("The parcel array holds " + Shortest(v) + At(r, c) + "; parcel numbers must be whole numbers");
        }
      }
      // Zero is kept out of both sets: it must not take a rank, since it keeps its own code.
      if (v == Key{0}) return;
      if (Small(v)) {
        small.set(static_cast<std::size_t>(static_cast<std::int32_t>(v) + 32768));
      } else if (v != last && large.size() <= kMaxParcels) {
        // Parcels tend to come in runs along a row, and remembering the last id saves a set lookup
        // for each repeat. Starting from 0 is harmless because 0 never gets here. The set stops
        // growing at 32768 ids, one over the limit, which is enough for the count below to fail
        // without holding every id of a huge array.
        last = v;
        large.insert(v);
      }
    }, cancel);
    // With no id outside 16 bits the numbers are used as they stand, gaps and negatives included,
    // and the limit on the count does not apply.
    if (large.empty()) return;
    std::vector<Key> ranks;
    for (std::size_t i = 0; i < small.size(); ++i)
      if (small.test(i)) ranks.push_back(static_cast<Key>(static_cast<std::int32_t>(i) - 32768));
    // Small and large ids share the codes 1..32767, so they are counted together: 32767 small ids
    // and one large one are already too many.
    if (ranks.size() + large.size() > kMaxParcels) {
      throw BadInput("The parcel array holds more than " + std::to_string(kMaxParcels) + " parcels");
    }
    ranks.insert(ranks.end(), large.begin(), large.end());
    // The large ids were appended behind the small ones, but a large negative such as -70000
    // belongs in front. The binary search in operator() needs the full order.
    std::sort(ranks.begin(), ranks.end());
    ranks_ = std::move(ranks);
    renumbered_ = true;
  }

  std::int16_t operator()(T value) const {
    // Must follow the constructor's treatment step by step: NaN and 0 have no rank and both come
    // out as 0.
    const Key v = static_cast<Key>(value);
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) return 0;
    }
    if (v == Key{0}) return 0;
    if (!renumbered_) return static_cast<std::int16_t>(v);
    // The position in the sorted ids plus 1. The value has to be one the constructor saw: an
    // unknown id would silently get the rank of the next larger one, which is why the array must
    // not change in between.
    return static_cast<std::int16_t>(std::lower_bound(ranks_.begin(), ranks_.end(), v) - ranks_.begin() + 1);
  }

 private:
  // Unsigned keys need their own branch: compared with one, -32768 would convert to
  // 18446744073709518848 and no small id would pass.
  static bool Small(Key v) {
    if constexpr (std::is_unsigned_v<Key>) {
      return v <= 32767;
    } else {
      return v >= -32768 && v <= 32767;
    }
  }
  // Ascending and without duplicates or 0; stays empty while ids are kept as they are.
  std::vector<Key> ranks_;
  bool renumbered_ = false;
};

// The DEM as the GDAL reader takes it: values as singles, NaN or the nodata value marking a cell
// without data.
void FillDem(const ArrayView& a, std::optional<double> nodata, ProjectState& s, const CancelFlag& cancel) {
  // Needs s.Rows and s.Cols set beforehand. The flags are allocated at the first cell without
  // data, so a complete DEM leaves DemNoData empty.
  s.Dem.Resize(s.Rows, s.Cols);
  std::vector<std::uint8_t> flags;
  std::optional<double> nodataValue = nodata;
  const auto cols = static_cast<std::size_t>(s.Cols);
  const DemCell cell{nodata};
  Typed(a.type, [&]<typename T>(T*) {
    ForEach<T>(a, Whole(a), [&](std::int64_t r, std::int64_t c, T v) {
      std::uint8_t none = 0;
      s.Dem[r + 1][c + 1] = cell(r, c, v, none);
      if (!none) return;
      if (flags.empty()) flags.assign(static_cast<std::size_t>(s.Rows) * cols, 0);
      // Flags run row by row from 0 while the grid counts from 1: with 10 columns, element (2, 3)
      // is flag 23 and grid cell [3][4].
      flags[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)] = 1;
      // Reached without a nodata value only by a NaN cell, so NaN then becomes the run's nodata
      // value.
      if (!nodataValue) nodataValue = static_cast<double>(v);
    }, cancel);
  });
  s.DemNoData = std::move(flags);
  s.NoDataValue = nodataValue;
  // Comes after the cells are in place, since the ring is filled around them.
  FillBorder(s, s.Dem);
}

// Two passes over the array: the coder has to see every id before the first cell can be coded.
// Rows and Cols of s must be set.
void FillParcels(const ArrayView& a, ProjectState& s, const CancelFlag& cancel) {
  Graster& g = s.Parcels;
  g.Resize(s.Rows, s.Cols);
  Typed(a.type, [&]<typename T>(T*) {
    const ParcelCoder<T> code(a, cancel);
    ForEach<T>(a, Whole(a), [&](std::int64_t r, std::int64_t c, T v) { g[r + 1][c + 1] = code(v); }, cancel);
  });
  ZeroBorder(s, g);
}

// The arrays of a run tile by tile, read a window at a time from numpy's own memory (which the
// caller keeps alive and unchanged), by several threads at once.
class ArrayInputs final : public InputRasters {
 public:
  // The coder is built once over the whole map, so a parcel that spans several tiles has the same
  // number in each of them. A bad parcel id is therefore reported before the first tile is read.
  ArrayInputs(const RunInputs& in, const Georeference& georef, const CancelFlag& cancel) : in_(in), georef_(georef) {
    if (in.parcels) {
      Typed(in.parcels->type,
            [&]<typename T>(T*) { coder_ = std::make_shared<const ParcelCoder<T>>(*in.parcels, cancel); });
    }
  }
  std::int64_t Rows() const override { return in_.dem.rows; }
  std::int64_t Cols() const override { return in_.dem.cols; }
  double Resolution() const override { return in_.cellSize; }
  Georeference Georef() const override { return georef_; }
  std::string DemFile() const override { return kDemName; }

  // Both buffers need room for w.size() elements; they fill row by row in the order ForEach
  // visits. Row and column stay those of the whole array, so an error names the caller's cell and
  // not one inside the window. The counter and the cell converter are local, so concurrent calls
  // share no changing state here.
  void ReadDem(const Window& w, float* z, std::uint8_t* noData) override {
    CheckInside(w, Rows(), Cols());
    const DemCell cell{in_.nodata};
    std::size_t i = 0;
    Typed(in_.dem.type, [&]<typename T>(T*) {
      ForEach<T>(in_.dem, w, [&](std::int64_t r, std::int64_t c, T v) {
        z[i] = cell(r, c, v, noData[i]);
        ++i;
      });
    });
  }

  void ReadParcels(const Window& w, std::int16_t* parcel) override {
    CheckInside(w, Rows(), Cols());
    if (!in_.parcels) {
      // Parcel 1 everywhere, the same as the in-memory path gives when no parcel array came.
      std::fill(parcel, parcel + w.size(), std::int16_t{1});
      return;
    }
    std::size_t i = 0;
    Typed(in_.parcels->type, [&]<typename T>(T*) {
      // The cast back is valid because the same parcels->type picks T here and in the constructor.
      const auto& code = *std::static_pointer_cast<const ParcelCoder<T>>(coder_);
      ForEach<T>(*in_.parcels, w, [&](std::int64_t, std::int64_t, T v) { parcel[i++] = code(v); });
    });
  }

 private:
  // A reference, not a copy: the RunInputs must outlive this object.
  const RunInputs& in_;
  Georeference georef_;
  // A ParcelCoder of the parcel array's element type, held without naming it; the shared pointer
  // still destroys it as what it was made as. Null when there is no parcel array.
  std::shared_ptr<const void> coder_;
};

// The arrays' own faults the engine finds once it reads them are the caller's: ValueError.
void RethrowAsBadInput(const Error& e) {
  // Returns normally when the error is not the caller's, so a catch block calls this and then
  // rethrows. The no-data case is told by its text, which must stay equal to the engine's message.
  if (dynamic_cast<const Rejection*>(&e) || std::string_view(e.what()) == "The DEM holds no data")
    throw BadInput(e.what());
}

GridPlacement PlacementOf(const RasterInfo& i) { return {i.minX, i.maxX, i.minY, i.maxY, i.cellSize, i.crsWkt}; }

// Unknown for Bool, Int8 and the floating types; WriteRaster reads that as a sign to write reals.
GDALDataType GdalTypeOf(ArrayView::Type type) {
  using T = ArrayView::Type;
  switch (type) {
    case T::UInt8: return GDT_Byte;
    case T::UInt16: return GDT_UInt16;
    case T::Int16: return GDT_Int16;
    case T::UInt32: return GDT_UInt32;
    case T::Int32: return GDT_Int32;
    case T::UInt64: return GDT_UInt64;
    case T::Int64: return GDT_Int64;
    default: return GDT_Unknown;
  }
}

// An integer array as a GeoTIFF of its own type, so that parcel numbers beyond 2^24 stay apart;
// written under a temporary name and renamed, so the file appears complete or not at all.
void WriteIntegerGeoTiff(const std::string& file, const ArrayView& values, const RasterInfo& info) {
  GDALAllRegister();
  const GDALDataType type = GdalTypeOf(values.type);
  const std::string part = file + ".part";
  const GDALDriverH driver = GDALGetDriverByName("GTiff");
  const char* options[] = {"COMPRESS=DEFLATE", "TILED=YES", nullptr};
  const auto rows = static_cast<int>(values.rows);
  const auto cols = static_cast<int>(values.cols);
  const GDALDatasetH d = GDALCreate(driver, part.c_str(), cols, rows, 1, type, const_cast<char**>(options));
  if (!d) throw Error("Cannot write " + file);
  // GDAL's order: left edge, cell width, rotation, top edge, rotation, cell height. The height is
  // negative because rows run down from maxY: with maxY 500 and cells of 10, row 3 starts at 470.
  double transform[6] = {info.minX, info.cellSize, 0, info.maxY, 0, -info.cellSize};
  GDALSetGeoTransform(d, transform);
  if (!info.crsWkt.empty()) GDALSetProjection(d, info.crsWkt.c_str());
  const GDALRasterBandH band = GDALGetRasterBand(d, 1);
  if (info.nodata) GDALSetRasterNoDataValue(band, *info.nodata);
  // GDAL takes the cells straight from numpy's memory by their strides, column spacing first, then
  // row spacing. The const_cast is there because the call serves both directions; a write only
  // reads the buffer.
  const CPLErr e = GDALRasterIOEx(band, GF_Write, 0, 0, cols, rows, const_cast<std::byte*>(values.data), cols, rows,
                                  type, values.colStride, values.rowStride, nullptr);
  // Closing flushes the blocks GDAL still holds, so it has to come before the rename, and it
  // releases the file before a failed one is removed.
  GDALClose(d);
  std::error_code ec;
  if (e != CE_None) {
    std::filesystem::remove(part, ec);
    throw Error("Cannot write " + file);
  }
  std::filesystem::rename(part, file, ec);
  if (ec) throw Error("Cannot write " + file + ": " + ec.message());
}

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string Lower(std::string text) {
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

}  // namespace

// Passes on to the overload that a subclass supplies. Only the two long stages carry a real
// fraction; the default branch drops the stages without a name here.
void ProgressSink::Report(const Progress& progress) {
  switch (progress.stage) {
    case Stage::Data:
      return Report("reading", 0.0);
    case Stage::PleaseWait:
      return Report("preparing", 0.0);
    case Stage::PitCorrections:
      return Report("pit correction", 0.0);
    case Stage::UpslopeArea:
      return Report("upslope area", progress.Fraction());
    case Stage::LS:
      return Report("ls", progress.Fraction());
    case Stage::WritingOutput:
      return Report("writing", 0.0);
    default:
      return;
  }
}

RunResult Run(const RunInputs& in, StatusSink& status) {
  // NaN equals nothing, itself included, so as a nodata value it could never match a cell.
  if (in.nodata && std::isnan(*in.nodata)) throw BadInput("nodata must be a number; NaN cells are nodata already");
  const std::int32_t demRows = Extent(in.dem.rows, "DEM", "rows");
  const std::int32_t demCols = Extent(in.dem.cols, "DEM", "columns");
  // As in a run from files, the parcel map comes last and its size is the run's.
  const std::int32_t rows = in.parcels ? Extent(in.parcels->rows, "parcel", "rows") : demRows;
  // Without a parcel array the DEM's own size is used, and the size check below then holds by
  // itself.
  const std::int32_t cols = in.parcels ? Extent(in.parcels->cols, "parcel", "columns") : demCols;
  FileRunRequest request;
  request.command = in.command;
  request.settings = in.settings;
  request.readSettings = in.settings.has_value();
  request.options = in.options;
  ModelChoice choice;
  try {
    CheckSameSize(demRows, demCols, rows, cols, kParcelName);
    CheckCellArea(in.cellSize, rows, cols, kDemName);
    RefuseGeographicDem(in.crsWkt, kDemName);
    // The two grids can be compared only when the caller knows where both lie; with one placement
    // missing, equal size is the sole requirement.
    if (in.demPlace && in.parcelPlace) {
      CheckParcelPlacement(PlacementOf(*in.demPlace), PlacementOf(*in.parcelPlace), rows, cols, kParcelName);
    }
  } catch (const Error& e) {
    throw BadInput(e.what());  // the caller's arrays, not the engine, are at fault
  }
  // Outside the try blocks on purpose of type: faults in settings or options keep their own
  // exception and do not become BadInput.
  choice = LoadRunChoice(request);

  bool tiles = false;
  try {
    tiles = RunsTileByTile(rows, cols, in.options, "array", OptionSpelling::Keyword);
  } catch (const OptionError&) {
    // Caught ahead of Error so that a wrong option reaches the caller as OptionError.
    throw;
  } catch (const Error& e) {
    throw BadInput(e.what());  // the caller's array is too large for the order it asked for
  }

  RunResult result;
  result.rows = rows;
  result.cols = cols;
  if (tiles) {
    // Replaces whatever order the options or settings chose; the in-memory path keeps theirs.
    choice.order = CellOrderKind::Stable;
    // Without a placement the grid starts at 0, 0: 200 columns of 5 give a maxX of 1000.
    Georeference georef{in.cellSize, 0, cols * in.cellSize, 0, rows * in.cellSize, in.crsWkt, in.nodata, {}};
    if (in.demPlace) georef = {in.cellSize, in.demPlace->minX, in.demPlace->maxX, in.demPlace->minY,
                               in.demPlace->maxY, in.crsWkt, in.nodata, {}};
    status.Report({Stage::PleaseWait});
    // This already scans the parcel array. It can stand before the try because the coder throws
    // BadInput itself.
    ArrayInputs inputs(in, georef, status.cancel());
    MemoryOutput output(rows, cols);
    tiled::TiledOptions options;
    options.tileSize = in.options.TileSize();
    options.memoryBytes = in.options.Memory();
    // On when the tile size is 0; a size the caller gave leaves it off.
    options.shrinkToFit = options.tileSize == 0;
    options.allowSlow = in.options.AllowSlow();
    tiled::LocalExchange exchange;
    RunOutcome outcome = RunOutcome::Done;
    try {
      std::optional<tiled::FilledInputs> filled;
      // The filled DEM is a layer over the same inputs. It is declared ahead of the run and
      // destroyed after it, because the run reads through it.
      if (choice.fill) {
        tiled::FillOptions fill;
        fill.memoryBytes = options.memoryBytes;
        filled.emplace(inputs, std::filesystem::path{}, fill, exchange, status);
      }
      // The cast gives both branches a common base, so source refers to one of the two objects.
      InputRasters& source = filled ? static_cast<InputRasters&>(*filled) : inputs;
      outcome = tiled::RunTiled(source, &output, in.command, choice, options, exchange, status);
    } catch (const Error& e) {
      // Throws BadInput for a fault in the arrays; otherwise control comes back and the original
      // exception goes on.
      RethrowAsBadInput(e);
      throw;
    }
    if (outcome == RunOutcome::NoOutlet) throw Error(NoOutletMessage());
    result.grid = std::move(output.grid());
    return result;
  }

  ProjectState s;
  s.Rows = rows;
  s.Cols = cols;
  s.Resolution = in.cellSize;
  s.MaxX = s.Cols * in.cellSize;
  s.MaxY = s.Rows * in.cellSize;
  s.CoordinateSystem = in.crsWkt;
  // Before a cell is copied: a huge (perhaps broadcast) array is refused at once.
  RequireMemoryForRun(s, rows, cols);
  status.Report({Stage::PleaseWait});
  try {
    FillDem(in.dem, in.nodata, s, status.cancel());
    if (in.parcels) {
      FillParcels(*in.parcels, s, status.cancel());
    } else {
      s.Parcels.Resize(s.Rows, s.Cols);
      for (std::int32_t r = 1; r <= s.Rows; ++r)
        for (std::int32_t c = 1; c <= s.Cols; ++c) s.Parcels[r][c] = 1;
    }
    // Needs the finished DEM and its flags, hence after FillDem.
    CheckElevations(s.Dem, rows, cols, in.cellSize, s.DemNoData, kDemName);
  } catch (const Rejection& e) {
    // Rejections from single cells and from the elevation check end here. A bad parcel id is
    // already BadInput, which is no Error, and passes by.
    throw BadInput(e.what());
  }
  RunOutcome outcome = RunOutcome::Done;
  try {
    // The choice was loaded before any cell was copied, so the callback just returns it. The
    // result is written directly into result.grid.
    outcome = ComputeModel(s, in.command, [&] { return choice; }, status, result.grid);
  } catch (const Error& e) {
    RethrowAsBadInput(e);
    throw;
  }
  if (outcome == RunOutcome::NoOutlet) throw Error(NoOutletMessage());
  return result;
}

void RunFiles(const FileRunRequest& request, StatusSink& status) {
  // Exceptions from ExecuteRun pass unchanged; a missing outlet is a return value there and
  // becomes an exception here.
  if (ExecuteRun(request, status) == RunOutcome::NoOutlet) throw Error(NoOutletMessage());
}

RunResult FillArray(const ArrayView& dem, std::optional<double> nodata, StatusSink& status) {
  if (nodata && std::isnan(*nodata)) throw BadInput("nodata must be a number; NaN cells are nodata already");
  ProjectState s;
  s.Rows = Extent(dem.rows, "DEM", "rows");
  s.Cols = Extent(dem.cols, "DEM", "columns");
  status.Report({Stage::PleaseWait});
  // The order matters: this sizes and flags the DEM, the filling then changes it in place, and the
  // grid is finally moved out of s.
  FillDem(dem, nodata, s, status.cancel());
  FillDepressions(s, status.cancel());
  RunResult result;
  result.rows = s.Rows;
  result.cols = s.Cols;
  result.grid = std::move(s.Dem);
  return result;
}

ReadResult ReadRaster(const std::filesystem::path& file) {
  CheckInputFile(file);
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
  using T = ArrayView::Type;
  // The cells are in hand as reals by now; what remains is to learn whether the file stores
  // integers, since singles lose whole numbers beyond 2^24.
  const RasterFormat format = ReadingFormatOf(file);
  if (format == RasterFormat::GeoTiff) {
    GDALAllRegister();
    const GDALDatasetH d = GDALOpen(file.c_str(), GA_ReadOnly);
    // If this second opening fails, the integer type stays empty and the reals are still returned.
    // Floating types end the same way.
    if (d) {
      switch (GDALGetRasterDataType(GDALGetRasterBand(d, 1))) {
        case GDT_Byte: out.integers = T::UInt8; break;
        case GDT_UInt16: out.integers = T::UInt16; break;
        case GDT_Int16: out.integers = T::Int16; break;
        case GDT_UInt32: out.integers = T::UInt32; break;
        case GDT_Int32: out.integers = T::Int32; break;
        case GDT_UInt64: out.integers = T::UInt64; break;
        case GDT_Int64: out.integers = T::Int64; break;
        default: break;
      }
      GDALClose(d);
    }
  } else {
    // An Idrisi parcel map of integers: its 16-bit values are exact in the reals read.
    const IdrisiPair pair = IdrisiPairOf(file);
    // The format test comes first so that no Idrisi header is looked for beside a Surfer file.
    if (format != RasterFormat::Surfer && IdrisiHeaderLines(FindIdrisiHeader(file), pair.idrisi32).Value(2) == "integer")
      out.integers = T::Int16;
  }
  return out;
}

void ReadIntegers(const std::filesystem::path& file, ArrayView::Type type, void* cells, std::int32_t rows,
                  std::int32_t cols) {
  using T = ArrayView::Type;
  // For these formats ReadRaster names no integer type but Int16, so the buffer is taken as 16-bit
  // cells without a look at `type`.
  if (ReadingFormatOf(file) != RasterFormat::GeoTiff) {
    // Read again as reals: whole numbers of 16 bits, exact in single precision.
    ReadResult again = ReadRaster(file);
    auto* out = static_cast<std::int16_t*>(cells);
    for (std::int32_t r = 1; r <= rows; ++r)
      for (std::int32_t c = 1; c <= cols; ++c) *out++ = static_cast<std::int16_t>(again.reals[r][c]);
    return;
  }
  GDALDataType gdalType = GDT_Unknown;
  switch (type) {
    case T::UInt8: gdalType = GDT_Byte; break;
    case T::UInt16: gdalType = GDT_UInt16; break;
    case T::Int16: gdalType = GDT_Int16; break;
    case T::UInt32: gdalType = GDT_UInt32; break;
    case T::Int32: gdalType = GDT_Int32; break;
    case T::UInt64: gdalType = GDT_UInt64; break;
    case T::Int64: gdalType = GDT_Int64; break;
    default: throw Error("Not an integer raster: " + file.string());
  }
  const GDALDatasetH d = GDALOpen(file.c_str(), GA_ReadOnly);
  if (!d) throw Error("Cannot open " + file.string());
  // Spacings of 0 mean tightly packed cells. GDAL converts when the buffer type differs from the
  // band's, so values are exact because `type` is the one ReadRaster reported. The file is closed
  // before the outcome is tested, so a failed read does not leave it open.
  const CPLErr e = GDALRasterIO(GDALGetRasterBand(d, 1), GF_Read, 0, 0, cols, rows, cells, cols, rows, gdalType, 0, 0);
  GDALClose(d);
  if (e != CE_None) throw Error("Cannot read " + file.string());
}

RasterFormat FormatFor(const std::string& name, const std::string& file) {
  // Lowercased first, so that GeoTIFF and geotiff name the same format.
  return ResolveOutputFormat(file, Lower(name), "format");
}

void WriteRaster(const std::string& file, const ArrayView& values, const RasterInfo& info, RasterFormat format) {
  const std::int32_t rows = Extent(values.rows, "raster", "rows");
  const std::int32_t cols = Extent(values.cols, "raster", "columns");
  // Zero, negative, infinite and NaN sizes all fail here, before a file is touched.
  if (!std::isfinite(info.cellSize) || !(info.cellSize > 0))
    throw BadInput("The georeference's cell size must be a positive number (not " + Shortest(info.cellSize) + ")");
  CheckOutputName(file, format);
  std::vector<std::uint8_t> flags;
  // Allocates the flags at the first nodata cell and leaves them empty if there is none. The
  // integer GeoTIFF route does not use it: there the nodata value is set on the band.
  const auto mark = [&](std::int64_t r, std::int64_t c, double v) {
    if (!std::isnan(v) && !(info.nodata && v == *info.nodata)) return;
    if (flags.empty()) flags.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0);
    flags[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] = 1;
  };
  Georeference geo{info.cellSize, info.minX, info.maxX, info.minY, info.maxY, info.crsWkt, info.nodata};

  if (format == RasterFormat::Idrisi32 && IsInteger(values.type)) {
    Graster g;
    g.Resize(rows, cols);
    Typed(values.type, [&]<typename T>(T*) {
      ForEach<T>(values, Whole(values), [&](std::int64_t r, std::int64_t c, T value) {
        // A double is enough for the range test: 64-bit integers that it rounds lie far outside 16
        // bits.
        const auto v = static_cast<double>(value);
        if (v < -32768 || v > 32767) {
          throw BadInput("The integer array holds " + Shortest(v) + At(r, c) +
                         "; an Idrisi parcel map holds -32768 to 32767");
        }
        g[r + 1][c + 1] = static_cast<std::int16_t>(v);
        mark(r, c, v);
      });
    });
    geo.NoDataCells = flags;
    WriteIdrisi32Integer(cols, rows, file, g, geo);
    return;
  }
  // Bool and Int8 arrays go on to the reals below, which hold their values exactly.
  if (format == RasterFormat::GeoTiff && GdalTypeOf(values.type) != GDT_Unknown) {
    WriteIntegerGeoTiff(file, values, info);
    return;
  }
  Rraster g;
  g.Resize(rows, cols);
  Typed(values.type, [&]<typename T>(T*) {
    ForEach<T>(values, Whole(values), [&](std::int64_t r, std::int64_t c, T value) {
      // The grid takes the value as a single, so 16777217 would be stored as 16777216, while the
      // nodata test works on the value before that narrowing.
      g[r + 1][c + 1] = static_cast<float>(value);
      mark(r, c, static_cast<double>(value));
    });
  });
  geo.NoDataCells = flags;
  // Qualified to reach the engine's writer instead of this function's own name.
  hilvan::WriteRaster(format, cols, rows, file, g, geo);
}

}  // namespace hilvan::python
