// Rasters read and written a window at a time through GDAL: windows of a GeoTIFF and of a VRT mosaic
// read as a whole-grid run reads the files, the same refusals, and tiled GeoTIFFs written in any
// order that GDAL reads back whole, with nothing under the output's name until the commit.
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gdal_support.h"
#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/gdal_raster.h"
#include "raster/gdal_windows.h"
#include "raster/readers.h"
#include "test_files.h"

namespace hilvan {
namespace {

using testing::GdalRasterLayout;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

constexpr double kNo = -9999;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The ASSERT ends only this helper, so a fixture that could not be made is reported here and the
// test then runs on.
void Make(const std::string& path, const GdalRasterLayout& layout, const std::vector<double>& values) {
  ASSERT_EQ(testing::MakeWithGdal(path, layout, values), "");
}

// Rows x cols values with some of every kind: fractions, equal runs, nodata and NaN cells.
std::vector<double> Terrain(int rows, int cols) {
  std::vector<double> v;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int k = r * cols + c;
      // Nodata wins where both patterns meet, as at k = 258. An ordinary cell at r = 1, c = 2 gets
      // 100 + 0.25 * 13 - 0.01 = 103.24, which no float holds exactly, so rounding is exercised as
      // well.
      v.push_back(k % 17 == 3 ? kNo : k % 23 == 5 ? kNaN : 100.0 + 0.25 * ((r * 7 + c * 3) % 41) - 0.01 * r);
    }
  return v;
}

// The four quarters of a raster as GeoTIFFs (split at row `midRow` and column `midCol`) under one VRT.
void MakeMosaic(const TempDir& dir, const GdalRasterLayout& whole, const std::vector<double>& values, int midRow,
                int midCol, const std::string& vrt) {
  std::vector<std::string> names;
  // The ranges are half-open, so the quarters neither overlap nor leave a gap: 37 x 53 cells split
  // at 12 and 30 give 12 x 30, 12 x 23, 25 x 30 and 25 x 23.
  for (const auto& [r0, r1] : {std::pair{0, midRow}, std::pair{midRow, whole.rows}}) {
    for (const auto& [c0, c1] : {std::pair{0, midCol}, std::pair{midCol, whole.cols}}) {
      GdalRasterLayout part = whole;
      part.rows = r1 - r0;
      part.cols = c1 - c0;
      // Moves the quarter's corner by whole cells. The row step is negative in a north-up raster,
      // so a part starting at row 12 with cells of 5 has its north edge 60 lower.
      part.geotransform[0] += c0 * whole.geotransform[1];
      part.geotransform[3] += r0 * whole.geotransform[5];
      std::vector<double> cells;
      for (int r = r0; r < r1; ++r)
        for (int c = c0; c < c1; ++c) cells.push_back(values[static_cast<std::size_t>(r * whole.cols + c)]);
      names.push_back(dir / ("part" + std::to_string(names.size()) + ".tif"));
      Make(names.back(), part, cells);
    }
  }
  // The pointers are taken only once the list of names is complete, since a push_back that
  // reallocates could leave earlier ones dangling.
  std::vector<const char*> sources;
  for (const auto& n : names) sources.push_back(n.c_str());
  int usageError = 0;
  GDALDatasetH ds = GDALBuildVRT(vrt.c_str(), static_cast<int>(sources.size()), nullptr, sources.data(), nullptr,
                                 &usageError);
  ASSERT_NE(ds, nullptr) << CPLGetLastErrorMsg();
  // Closing the dataset is what completes the VRT file on disk; it must happen before anyone opens
  // the mosaic.
  GDALClose(ds);
}

// Windows that cut the grid anywhere: single cells at the corners, across the mosaic's seams, whole.
std::vector<Window> WindowsOf(std::int64_t rows, std::int64_t cols) {
  // The fixed windows need at least 14 rows and 22 columns. Rows 5 to 13 cross a seam at row 12,
  // and the window of the last four rows crosses one at column 30. The last window has no rows at
  // all and must be read without an error.
  return {{0, 0, static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols)},
          {0, 0, 1, 1},
          {rows - 1, cols - 1, 1, 1},
          {5, 9, 9, 13},
          {rows - 4, 0, 4, static_cast<std::int32_t>(cols)},
          {3, cols - 2, static_cast<std::int32_t>(rows) - 3, 2},
          {10, 10, 0, 5}};
}

