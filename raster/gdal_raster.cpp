// Rasters of the other GIS formats, read and written through the GDAL library.
#include "raster/gdal_raster.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <fcntl.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "raster/cores.h"
#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/formats.h"
#include "raster/gdal_support.h"
#include "raster/idrisi_header.h"
#include "raster/input_checks.h"
#include "raster/parcel_numbers.h"
#include "raster/reader_support.h"
#include "raster/readers.h"
#include "raster/writer_support.h"
#include "raster/writers.h"

namespace hilvan {

namespace fs = std::filesystem;

namespace gdal {

// GDAL finds no driver to open or create a file until they are registered, so every function here
// that opens or creates a dataset calls this first. The once flag makes it cheap to repeat, and a
// second thread waits until the first has finished registering.
void RegisterDrivers() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

// The string is static because WriteGeoTiff puts its c_str() into the option list handed to GDAL;
// with 8 cores it reads "NUM_THREADS=8".
const std::string& CompressThreads() {
  static const std::string option = "NUM_THREADS=" + std::to_string(Cores());
  return option;
}

namespace {

// The system's error at the library's first failure on this thread: by the time the library gives
// up, its later calls have often replaced errno (a full disk then reads as a broken directory).
thread_local int firstFailureErrno = 0;

// Warnings are passed over. Once a non-zero errno is stored, later failures cannot replace it
// until the next QuietErrors clears it. Nothing is printed, and GDAL keeps the message text
// itself, which is where LastMessage finds it.
void CPL_STDCALL NoteFailure(CPLErr kind, CPLErrorNum, const char*) {
  if (kind >= CE_Failure && firstFailureErrno == 0) firstFailureErrno = errno;
}

bool IsFullDiskErrno(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

}  // namespace

// Clearing both the library's last error and the stored errno means that whatever is found
// afterwards belongs to the calls made in this scope. A nested QuietErrors therefore also wipes
// what the outer one had gathered. The handler stack belongs to the thread, so the object has to
// be destroyed on the thread that made it.
QuietErrors::QuietErrors() {
  CPLPushErrorHandler(NoteFailure);
  CPLErrorReset();
  firstFailureErrno = 0;
}

QuietErrors::~QuietErrors() { CPLPopErrorHandler(); }

// With its auxiliary metadata on, GDAL may write an .aux.xml file named after the dataset, which
// here would be the pending file's name and not the target's. The option is set for this thread
// only, and the destructor removes the thread's value so that the general configuration applies
// again.
NoSideFiles::NoSideFiles() { CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO"); }
NoSideFiles::~NoSideFiles() { CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr); }

// Returns a copy, because the library's buffer is overwritten by its next error.
std::string LastMessage(const std::string& otherwise) {
  const char* m = CPLGetLastErrorMsg();
  return m && *m ? std::string(m) : otherwise;
}

std::string Shortest(double v) {
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("?");
}

// Every full read of a raster starts here: the file is opened, checked against what the grids can
// represent, and its geometry brought to plain minimum and maximum edges plus two flip flags. The
// band belongs to the dataset in the same Source, so it may be used only while that Source lives.
Source Open(const fs::path& file) {
  RegisterDrivers();
  std::error_code ec;
  // GDAL's virtual paths (/vsizip/..., /vsicurl/...) are not files on disk.
  if (!file.string().starts_with("/vsi") && !fs::exists(file, ec)) throw Error("File not found: " + file.string());
  QuietErrors quiet;
  Source s;
  s.ds.reset(GDALOpenEx(file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  if (!s.ds) {
    // One line: the library's reason, when it gives one, only as a hint after ours.
    std::string reason = LastMessage("");
    // Library messages can span several lines; the breaks become blanks before the text goes into
    // the parentheses.
    std::replace_if(reason.begin(), reason.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    throw Rejection(file.string() + " is not a raster Hilvan can read" + (reason.empty() ? "" : " (" + reason + ")"));
  }
  // A count of 0 is refused as well, as for a container file that only lists subdatasets.
  const int bands = GDALGetRasterCount(s.ds.get());
  if (bands != 1)
    throw Rejection(file.string() + " has " + std::to_string(bands) + " bands; Hilvan reads single-band rasters");
  s.band = GDALGetRasterBand(s.ds.get(), 1);
  s.cols = GDALGetRasterXSize(s.ds.get());
  s.rows = GDALGetRasterYSize(s.ds.get());
  CheckRasterSize(s.rows, s.cols, file);

  double gt[6] = {0, 1, 0, 0, 0, 1};
  if (GDALGetGeoTransform(s.ds.get(), gt) != CE_None)
    throw Rejection(file.string() + " has no georeference, so its cell size is not known");
  // Terms 2 and 4 of the geotransform shift x with the row and y with the column. The edges
  // computed below from the corner and cell size hold only when both are zero.
  if (gt[2] != 0 || gt[4] != 0) throw Rejection(file.string() + " is rotated; Hilvan reads north-up rasters");
  const double w = std::fabs(gt[1]);
  const double h = std::fabs(gt[5]);
  CheckCellSize(w, file);
  CheckCellSize(h, file);
  // The tolerance is relative, so that it suits cells of any unit: at a width of 30 the sides may
  // differ by 3e-8, enough for rounding in a stored header.
  if (std::fabs(w - h) > 1e-9 * std::max(w, h)) {
    throw Rejection("Cells of " + file.string() + " are not square (" + Shortest(w) + " x " + Shortest(h) + ")");
  }
  s.resolution = w;
  // A usual file has a positive x step and a negative y step. With gt[0] = 500, gt[1] = -10 and 4
  // columns, xEnd is 460, so the edges become 460 and 500 and flipCols tells the readers to mirror
  // each row.
  s.flipCols = gt[1] < 0;
  s.flipRows = gt[5] > 0;
  const double xEnd = gt[0] + s.cols * gt[1];
  const double yEnd = gt[3] + s.rows * gt[5];
  s.minX = std::min(gt[0], xEnd);
  s.maxX = std::max(gt[0], xEnd);
  s.minY = std::min(gt[3], yEnd);
  s.maxY = std::max(gt[3], yEnd);

  int hasNoData = 0;
  // The returned number means something only when the flag is set; otherwise nodata stays empty,
  // so that no real value is taken for a gap.
  const double nodata = GDALGetRasterNoDataValue(s.band, &hasNoData);
  if (hasNoData) s.nodata = nodata;
  const char* wkt = GDALGetProjectionRef(s.ds.get());
  if (wkt) s.coordinateSystem = wkt;
  return s;
}

bool IsNoData(double v, const std::optional<double>& nodata) {
  // A NaN is never an elevation or a parcel, whatever the file says its nodata value is.
  return std::isnan(v) || (nodata && v == *nodata);
}

namespace {

// Whether the folder of `file` has no room left (less than a few blocks).
bool FolderIsFull(const fs::path& file) {
  // Uses the blocks open to ordinary users: 15 free blocks of 4096 bytes count as full, 16 do not.
  // A bare file name is looked up in the current folder, and a folder that cannot be queried
  // counts as not full.
  struct statvfs st {};
  const fs::path folder = file.parent_path();
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize < 64u * 1024u;
}

}  // namespace

// Throws on both paths, which WriteGeoTiff relies on after a null driver or dataset. Call it
// before another QuietErrors is made, since that would clear both the stored errno and the
// message.
void ThrowWriteFailure(const fs::path& file, const char* otherwise) {
  // The library's own words for a full disk are a raw line about strips and offsets.
  if (IsFullDiskErrno(errno) || IsFullDiskErrno(firstFailureErrno) || FolderIsFull(file))
    throw Error(FileErrorText(ENOSPC, file));
  throw Error(MessageNamingFile(LastMessage(otherwise), file));
}

// Row and column count from 1, as the user sees them. Nodata must be filtered out beforehand,
// because a NaN would be refused here. The range is not checked: 12.5 and infinity fail, while -3
// and 100000 pass, and large numbers are left to the renumbering.
void CheckParcelNumber(double v, std::int64_t row, std::int64_t column, const fs::path& file) {
  if (!std::isfinite(v) || v != std::trunc(v)) {
    throw Error("The parcel map " + file.string() + " holds " + Shortest(v) + " in row " + std::to_string(row) +
                ", column " + std::to_string(column) + "; parcel numbers must be whole numbers");
  }
}

// The optional is empty when there are too many different numbers to renumber. ParcelOf does a
// binary search in the list, so it has to be in ascending order.
std::vector<double> RenumberingOf(const ParcelNumbers& numbers, const fs::path& file) {
  auto distinct = numbers.Distinct();
  if (!distinct) {
    throw Error("The parcel map " + file.string() + " holds more than " + std::to_string(ParcelNumbers::kMaxParcels) +
                " parcels");
  }
  return std::move(*distinct);
}

// Without a list the number is kept, and one outside 16 bits becomes 0, as converting it would be
// undefined. With a list the result is the position counted from 1: in {7, 40000, 100000}, 40000
// becomes 2. The list must contain v, or a neighbour's position would come back. Parcel 0 stays 0
// in both modes.
std::int16_t ParcelOf(double v, const std::optional<double>& nodata, const std::vector<double>* distinct) {
  if (IsNoData(v, nodata)) return 0;
  if (!distinct) return v >= -32768 && v <= 32767 ? static_cast<std::int16_t>(v) : std::int16_t{0};
  if (v == 0) return 0;
  const auto at = std::lower_bound(distinct->begin(), distinct->end(), v);
  return static_cast<std::int16_t>(at - distinct->begin() + 1);
}

}  // namespace gdal

namespace {

using namespace gdal;

// Calls take(row, values) for every row, north to south and west to east whatever the file's
// order; `row` counts from 1 and `values` is indexed from 0.
template <typename Take>
void ReadRows(const Source& s, const fs::path& file, Take take) {
  std::vector<double> values(static_cast<std::size_t>(s.cols));
  QuietErrors quiet;
  // With flipRows the first row read is the southernmost: of 5 rows, y = 0 is passed on as row 5
  // and y = 4 as row 1. A callback must therefore place values by the row number it gets and not
  // by the order of the calls.
  for (std::int32_t y = 0; y < s.rows; ++y) {
    // Reading as doubles keeps 32-bit integers exact, which floats would not above 16777216;
    // parcel numbers depend on that.
    if (GDALRasterIO(s.band, GF_Read, 0, y, s.cols, 1, values.data(), s.cols, 1, GDT_Float64, 0, 0) != CE_None)
      throw Error(MessageNamingFile(LastMessage("Read error"), file));
    if (s.flipCols) std::reverse(values.begin(), values.end());
    take(s.flipRows ? s.rows - y : y + 1, static_cast<const std::vector<double>&>(values));
  }
}

// Leaves Resolution alone, because only the DEM reader may set it. Both callers come here after
// all cells have been read, so a read error cannot leave new edges with an old grid.
void CommitEdges(const Source& s, ProjectState& state) {
  state.Rows = s.rows;
  state.Cols = s.cols;
  state.MinX = s.minX;
  state.MaxX = s.maxX;
  state.MinY = s.minY;
  state.MaxY = s.maxY;
}


}  // namespace

// Goes through Open, so a raster that could not be loaded, such as a rotated one, throws here too.
std::pair<std::int32_t, std::int32_t> GdalRasterSize(const fs::path& chosen) {
  const Source s = Open(chosen);
  return {s.rows, s.cols};
}

std::vector<fs::path> GdalFilesOf(const fs::path& chosen) {
  RegisterDrivers();
  QuietErrors quiet;
  const Dataset ds(GDALOpenEx(chosen.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  std::vector<fs::path> files;
  if (!ds) return files;
  // The list may be null and is the caller's to free, hence the test in the loop and the
  // CSLDestroy.
  char** list = GDALGetFileList(ds.get());
  for (char** p = list; p && *p; ++p) files.emplace_back(*p);
  CSLDestroy(list);
  return files;
}

// A DEM whose coordinate system is empty or cannot be parsed passes, since IsGeographic answers
// false for it.
void RefuseGeographicDem(const std::string& wkt, const std::string& file) {
  if (!IsGeographic(wkt)) return;
  throw Rejection("The DEM " + file +
                  " is in geographic coordinates (cells in degrees), so its slopes would be meaningless; "
                  "reproject it to a projected coordinate system in metres first (gdalwarp -t_srs EPSG:...)");
}

bool IsGeographic(const std::string& wkt) {
  if (wkt.empty()) return false;
  QuietErrors quiet;
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  // The import moves the pointer it is given forward through the text, so it gets a local one; the
  // string itself is not changed.
  char* text = const_cast<char*>(wkt.c_str());
  const bool geographic = OSRImportFromWkt(srs, &text) == OGRERR_NONE && OSRIsGeographic(srs) != 0;
  OSRDestroySpatialReference(srs);
  return geographic;
}

bool LoadGdalSample(const fs::path& chosen, std::int32_t rows, std::int32_t cols, ProjectState& state,
                    Rraster& grid) {
  const Source s = Open(chosen);
  // Compared in 64 bits, as 50000 x 50000 cells already overflow 32. An equal count also returns
  // false.
  if (static_cast<std::int64_t>(s.rows) * s.cols <= static_cast<std::int64_t>(rows) * cols) return false;
  Rraster fresh;
  fresh.Resize(rows, cols);
  std::vector<double> values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  {
    QuietErrors quiet;
    // Each block is visited once, so a small block cache suffices; GDAL's default (a share of the
    // machine's memory) would fill up with the whole raster.
    const GIntBig cache = GDALGetCacheMax64();
    // This limit is shared by the whole process. It is only ever lowered, to 64 MiB at most.
    GDALSetCacheMax64(std::min<GIntBig>(cache, GIntBig{64} << 20));
    // GDAL picks the nearest cell for each sample and takes it from an overview when there is one.
    const CPLErr read =
        GDALRasterIO(s.band, GF_Read, 0, 0, s.cols, s.rows, values.data(), cols, rows, GDT_Float64, 0, 0);
    // Restored before the result is checked, so that the throw below cannot leave the small limit
    // in place.
    GDALSetCacheMax64(cache);
    if (read != CE_None) throw Error(MessageNamingFile(LastMessage("Read error"), chosen));
  }
  std::vector<std::uint8_t> nodata;
  const std::size_t width = static_cast<std::size_t>(cols);
  for (std::int32_t y = 0; y < rows; ++y) {
    // Same turning as in ReadRows, here on the picture's own rows and columns: of 4 rows, y = 0
    // lands in row 4 when flipped. Grid rows and columns count from 1, while c and the mask count
    // from 0.
    const std::int32_t r = s.flipRows ? rows - y : y + 1;
    for (std::size_t x = 0; x < width; ++x) {
      const double v = values[static_cast<std::size_t>(y) * width + x];
      const std::size_t c = s.flipCols ? width - 1 - x : x;
      fresh[r][c + 1] = static_cast<float>(v);
      if (!IsNoData(v, s.nodata)) continue;
      // The mask is allocated at the first nodata cell, so an empty mask means there are none. It
      // runs row by row: row 2, c = 3 at a width of 10 is entry 13.
      if (nodata.empty()) nodata.assign(static_cast<std::size_t>(rows) * width, 0);
      nodata[static_cast<std::size_t>(r - 1) * width + c] = 1;
    }
  }
  state.Rows = rows;
  state.Cols = cols;
  state.MinX = s.minX;
  state.MaxX = s.maxX;
  state.MinY = s.minY;
  state.MaxY = s.maxY;
  // The width of one picture pixel, not of a raster cell: 10000 map units across 500 pixels give
  // 20.
  state.Resolution = (s.maxX - s.minX) / cols;
  state.DemNoData = std::move(nodata);
  state.NoDataValue = s.nodata;
  state.CoordinateSystem = s.coordinateSystem;
  grid = std::move(fresh);
  return true;
}

// Works into a fresh grid and hands over edges, mask and grid only after the last check, so a
// refused DEM does not replace the loaded one. The size, coordinate system and memory checks need
// only the header and come before any cell is read.
std::string LoadGdalDem(const fs::path& chosen, ProjectState& state, Rraster& grid) {
  const Source s = Open(chosen);
  CheckHeaderSize(state, grid, s.rows, s.cols, chosen);
  if (IsRunDem(state, grid)) {
    // Before the elevations are looked at: in degrees every range of heights looks too steep.
    RefuseGeographicDem(s.coordinateSystem, chosen.string());
    CheckCellArea(s.resolution, s.rows, s.cols, chosen);
  }
  RequireMemory(state, grid, s.rows, s.cols, chosen);
  Rraster fresh = FreshGrid(s.rows, s.cols, grid);
  std::vector<std::uint8_t> nodata;
  std::optional<double> nodataValue = s.nodata;
  const std::size_t cols = static_cast<std::size_t>(s.cols);
  ReadRows(s, chosen, [&](std::int32_t r, const std::vector<double>& values) {
    float* row = fresh[r] + 1;
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = values[c];
      row[c] = static_cast<float>(v);
      if (!IsNoData(v, s.nodata)) continue;
      if (nodata.empty()) nodata.assign(static_cast<std::size_t>(s.rows) * cols, 0);
      nodata[static_cast<std::size_t>(r - 1) * cols + c] = 1;
      if (!nodataValue) nodataValue = v;  // NaN cells in a file that names no nodata value
    }
  });
  // Needs the finished mask, so that nodata values are not judged as heights.
  if (IsRunDem(state, grid)) CheckElevations(fresh, s.rows, s.cols, s.resolution, nodata, chosen);

  CommitEdges(s, state);
  state.Resolution = s.resolution;
  state.DemNoData = std::move(nodata);
  state.NoDataValue = nodataValue;
  state.CoordinateSystem = s.coordinateSystem;
  grid = std::move(fresh);
  // Comes last because it works on the new grid together with the sizes just stored in the state.
  FillBorder(state, grid);
  return chosen.string();
}

std::string LoadGdalParcels(const fs::path& chosen, ProjectState& state, Graster& grid) {
  const Source s = Open(chosen);
  CheckHeaderSize(state, grid, s.rows, s.cols, chosen);
  // Decided while the state still describes what was loaded before; the sizes and edges are
  // overwritten further down.
  const bool takeEdges = ParcelEdgesApply(state, grid,
                                          {.minX = s.minX,
                                           .maxX = s.maxX,
                                           .minY = s.minY,
                                           .maxY = s.maxY,
                                           .cellSize = s.resolution,
                                           .coordinateSystem = s.coordinateSystem},
                                          s.rows, s.cols, chosen);
  RequireMemory(state, grid, s.rows, s.cols, chosen);
  Graster fresh = FreshGrid(s.rows, s.cols, grid);
  const std::size_t cols = static_cast<std::size_t>(s.cols);
  ParcelNumbers numbers;
  // The first pass checks and collects every number and already stores those that fit. Most memory
  // is saved this way, as the doubles of only one row are held at a time.
  ReadRows(s, chosen, [&](std::int32_t r, const std::vector<double>& values) {
    std::int16_t* row = fresh[r] + 1;
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = values[c];
      if (!IsNoData(v, s.nodata)) {
        CheckParcelNumber(v, r, static_cast<std::int64_t>(c) + 1, chosen);
        numbers.Add(v);
      }
      row[c] = ParcelOf(v, s.nodata, nullptr);
    }
  });
  // The numbers do not fit as they are, so the file is read a second time and every cell is
  // overwritten with its position in the list, including the zeros the first pass put in for
  // numbers out of range.
  if (numbers.NeedsRenumbering()) {
    const std::vector<double> distinct = RenumberingOf(numbers, chosen);
    ReadRows(s, chosen, [&](std::int32_t r, const std::vector<double>& values) {
      std::int16_t* row = fresh[r] + 1;
      for (std::size_t c = 0; c < cols; ++c) row[c] = ParcelOf(values[c], s.nodata, &distinct);
    });
  }

  // A parcel map never sets the cell size, and never the edges of a DEM with a coordinate system.
  if (takeEdges) {
    CommitEdges(s, state);
  } else {
    state.Rows = s.rows;
    state.Cols = s.cols;
  }
  if (state.CoordinateSystem.empty()) state.CoordinateSystem = s.coordinateSystem;
  grid = std::move(fresh);
  ZeroBorder(state, grid);
  return chosen.filename().string();
}

namespace {

// Asks for the size only, without Open's checks on bands and georeference. Inside this unnamed
// namespace it hides the public function of the same name, so HeaderSize gets this one. Its short
// message goes no further than the catch there.
RasterSize GdalRasterSize(const fs::path& file) {
  RegisterDrivers();
  QuietErrors quiet;
  const Dataset ds(GDALOpenEx(file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  if (!ds) throw Error("not a raster");
  return {GDALGetRasterYSize(ds.get()), GDALGetRasterXSize(ds.get())};
}

// An Error while reading the header becomes "size unknown", which makes CheckRunInputSizes skip
// its comparison.
std::optional<RasterSize> HeaderSize(const fs::path& file) {
  try {
    switch (ReadingFormatOf(file)) {
      case RasterFormat::Idrisi16:
      case RasterFormat::Idrisi32:
        return IdrisiRasterSize(file);
      case RasterFormat::Surfer:
        return SurferGridSize(file);
      case RasterFormat::GeoTiff:
        return GdalRasterSize(file);
    }
  } catch (const Error&) {
  }
  return std::nullopt;
}

}  // namespace

void CheckRunInputSizes(const fs::path& dem, const fs::path& parcels) {
  const auto demSize = HeaderSize(dem);
  const auto parcelSize = HeaderSize(parcels);
  if (demSize && parcelSize) CheckSameSize(demSize->rows, demSize->cols, parcelSize->rows, parcelSize->cols, parcels);
}

// Arguments are checked before the pending file is made. The inner block then closes the dataset
// and looks for errors before the commit, so a failed write leaves an earlier file at the target
// untouched.
void WriteGeoTiff(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                  const Georeference& geo) {
  const std::string name = DataFileName(RasterFormat::GeoTiff, fileName).string();
  CheckGridShape(grid, rows, cols);
  if (rows < 1 || cols < 1) throw Error("Cannot write a GeoTIFF file without rows or columns: " + name);
  const NoDataCells nodata(geo, rows, cols);
  RegisterDrivers();

  // Declared outside the block so that it outlives the dataset: when something throws, GDAL closes
  // the file first and the pending file is discarded after.
  PendingFile pending(name);
  {
    QuietErrors quiet;
    const NoSideFiles noSideFiles;
    auto fail = [&name](const char* otherwise) { ThrowWriteFailure(name, otherwise); };

    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (!driver) fail("The GeoTIFF writer is not available");
    // Predictor 3 works on floating-point samples only, so it has to change along with
    // GDT_Float32. IF_SAFER picks BigTIFF when the file might pass the 4 GB limit, as the
    // compressed size is not known beforehand. The null ends the list.
    const char* options[] = {"TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=IF_SAFER",
                             CompressThreads().c_str(), nullptr};
    Dataset ds(GDALCreate(driver, pending.LibraryName().c_str(), cols, rows, 1, GDT_Float32,
                          const_cast<char**>(options)));
    if (!ds) fail("Cannot create the file");
    // The origin is the north-west corner and the y step is negative, so grid row 1 becomes the
    // file's first row and Open reads it back without a flip.
    double gt[6] = {geo.MinX, geo.Resolution, 0, geo.MaxY, 0, -geo.Resolution};
    if (GDALSetGeoTransform(ds.get(), gt) != CE_None) fail("Cannot write the georeference");
    if (!geo.CoordinateSystem.empty() && GDALSetProjection(ds.get(), geo.CoordinateSystem.c_str()) != CE_None)
      fail("Cannot write the coordinate system");
    GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
    if (geo.NoData || nodata.Any()) {
      // Marked cells decide the value, so that the declared nodata matches what is written into
      // them; the georeference's own value is used only when no cell is marked.
      const float value = nodata.Any() ? nodata.Value() : NoDataCells::SingleOf(geo.NoData);
      if (GDALSetRasterNoDataValue(band, value) != CE_None) fail("Cannot write the nodata value");
    }
    // Nodata is filled into a copy of the row, since the caller's grid is const; without marked
    // cells the grid's rows go to GDAL directly and the buffer stays empty.
    std::vector<float> line(nodata.Any() ? static_cast<std::size_t>(cols) : 0);
    for (std::int32_t r = 1; r <= rows; ++r) {
      const float* row = grid[r] + 1;
      if (nodata.Any()) {
        for (std::int32_t c = 1; c <= cols; ++c)
          line[static_cast<std::size_t>(c - 1)] = nodata.At(r, c) ? nodata.Value() : row[c - 1];
        row = line.data();
      }
      if (GDALRasterIO(band, GF_Write, 0, r - 1, cols, 1, const_cast<float*>(row), cols, 1, GDT_Float32, 0, 0) !=
          CE_None)
        fail("Write error");
    }
    // Written rows may still sit in GDAL's block cache, so a full disk can show up only at the
    // flush or the close. Neither result is taken here; the last error type is looked at once the
    // dataset is gone.
    GDALFlushCache(ds.get());
    ds.reset();
    if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) fail("Write error");
  }
  pending.Commit();
}

}  // namespace hilvan