// Every window of a source read through GdalInputs holds what the whole-grid readers read.
void ExpectWindowsMatchWholeRead(const std::string& dem, const std::string& parcels) {
  // The whole-grid loaders supply the expected values. The DEM goes first, because the parcel map
  // is checked against the state the DEM leaves.
  ProjectState s;
  LoadGdalDem(dem, s, s.Dem);
  LoadGdalParcels(parcels, s, s.Parcels);
  GdalInputs in(dem, parcels);
  ASSERT_EQ(in.Rows(), s.Rows);
  ASSERT_EQ(in.Cols(), s.Cols);
  EXPECT_EQ(in.Resolution(), s.Resolution);
  const Georeference g = in.Georef();
  EXPECT_EQ(g.MinX, s.MinX);
  EXPECT_EQ(g.MaxX, s.MaxX);
  EXPECT_EQ(g.MinY, s.MinY);
  EXPECT_EQ(g.MaxY, s.MaxY);
  EXPECT_TRUE(testing::SameCoordinateSystem(g.CoordinateSystem, s.CoordinateSystem));
  // The windowed georeference carries no cell flags; they come with each ReadDem call instead.
  EXPECT_TRUE(g.NoDataCells.empty());
  for (const Window& w : WindowsOf(in.Rows(), in.Cols())) {
    SCOPED_TRACE(std::to_string(w.row) + "," + std::to_string(w.col) + " " + std::to_string(w.rows) + "x" +
                 std::to_string(w.cols));
    std::vector<float> z(w.size());
    std::vector<std::uint8_t> noData(w.size());
    std::vector<std::int16_t> parcel(w.size());
    in.ReadDem(w, z.data(), noData.data());
    in.ReadParcels(w, parcel.data());
    for (std::int32_t r = 0; r < w.rows; ++r) {
      for (std::int32_t c = 0; c < w.cols; ++c) {
        // Three ways of counting meet here: i runs within the window from 0, row and col within
        // the raster from 0, and the grids of the state start at 1. DemNoData is flat and starts
        // at 0.
        const std::size_t i = static_cast<std::size_t>(r * w.cols + c);
        const std::int64_t row = w.row + r, col = w.col + c;
        // An empty flag vector means that the raster has no nodata cells, so it may not be
        // indexed.
        const bool none = !s.DemNoData.empty() && s.DemNoData[static_cast<std::size_t>(row * s.Cols + col)];
        ASSERT_EQ(noData[i], none ? 1 : 0) << row << "," << col;
        // Only the flag counts for a nodata cell; what stands in z there is left open.
        if (!none) {
          ASSERT_EQ(z[i], s.Dem[row + 1][col + 1]) << row << "," << col;
        }
        ASSERT_EQ(parcel[i], s.Parcels[row + 1][col + 1]) << row << "," << col;
      }
    }
  }
}

struct Pair {
  GdalRasterLayout dem, parcels;
  std::vector<double> z, p;
};

Pair SmallPair(int rows, int cols) {
  Pair pair;
  pair.dem = {.rows = rows, .cols = cols, .geotransform = {200000, 5, 0, 160000, 0, -5},
              .wkt = testing::WktOfEpsg(31370), .nodata = kNo};
  // The copy gives both maps the same size, georeference and coordinate system, so they are
  // accepted together until a test changes one of them.
  pair.parcels = pair.dem;
  pair.parcels.type = GDT_Int16;
  pair.parcels.nodata = -1;
  pair.z = Terrain(rows, cols);
  // Each 11th cell is nodata, and the rest form runs of 40 cells numbered 0 to 6: k = 85 gives 85
  // / 40 = 2, and 2 % 7 = 2.
  for (int k = 0; k < rows * cols; ++k) pair.p.push_back(k % 11 == 0 ? -1.0 : k / 40 % 7);
  return pair;
}

TEST(GdalInputs, WindowsOfAGeoTiffAVrtMosaicAndASouthUpRasterHoldWhatTheWholeReadHolds) {
  TempDir dir;
  Pair pair = SmallPair(37, 53);
  Make(dir / "dem.tif", pair.dem, pair.z);
  Make(dir / "parcels.tif", pair.parcels, pair.p);
  {
    SCOPED_TRACE("GeoTIFF");
    ExpectWindowsMatchWholeRead(dir / "dem.tif", dir / "parcels.tif");
  }
  // Only the DEM is cut up. The mosaic holds the same cells as dem.tif, so the same comparison
  // applies.
  MakeMosaic(dir, pair.dem, pair.z, 12, 30, dir / "dem.vrt");
  {
    SCOPED_TRACE("VRT over four GeoTIFFs");
    ExpectWindowsMatchWholeRead(dir / "dem.vrt", dir / "parcels.tif");
  }
  // Rows stored from the south, and parcel numbers beyond the grid's integers (renumbered).
  GdalRasterLayout up = pair.dem;
  // The origin is now the south edge, 160000 - 5 * 37 = 159815, and 37 rows upward reach 160000
  // again. The raster covers the same ground and still matches the parcel map.
  up.geotransform = {200000, 5, 0, 160000 - 5 * 37, 0, 5};
  // The rows are reversed to go with the new origin, so the terrain on the map is unchanged.
  std::vector<double> flipped;
  for (int r = up.rows - 1; r >= 0; --r)
    flipped.insert(flipped.end(), pair.z.begin() + r * up.cols, pair.z.begin() + (r + 1) * up.cols);
  Make(dir / "up.tif", up, flipped);
  GdalRasterLayout wide = pair.parcels;
  wide.type = GDT_Float64;
  // Both new values lie outside 16 bits and force a renumbering. A window may contain only some of
  // the numbers, so the numbering has to come from the whole file for its cells to agree with the
  // whole-grid read.
  for (double& v : pair.p) v = v == 3 ? 1e6 : v == 4 ? -50000.0 : v;
  Make(dir / "wide.tif", wide, pair.p);
  {
    SCOPED_TRACE("south-up DEM, renumbered parcels");
    ExpectWindowsMatchWholeRead(dir / "up.tif", dir / "wide.tif");
  }
}

// The message of the first refusal of running on a pair of files as a whole-grid run reads them.
std::string WholeReadRefusal(const std::string& dem, const std::string& parcels) {
  // The sequence is sizes, then DEM, then parcels, and the first throw decides the message. An
  // empty result means that nothing was refused.
  try {
    CheckRunInputSizes(dem, parcels);
    ProjectState s;
    ReadNamingFile(dem, [&] { LoadGdalDem(dem, s, s.Dem); });
    ReadNamingFile(parcels, [&] { LoadGdalParcels(parcels, s, s.Parcels); });
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

std::string WindowedRefusal(const std::string& dem, const std::string& parcels) {
  try {
    // The constructor may refuse already. The whole DEM is then read so that a refusal over a
    // single elevation counts too. ReadParcels is never called, so a bad parcel number must be
    // refused before that point.
    GdalInputs in(dem, parcels);
    std::vector<float> z(static_cast<std::size_t>(in.Rows() * in.Cols()));
    std::vector<std::uint8_t> noData(z.size());
    in.ReadDem({0, 0, static_cast<std::int32_t>(in.Rows()), static_cast<std::int32_t>(in.Cols())}, z.data(),
               noData.data());
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(GdalInputs, RefusesWhatAWholeGridRunRefusesWithItsMessages) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(Pair&)> spoil;
  };
  // Dropping a row also drops its 53 values, which keeps the fixture consistent with its layout.
  // Index 60 is row 2, column 8 of the map; 60 is no multiple of 11, so the fraction does not land
  // on a nodata cell.
  const Case cases[] = {
      {"another size", [](Pair& p) { p.parcels.rows -= 1, p.p.resize(p.p.size() - 53); }},
      {"origin off by a cell", [](Pair& p) { p.parcels.geotransform[0] += 5; }},
      {"another cell size", [](Pair& p) { p.parcels.geotransform[1] = 6, p.parcels.geotransform[5] = -6; }},
      {"another coordinate system", [](Pair& p) { p.parcels.wkt = testing::WktOfEpsg(32631); }},
      {"cells not square", [](Pair& p) { p.dem.geotransform[5] = -4; }},
      {"zero cell size", [](Pair& p) { p.dem.geotransform[1] = 0; }},
      {"a parcel number that is not whole", [](Pair& p) { p.parcels.type = GDT_Float32, p.p[60] = 2.5; }},
      {"an infinite elevation", [](Pair& p) { p.z[100] = std::numeric_limits<double>::infinity(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so the faults do not add up. The files of the previous case are
    // overwritten.
    Pair pair = SmallPair(37, 53);
    c.spoil(pair);
    const std::string dem = dir / "dem.tif", parcels = dir / "parcels.tif";
    Make(dem, pair.dem, pair.z);
    Make(parcels, pair.parcels, pair.p);
    const std::string expected = WholeReadRefusal(dem, parcels);
    // Without this check two empty messages would be equal, and a fault that neither path refuses
    // would pass.
    EXPECT_NE(expected, "");
    EXPECT_EQ(WindowedRefusal(dem, parcels), expected);
  }
  EXPECT_EQ(WindowedRefusal(dir / "none.tif", dir / "parcels.tif"), "File not found: " + dir / "none.tif");
}

// Elevations a float does not hold exactly go through doubles, and a window of more cells than one
// such read converts at once comes in bands, each in its place.
TEST(GdalInputs, AWindowLargerThanOneReadBandOfASouthUpDoubleRaster) {
  TempDir dir;
  // 1.1 million cells, asked for in one ReadDem call further down.
  const int rows = 1100, cols = 1000;
  Pair pair = SmallPair(rows, cols);
  pair.dem.type = GDT_Float64;
  // Nodata must be recognised while the cell is still a double: after narrowing to a float it
  // would no longer equal this value. The -9999 cells that Terrain made are ordinary elevations
  // here, while its NaN cells remain nodata.
  pair.dem.nodata = 1e-7;  // a nodata value no float holds
  for (std::size_t i = 0; i < pair.z.size(); i += 13) pair.z[i] = 1e-7;
  // The rows are not reversed this time. The values simply count as stored from the south, and the
  // whole-grid read tells what is expected.
  pair.dem.geotransform = {200000, 5, 0, 160000 - 5.0 * rows, 0, 5};
  Make(dir / "dem.tif", pair.dem, pair.z);
  Make(dir / "parcels.tif", pair.parcels, pair.p);
  ProjectState s;
  LoadGdalDem(dir / "dem.tif", s, s.Dem);
  GdalInputs in(dir / "dem.tif", dir / "parcels.tif");
  std::vector<float> z(static_cast<std::size_t>(rows * cols));
  std::vector<std::uint8_t> noData(z.size());
  in.ReadDem({0, 0, rows, cols}, z.data(), noData.data());
  EXPECT_EQ(noData, s.DemNoData);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (!noData[static_cast<std::size_t>(r * cols + c)]) {
        ASSERT_EQ(z[static_cast<std::size_t>(r * cols + c)], s.Dem[r + 1][c + 1]) << r << "," << c;
      }

  // An infinite elevation in the file's first row: the last row from the north.
  pair.z[7] = -std::numeric_limits<double>::infinity();
  Make(dir / "dem.tif", pair.dem, pair.z);
  // Index 7 is column 8 counted from 1. The position has to be given in the north-up grid, not in
  // the file or in the band being read, so the file's first row is reported as row 1100.
  EXPECT_EQ(WindowedRefusal(dir / "dem.tif", dir / "parcels.tif"),
            "The DEM " + dir / "dem.tif" + " holds an infinite elevation in row 1100, column 8");
}

TEST(GdalInputs, TwoThreadsReadAtOnce) {
  TempDir dir;
  Pair pair = SmallPair(300, 200);
  // Without nodata and NaN each cell has a plain value, so the final loop can compare all of them.
  pair.dem.nodata.reset();
  for (double& v : pair.z) v = std::isnan(v) || v == kNo ? 1.0 : v;
  Make(dir / "dem.tif", pair.dem, pair.z);
  Make(dir / "parcels.tif", pair.parcels, pair.p);
  GdalInputs in(dir / "dem.tif", dir / "parcels.tif");
  // One thread takes the even rows and the other the odd ones. They write to separate parts of z,
  // and the flag buffer is local, so the only thing they share is the GdalInputs object.
  auto readRows = [&](int first, std::vector<float>& z) {
    std::vector<std::uint8_t> noData(200);
    // Repeating the reads keeps both threads busy long enough to overlap.
    for (int round = 0; round < 20; ++round)
      for (int r = first; r < 300; r += 2) in.ReadDem({r, 0, 1, 200}, z.data() + r * 200, noData.data());
  };
  std::vector<float> z(300 * 200);
  // std::thread copies its arguments; std::ref makes both threads fill the same vector. It may be
  // read only after the join.
  std::thread other(readRows, 1, std::ref(z));
  readRows(0, z);
  other.join();
  for (std::size_t i = 0; i < z.size(); ++i) ASSERT_EQ(z[i], static_cast<float>(pair.z[i])) << i;
}

// ---------------------------------------------------------------------------------------------

Georeference GeoOf(int rows, int cols, std::optional<double> nodata) {
  // The east and north edges follow from the cell count, so they always agree with the raster's
  // size: 530 columns give MaxX = 3000000 + 13250.
  return {.Resolution = 25,
          .MinX = 3000000,
          .MaxX = 3000000 + 25.0 * cols,
          .MinY = 2000000,
          .MaxY = 2000000 + 25.0 * rows,
          .CoordinateSystem = testing::WktOfEpsg(3035),
          .NoData = nodata};
}

// The windows of a tiling of rows x cols by tiles of `size`, shuffled.
std::vector<Window> ShuffledTiles(int rows, int cols, int size, unsigned seed) {
  // Tiles at the east and south edges are clipped: with 300 rows and size 7 the last row of tiles
  // starts at 294 and is 6 high. Together they cover each cell once, and the fixed seed repeats
  // the order from run to run.
  std::vector<Window> tiles;
  for (int r = 0; r < rows; r += size)
    for (int c = 0; c < cols; c += size) tiles.push_back({r, c, std::min(size, rows - r), std::min(size, cols - c)});
  std::shuffle(tiles.begin(), tiles.end(), std::mt19937(seed));
  return tiles;
}

template <typename T, typename Output>
void WriteTiles(Output& out, const std::vector<T>& values, int cols, const std::vector<Window>& tiles, int threads) {
  // Worker `first` takes tiles first, first + threads and so on, so no tile is written twice. Each
  // worker fills its own buffer, but both call Write on the same output, which must therefore
  // accept concurrent calls. An exception in an extra thread would end the process, so the tests
  // that expect an error use one thread.
  auto write = [&](int first) {
    std::vector<T> cells;
    for (std::size_t t = static_cast<std::size_t>(first); t < tiles.size(); t += static_cast<std::size_t>(threads)) {
      const Window& w = tiles[t];
      cells.clear();
      for (std::int64_t r = w.row; r < w.row + w.rows; ++r)
        for (std::int64_t c = w.col; c < w.col + w.cols; ++c) cells.push_back(values[static_cast<std::size_t>(r * cols + c)]);
      out.Write(w, cells.data());
    }
  };
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(write, t);
  // The calling thread is worker 0, so threads = 1 starts no thread at all.
  write(0);
  for (auto& t : others) t.join();
}

TEST(GeoTiffOutput, WindowsInAnyOrderFromTwoThreadsReadBackAsOneTiledCompressedRaster) {
  TempDir dir;
  const int rows = 300, cols = 530;
  std::vector<float> values(static_cast<std::size_t>(rows * cols));
  std::mt19937 random(7);
  for (float& v : values) v = std::uniform_real_distribution<float>(0, 50)(random);
  values[17] = -9999;
  values[values.size() - 1] = -9999;
  struct Case {
    int tile, threads;
  };
  // The file's blocks are 256 x 256. Tiles of 7 fill a block in many small pieces, tiles of 256
  // match the blocks, and tiles of 100 straddle their borders.
  for (const Case c : {Case{7, 2}, Case{256, 1}, Case{100, 2}}) {
    SCOPED_TRACE(c.tile);
    const std::string name = dir / "ls.tif";
    // Removes the result of the previous case; otherwise the check that nothing has the output's
    // name before the commit would fail.
    std::filesystem::remove(name);
    {
      // The inner scope destroys the writer before the file is read and the directory listed, so
      // its working files must be gone by then.
      GeoTiffOutput out(name, rows, cols, GeoOf(rows, cols, -9999.0));
      WriteTiles(out, values, cols, ShuffledTiles(rows, cols, c.tile, static_cast<unsigned>(c.tile)), c.threads);
      EXPECT_EQ(dir.Names().count("ls.tif"), 0u);
      out.Commit();
    }
    const auto seen = testing::ReadWithGdal<float>(name);
    ASSERT_EQ(seen.error, "");
    EXPECT_EQ(seen.rows, rows);
    EXPECT_EQ(seen.cols, cols);
    EXPECT_EQ(seen.type, GDT_Float32);
    EXPECT_EQ(seen.blockX, 256);
    EXPECT_EQ(seen.blockY, 256);
    // Either codec passes, since ZSTD is an optional part of a GDAL build.
    EXPECT_TRUE(seen.compression == "ZSTD" || seen.compression == "DEFLATE") << seen.compression;
    EXPECT_EQ(seen.geotransform, (testing::GeoTransform{3000000, 25, 0, 2000000 + 25.0 * rows, 0, -25}));
    EXPECT_TRUE(testing::SameCoordinateSystem(seen.wkt, testing::WktOfEpsg(3035)));
    EXPECT_EQ(seen.nodata, -9999.0);
    EXPECT_EQ(seen.values, values);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"ls.tif"});
  }
}

TEST(GeoTiffOutput, ParcelMapsAreSixteenBitIntegersWithoutNodata) {
  TempDir dir;
  const int rows = 40, cols = 300;
  std::vector<std::int16_t> parcels;
  for (int k = 0; k < rows * cols; ++k) parcels.push_back(static_cast<std::int16_t>(k % 70000 - 32768 + k % 3));
  // The georeference names -9999 as nodata, but a parcel file must not carry it on. The name has
  // no extension and gets .tif.
  GeoTiffParcelOutput out(dir / "parcels", rows, cols, GeoOf(rows, cols, kNo));
  WriteTiles(out, parcels, cols, ShuffledTiles(rows, cols, 33, 1), 1);
  out.Commit();
  const auto seen = testing::ReadWithGdal<double>(dir / "parcels.tif");
  ASSERT_EQ(seen.error, "");
  EXPECT_EQ(seen.type, GDT_Int16);
  EXPECT_EQ(seen.nodata, std::nullopt);
  EXPECT_EQ(seen.values, std::vector<double>(parcels.begin(), parcels.end()));
}

TEST(GeoTiffOutput, AnEarlierFileStaysUntilTheCommitAndWhenAnythingFails) {
  TempDir dir;
  const int rows = 300, cols = 300;
  const std::string name = dir / "out.tif";
  // Not a raster on purpose: the writer must cope with any earlier file and leave its bytes alone.
  WriteBytes(name, "earlier result");
  // Random values hardly compress. The file therefore stays near its raw 300 * 300 * 4 = 360000
  // bytes, which the size limit at the end of the test needs.
  std::vector<float> noise(static_cast<std::size_t>(rows * cols));
  std::mt19937 random(3);
  for (float& v : noise) v = std::uniform_real_distribution<float>(-1e6, 1e6)(random);
  const auto tiles = ShuffledTiles(rows, cols, 64, 2);

  // Destroyed without a commit: by an error in the middle of a run, here a window outside the raster.
  try {
    // The writer lives inside the try block, so unwinding has destroyed it, uncommitted, by the
    // time the checks after the handler run.
    GeoTiffOutput out(name, rows, cols, GeoOf(rows, cols, std::nullopt));
    WriteTiles(out, noise, cols, std::vector<Window>(tiles.begin(), tiles.begin() + 5), 1);
    // 250 + 64 = 314 goes past the 300 rows and columns.
    out.Write({250, 250, 64, 64}, noise.data());
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "A window of 64 x 64 cells at row 250, column 250 lies outside the raster");
  }
  EXPECT_EQ(ReadBytes(name), "earlier result");
  EXPECT_EQ(dir.Names(), std::set<std::string>{"out.tif"});

  // A commit before every cell has come.
  {
    GeoTiffOutput out(name, rows, cols, GeoOf(rows, cols, std::nullopt));
    // One tile is held back, so the commit has to notice the gap by itself.
    WriteTiles(out, noise, cols, std::vector<Window>(tiles.begin(), tiles.end() - 1), 1);
    try {
      out.Commit();
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Not every cell of " + name + " was written; the file is left as it was");
    }
  }
  EXPECT_EQ(ReadBytes(name), "earlier result");

  // A second writer of the same output, in another process, is refused; within one process the
  // command's lock and the writer's nest.
  int ready[2], done[2];
  // Two pipes keep the processes in step: the child reports on `ready` that it holds the lock, and
  // the closing of `done` tells it to leave.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const OutputLock lock(name);
    char byte = 1;
    // _exit skips the destructors and buffered output inherited from the parent. The child must
    // also close its own write end of `done`, or its read would never see the end of the pipe.
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::close(done[1]);
    ::read(done[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has the lock; without this wait the parent might open the output first
  // and not be refused.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  try {
    GeoTiffOutput second(name, rows, cols, GeoOf(rows, cols, std::nullopt));
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Another run is writing " + name + "; try again when it has finished");
  }
  ::close(done[1]);
  // Waiting for the child makes sure that its lock is gone before the next writer starts.
  int status = -1;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0]}) ::close(fd);
  {
    // The lock and the writer are destroyed in reverse order, with no commit. The listing
    // afterwards shows that the lock file goes too.
    const OutputLock commandLock(name);
    GeoTiffOutput out(name, rows, cols, GeoOf(rows, cols, std::nullopt));
  }
  EXPECT_EQ(dir.Names(), std::set<std::string>{"out.tif"});

  // A full disk, met as a file size limit.
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the
  // process. Limit and signal apply to the whole process, so both are put back before the checks.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 64 KiB is far less than the noise needs. Only the soft limit is lowered, so it can be raised
  // again afterwards.
  small.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The message is kept and checked after the limit is restored, so the test's own output does not
  // run into it. It stays empty, and the check fails, if nothing is thrown.
  std::string message;
  try {
    GeoTiffOutput out(name, rows, cols, GeoOf(rows, cols, std::nullopt));
    WriteTiles(out, noise, cols, tiles, 1);
    out.Commit();
  } catch (const Error& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(message, "Disk full: " + name);
  EXPECT_EQ(ReadBytes(name), "earlier result");
  EXPECT_EQ(dir.Names(), std::set<std::string>{"out.tif"});
}

// A run killed while it writes leaves the earlier result as it was and nothing that stops the next.
TEST(GeoTiffOutput, AWriterKilledMidwayLeavesTheEarlierFileAndLetsTheNextRunWrite) {
  TempDir dir;
  const int rows = 600, cols = 600;
  const std::string name = dir / "out.tif";
  WriteBytes(name, "earlier result");
  std::vector<float> values(static_cast<std::size_t>(rows * cols), 1.5f);
  const auto tiles = ShuffledTiles(rows, cols, 100, 4);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    GeoTiffOutput out(name, rows, cols, GeoOf(rows, cols, std::nullopt));
    // 20 of the 36 tiles, so the writer has real work in progress when it is killed.
    WriteTiles(out, values, cols, std::vector<Window>(tiles.begin(), tiles.begin() + 20), 1);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // Keeps the writer open until SIGKILL comes, so no destructor can tidy up.
    for (;;) ::pause();
  }
  char byte = 0;
  // The child sends its byte only after writing its tiles, so the kill cannot come too early.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(ReadBytes(name), "earlier result");
  // The lock file may stay behind, but a half-written raster under some other name may not.
  for (const std::string& n : dir.Names()) EXPECT_TRUE(n == "out.tif" || n == ".out.tif.lock") << n;

  // The lock must depend on a living process and not on the lock file being there, or the leftover
  // would block this run.
  GeoTiffOutput next(name, rows, cols, GeoOf(rows, cols, std::nullopt));
  WriteTiles(next, values, cols, tiles, 1);
  next.Commit();
  // Read while `next` still exists, so Commit alone has to complete the file.
  EXPECT_EQ(testing::ReadWithGdal<float>(name).values, values);
}

}  // namespace
}  // namespace hilvan
