// GeoTIFF and the other GIS rasters: reading DEMs and parcel maps, writing GeoTIFF, nodata in every
// format, and GDAL's own view of the files we write. The fixtures are made with GDAL itself.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gdal_support.h"
#include "raster/error.h"
#include "raster/formats.h"
#include "raster/gdal_raster.h"
#include "raster/readers.h"
#include "raster/writers.h"
#include "test_files.h"

namespace hilvan {
namespace {

using testing::Cells;
using testing::GridOf;
using testing::ReadBytes;
using testing::SameCoordinateSystem;
using testing::TempDir;
using testing::WriteBytes;

// The expectation reports an unknown code but does not stop the test, which then goes on with an
// empty string.
std::string WktOf(int epsg) {
  std::string wkt = testing::WktOfEpsg(epsg);
  EXPECT_NE(wkt, "") << "EPSG:" << epsg;
  return wkt;
}

// A raster made by GDAL, row by row as the file holds them.
struct Fixture : testing::GdalRasterLayout {
  // The six numbers are in GDAL's order: west edge, cell width, a rotation term, north edge, a
  // second rotation term, cell height. These defaults cover x from 1000 to 1030 and y from 1980 to
  // 2000; the negative height means the northern row comes first. A test that changes rows or cols
  // must supply a matching number of values.
  Fixture() : GdalRasterLayout{.rows = 2, .cols = 3, .geotransform = {1000, 10, 0, 2000, 0, -10}} {}
  std::vector<double> values;  // rows*cols for every band
};

// A failed ASSERT returns from this helper only. The failure is recorded, but the calling test
// carries on to its next line.
void Make(const std::string& path, const Fixture& f) { ASSERT_EQ(testing::MakeWithGdal(path, f, f.values), ""); }

// What GDAL reads from a file: the first band as doubles, with its georeference.
using Seen = testing::GdalRaster<double>;

// EXPECT is used because ASSERT cannot stand in a function that returns a value; after a failure
// the caller gets whatever was read.
Seen Inspect(const std::string& path) {
  Seen s = testing::ReadWithGdal<double>(path);
  EXPECT_EQ(s.error, "");
  return s;
}

// Widening a float to a double is exact, so results can be compared with == as long as the
// fixture's own values, such as 10.5 or 0.125, fit a float exactly.
std::vector<double> AsDoubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }

constexpr double kNo = -9999;

TEST(GeoTiff, ADemRoundTripKeepsValuesCoordinateSystemAndNodata) {
  TempDir dir;
  const std::string wkt = WktOf(32631);
  Fixture f;
  f.rows = 3;
  f.cols = 4;
  f.values = {10.5, 11, kNo, 12, 0, 9.25, 8, 7, 6, 5, kNo, 0.125};
  // Four columns of 5 put the east edge at 500020, and three rows of 5 put the south edge at
  // 5600000 - 15 = 5599985.
  f.geotransform = {500000, 5, 0, 5600000, 0, -5};
  f.wkt = wkt;
  f.nodata = kNo;
  Make(dir / "dem.tif", f);

  ProjectState s;
  EXPECT_EQ(LoadGdalDem(dir / "dem.tif", s, s.Dem), dir / "dem.tif");
  EXPECT_EQ(s.Rows, 3);
  EXPECT_EQ(s.Cols, 4);
  EXPECT_EQ(s.Resolution, 5);
  EXPECT_EQ(s.MinX, 500000);
  EXPECT_EQ(s.MaxX, 500020);
  EXPECT_EQ(s.MinY, 5599985);
  EXPECT_EQ(s.MaxY, 5600000);
  EXPECT_EQ(AsDoubles(Cells(s.Dem, 3, 4)), f.values);
  // One flag per cell, row by row from the north and counted from 0, unlike the grid, whose rows
  // and columns start at 1. Flags 2 and 10 are row 1, column 3 and row 3, column 3.
  EXPECT_EQ(s.DemNoData, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(s.NoDataValue, kNo);
  EXPECT_TRUE(SameCoordinateSystem(s.CoordinateSystem, wkt)) << s.CoordinateSystem;

  // Written back (with the result's values: nodata cells are told by the flags alone).
  s.Dem[1][3] = 123;
  // The cell just set to 123 is flagged, so the file must hold -9999 there again; the comparison
  // with f.values below depends on it. The name has no extension, and the writer adds .tif.
  WriteGeoTiff(s.Cols, s.Rows, dir / "out", s.Dem, Georeference::Of(s));
  // The listing also shows that no side file or temporary file is left beside the result.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"dem.tif", "out.tif"}));
  const Seen seen = Inspect(dir / "out.tif");
  EXPECT_EQ(seen.rows, 3);
  EXPECT_EQ(seen.cols, 4);
  EXPECT_EQ(seen.geotransform, f.geotransform);
  EXPECT_EQ(seen.nodata, kNo);
  EXPECT_TRUE(SameCoordinateSystem(seen.wkt, wkt));
  EXPECT_EQ(seen.values, f.values);
  EXPECT_EQ(seen.compression, "DEFLATE");
  // The block size stays 256 x 256 although the raster has only 3 x 4 cells.
  EXPECT_EQ(seen.blockX, 256);  // tiled
  EXPECT_EQ(seen.blockY, 256);

  // The flags are not stored as such: this second load has to derive them again from the nodata
  // value in the file.
  ProjectState again;
  LoadGdalDem(dir / "out.tif", again, again.Dem);
  EXPECT_EQ(again.DemNoData, s.DemNoData);
}

TEST(GeoTiff, ANodataValueWithoutNodataCellsIsStillWrittenAndNoCrsStaysNone) {
  TempDir dir;
  Fixture f;
  f.values = {1, 2, 3, 4, 5, 6};
  f.nodata = 0;
  Make(dir / "dem.tif", f);
  ProjectState s;
  LoadGdalDem(dir / "dem.tif", s, s.Dem);
  // With no nodata cell the flag vector is empty, not filled with zeros, so code that uses it must
  // check for emptiness before it indexes.
  EXPECT_TRUE(s.DemNoData.empty());
  EXPECT_EQ(s.NoDataValue, 0.0);
  EXPECT_EQ(s.CoordinateSystem, "");
  WriteGeoTiff(s.Cols, s.Rows, dir / "out.tif", s.Dem, Georeference::Of(s));
  const Seen seen = Inspect(dir / "out.tif");
  // The value 0 is a real nodata value and must be kept apart from having none, which is why the
  // field is an optional.
  EXPECT_EQ(seen.nodata, 0.0);
  EXPECT_EQ(seen.wkt, "");
  EXPECT_EQ(seen.values, f.values);
}

TEST(GeoTiff, NanCellsAreNodataEvenWithoutANodataValue) {
  TempDir dir;
  Fixture f;
  const double nan = std::nan("");
  f.values = {1, nan, 3, 4, 5, nan};
  Make(dir / "dem.tif", f);
  ProjectState s;
  LoadGdalDem(dir / "dem.tif", s, s.Dem);
  EXPECT_EQ(s.DemNoData, (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 1}));
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(s.NoDataValue);
  EXPECT_TRUE(std::isnan(*s.NoDataValue));
  WriteGeoTiff(s.Cols, s.Rows, dir / "out.tif", s.Dem, Georeference::Of(s));
  const Seen seen = Inspect(dir / "out.tif");
  ASSERT_TRUE(seen.nodata);
  EXPECT_TRUE(std::isnan(*seen.nodata));
  // NaN never equals itself, so a whole-vector comparison would fail here even on a correct file;
  // the cell is tested with isnan.
  EXPECT_TRUE(std::isnan(seen.values[5]));
  // An Idrisi header needs a number: such cells are written as -9999 and named so.
  WriteIdrisi32(s.Cols, s.Rows, dir / "out.rst", s.Dem, Georeference::Of(s));
  EXPECT_NE(ReadBytes(dir / "out.rdc").find("flag value  : -9999\r\n"), std::string::npos);
  // The data must agree with the header: the cells at index 1 and 5, NaN in memory, are -9999 in
  // the file as well.
  EXPECT_EQ(ReadBytes(dir / "out.rst"), testing::Binary<float>({1, -9999, 3, 4, 5, -9999}));
}

TEST(GeoTiff, ASouthUpRasterIsTurnedNorthUp) {
  TempDir dir;
  Fixture f;
  f.values = {1, 2, 3,  // the southern row comes first
              4, 5, 6};
  // The positive cell height makes 1980 the south edge, with rows going north from there. Two rows
  // of 10 put MaxY at 2000, and the reader has to swap the rows so that row 1 is the northern one.
  f.geotransform = {1000, 10, 0, 1980, 0, 10};
  Make(dir / "up.tif", f);
  ProjectState s;
  LoadGdalDem(dir / "up.tif", s, s.Dem);
  EXPECT_EQ(Cells(s.Dem, 2, 3), (std::vector<float>{4, 5, 6, 1, 2, 3}));
  EXPECT_EQ(s.MinY, 1980);
  EXPECT_EQ(s.MaxY, 2000);
  EXPECT_EQ(s.MinX, 1000);
  EXPECT_EQ(s.MaxX, 1030);
}

TEST(GeoTiff, RefusedRastersLeaveTheStateAsItWas) {
  struct Case {
    const char* name;
    void (*change)(Fixture&);
    std::string message;  // after the file's path
  };
  // Each change spoils one property of an otherwise valid raster, so the refusal can only come
  // from that property.
  const Case cases[] = {
      {"wide.tif", [](Fixture& f) { f.geotransform[5] = -12; }, " are not square (10 x 12)"},
      {"rotated.tif", [](Fixture& f) { f.geotransform[2] = 0.5; }, " is rotated; Hilvan reads north-up rasters"},
      {"rgb.tif", [](Fixture& f) { f.bands = 3; }, " has 3 bands; Hilvan reads single-band rasters"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.values = {1, 2, 3, 4, 5, 6};
    c.change(f);
    Make(dir / c.name, f);
    ProjectState s;
    // Rows and Resolution get values that no fixture here has, so a loader that fills in the state
    // before it has finished checking is noticed.
    s.Rows = 7;
    s.Resolution = 2;
    try {
      LoadGdalDem(dir / c.name, s, s.Dem);
      ADD_FAILURE() << "not refused";
    } catch (const Rejection& e) {
      // The message about cell shape puts the path in the middle, "Cells of <path> are not square
      // (10 x 12)", while the others begin with the path.
      const std::string expected = std::string(c.message).starts_with(" are")
                                       ? "Cells of " + (dir / c.name) + c.message
                                       : (dir / c.name) + c.message;
      EXPECT_EQ(e.what(), expected);
    }
    EXPECT_EQ(s.Rows, 7);
    EXPECT_EQ(s.Resolution, 2);
    EXPECT_TRUE(s.Dem.empty());
  }
  // Not a raster at all: GDAL's own word, as a refusal.
  WriteBytes(dir / "notes.txt", "just some words\n");
  ProjectState s;
  // A file that exists but is no raster must end in a Rejection; a missing file is told apart by
  // its "File not found" message.
  EXPECT_THROW(LoadAnyDem(dir / "notes.txt", s, s.Dem), Rejection);
  try {
    LoadAnyDem(dir / "missing.tif", s, s.Dem);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), "File not found: " + (dir / "missing.tif"));
  }
}

TEST(GeoTiffParcels, WholeNumbersOfAnyTypeWithNodataAsParcelZero) {
  struct Case {
    const char* name;
    GDALDataType type;
    std::vector<double> values;
    std::optional<double> nodata;
    std::vector<std::int16_t> expected;
  };
  // Numbers that all fit 16 bits are kept, up to both ends of the range. One number beyond it
  // renumbers the whole map: in "large" the distinct values -70000, 3, 50000 and 100000 become 1,
  // 2, 3 and 4, so even the 3 changes. In "large-nodata" the -1e9 cells are nodata and go to 0,
  // take no number, and leave 8 and 7e6 as 1 and 2.
  const Case cases[] = {
      {"int32", GDT_Int32, {5, -1, 7, 0, 32767, -32768}, -1, {5, 0, 7, 0, 32767, -32768}},
      {"byte", GDT_Byte, {1, 2, 255, 0, 3, 3}, 255, {1, 2, 0, 0, 3, 3}},
      {"float", GDT_Float32, {1, 2, 3, -4, 0, 6}, std::nullopt, {1, 2, 3, -4, 0, 6}},
      // Beyond the range of the grid: renumbered in ascending order, 0 staying 0.
      {"large", GDT_Int32, {0, 100000, 50000, -70000, 100000, 3}, std::nullopt, {0, 4, 3, 1, 4, 2}},
      {"large-nodata", GDT_Float64, {-1e9, 7e6, 7e6, 0, 8, -1e9}, -1e9, {0, 2, 2, 0, 1, 0}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.type = c.type;
    f.values = c.values;
    f.nodata = c.nodata;
    const std::string path = dir / (std::string(c.name) + ".tif");
    Make(path, f);
    ProjectState s;
    // The parcel loader returns the bare file name, whereas LoadGdalDem returns the path it was
    // given.
    EXPECT_EQ(LoadGdalParcels(path, s, s.Parcels), std::string(c.name) + ".tif");
    EXPECT_EQ(Cells(s.Parcels, 2, 3), c.expected);
    EXPECT_EQ(s.Rows, 2);
    EXPECT_EQ(s.Resolution, 0);  // never set by a parcel map
  }
}

TEST(GeoTiffParcels, FractionsAndTooManyLargeNumbersAreErrors) {
  TempDir dir;
  Fixture f;
  // The fraction is at index 4 of a map three columns wide, which the message counts from 1 as row
  // 2, column 2.
  f.values = {1, 2, 3, 4, 2.5, 6};
  Make(dir / "fraction.tif", f);
  ProjectState s;
  try {
    LoadGdalParcels(dir / "fraction.tif", s, s.Parcels);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), "The parcel map " + (dir / "fraction.tif") +
                            " holds 2.5 in row 2, column 2; parcel numbers must be whole numbers");
  }

  Fixture many;
  // 200 * 200 gives 40000 different numbers, all too large for the grid. Renumbering cannot help,
  // as 16-bit parcels offer only 1 to 32767.
  many.rows = many.cols = 200;
  many.type = GDT_Int32;
  for (int i = 0; i < 200 * 200; ++i) many.values.push_back(100000 + i);
  Make(dir / "many.tif", many);
  try {
    LoadGdalParcels(dir / "many.tif", s, s.Parcels);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), "The parcel map " + (dir / "many.tif") + " holds more than 32767 parcels");
  }
  // Neither failed load may leave a half-filled parcel grid behind.
  EXPECT_TRUE(s.Parcels.empty());
}

TEST(GeoTiffParcels, TheParcelMapsCoordinateSystemServesWhenTheDemHasNoneAndMustMatchOtherwise) {
  TempDir dir;
  Fixture dem;
  dem.values = {1, 2, 3, 4, 5, 6};
  Make(dir / "dem.tif", dem);
  // The copies share the DEM's size and georeference, so the coordinate system is the only thing
  // that can make a map fail to match.
  Fixture parcels = dem;
  parcels.wkt = WktOf(31370);
  Make(dir / "parcels.tif", parcels);
  Fixture other = parcels;
  other.wkt = WktOf(32631);
  Make(dir / "other.tif", other);

  ProjectState s;
  // The order matters: this DEM leaves the coordinate system empty, and the parcel map loaded
  // after it fills the gap.
  LoadAnyDem(dir / "dem.tif", s, s.Dem);
  LoadAnyParcels(dir / "parcels.tif", s, s.Parcels);
  EXPECT_TRUE(SameCoordinateSystem(s.CoordinateSystem, parcels.wkt));
  LoadAnyDem(dir / "other.tif", s, s.Dem);  // a DEM with its own refuses a parcel map in another
  EXPECT_THROW(LoadAnyParcels(dir / "parcels.tif", s, s.Parcels), Error);
  // The refused map must not have put its own coordinate system in place of the DEM's.
  EXPECT_TRUE(SameCoordinateSystem(s.CoordinateSystem, other.wkt));
}

TEST(AnyRaster, NativeFilesGoToTheNativeReadersAndTheRestToGdal) {
  TempDir dir;
  const Rraster g = GridOf(2, 3, {1, 2, 3, 4, 5, 6});
  const Georeference geo{10, 0, 30, 0, 20};
  // The names are chosen so that the extension alone cannot decide: two different formats end in
  // .img, and the Surfer grid is called .txt.
  WriteIdrisi16(3, 2, dir / "idrisi.img", g, geo);
  WriteSurferGrid(3, 2, dir / "surfer.txt", g, geo);
  Fixture imagine;
  imagine.driver = "HFA";
  imagine.values = {6, 5, 4, 3, 2, 1};
  Make(dir / "imagine.img", imagine);

  EXPECT_EQ(ReadingFormatOf(dir / "idrisi.img"), RasterFormat::Idrisi16);
  EXPECT_EQ(ReadingFormatOf(dir / "surfer.txt"), RasterFormat::Surfer);
  // GeoTiff is the answer for anything that goes through GDAL, here a file of the HFA driver.
  EXPECT_EQ(ReadingFormatOf(dir / "imagine.img"), RasterFormat::GeoTiff);

  ProjectState s;
  // Stale values from an earlier GDAL raster. A native load has to clear them, or the old flags
  // would be applied to the new grid.
  s.CoordinateSystem = "left over";
  s.DemNoData = {1};
  s.NoDataValue = 3;
  // The returned name depends on the reader: the Surfer one gives the bare file name, the Idrisi
  // and GDAL ones the path.
  EXPECT_EQ(LoadAnyDem(dir / "surfer.txt", s, s.Dem), "surfer.txt");
  EXPECT_EQ(Cells(s.Dem, 2, 3), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // A native DEM has no nodata cells and no coordinate system.
  EXPECT_TRUE(s.DemNoData.empty());
  EXPECT_FALSE(s.NoDataValue);
  EXPECT_EQ(s.CoordinateSystem, "");
  EXPECT_EQ(LoadAnyDem(dir / "idrisi.img", s, s.Dem), dir / "idrisi.img");
  EXPECT_EQ(LoadAnyDem(dir / "imagine.img", s, s.Dem), dir / "imagine.img");
  EXPECT_EQ(Cells(s.Dem, 2, 3), (std::vector<float>{6, 5, 4, 3, 2, 1}));
  // The native files had a north edge of 20, so 2000 shows that the georeference was replaced
  // along with the cells.
  EXPECT_EQ(s.MaxY, 2000);
  // An Idrisi32 name without its header is reported as such.
  WriteBytes(dir / "lonely.rst", std::string(24, '\0'));
  // The 24 bytes would be a full 2 x 3 grid of singles, so only the header is lacking, and the
  // message has to name it.
  try {
    LoadAnyDem(dir / "lonely.rst", s, s.Dem);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("lonely.rdc"), std::string::npos) << e.what();
  }
}

// Nodata cells are told by the flags: a nodata value of 0 must not take the real zeros with it.
TEST(NoDataWriting, NativeFilesNameTheNodataValueAndLeaveItOutOfTheRange) {
  TempDir dir;
  const Rraster g = GridOf(2, 2, {0, 99, 4, -1});
  // The 99 in row 1, column 2 is the only nodata cell; the 0 beside it is a real value that
  // happens to equal the nodata value.
  const std::vector<std::uint8_t> flags{0, 1, 0, 0};
  Georeference geo{10, 0, 20, 0, 20};
  geo.NoData = 0;
  geo.NoDataCells = flags;
  WriteIdrisi32(2, 2, dir / "r.rst", g, geo);
  WriteIdrisi16(2, 2, dir / "i.img", g, geo);
  WriteSurferGrid(2, 2, dir / "s.grd", g, geo);

  const std::string rdc = ReadBytes(dir / "r.rdc");
  // The range leaves out the flagged 99, so it runs from -1 to 4.
  EXPECT_NE(rdc.find("min. value  : -1\r\nmax. value  : 4\r\n"), std::string::npos) << rdc;
  EXPECT_NE(rdc.find("flag value  : 0\r\nflag def`n  : background\r\n"), std::string::npos) << rdc;
  EXPECT_NE(ReadBytes(dir / "i.DOC").find("flag value  : 0\r\nflag def`n  : background\r\n"), std::string::npos);
  // In the Idrisi data the real 0 and the nodata cell become the same number. The Surfer grid
  // below keeps them apart, because it writes its own blank value.
  EXPECT_EQ(ReadBytes(dir / "r.rst"), testing::Binary<float>({0, 0, 4, -1}));
  const std::string grd = ReadBytes(dir / "s.grd");
  EXPECT_NE(grd.find("-1.00000000000000E+0000  4.00000000000000E+0000\r\n"), std::string::npos) << grd;
  // From the southern row up: 4, -1, then 0 and the blank.
  EXPECT_NE(grd.find(" 0.00000000000000E+0000\r\n 1.70141000000000E+0038\r\n"), std::string::npos) << grd;

  // Without nodata cells the files are as they always were.
  const Georeference plain{10, 0, 20, 0, 20};
  WriteIdrisi32(2, 2, dir / "p.rst", g, plain);
  // The second key is spelt differently when there is no nodata value ("flag defnn" against "flag
  // def`n"). Both spellings are part of the expected bytes.
  EXPECT_NE(ReadBytes(dir / "p.rdc").find("flag value  : none\r\nflag defnn  : none\r\n"), std::string::npos);
}

// GDAL, the library every GIS uses, must read every file we write in a format it knows as the same
// raster, nodata included.
TEST(NoDataWriting, GdalReadsEveryFormatItKnowsAsTheSameRaster) {
  TempDir dir;
  const Rraster g = GridOf(3, 2, {0.5f, 123, -7.25f, 1e-7f, 42, 3});
  // Flags 1 and 4 mark the cells holding 123 and 42, which must appear in none of the files.
  const std::vector<std::uint8_t> flags{0, 1, 0, 0, 1, 0};
  Georeference geo{10, 1000, 1020, -10, 20};
  geo.NoData = kNo;
  geo.NoDataCells = flags;
  geo.CoordinateSystem = WktOf(31370);
  WriteIdrisi32(2, 3, dir / "r.rst", g, geo);
  WriteSurferGrid(2, 3, dir / "s.grd", g, geo);
  WriteGeoTiff(2, 3, dir / "t.tif", g, geo);

  struct Expect {
    std::string file;
    double nodata;
  };
  // A Surfer grid marks such cells with its fixed blank value whatever geo.NoData says; the other
  // two carry -9999.
  for (const Expect& e : {Expect{dir / "r.rst", kNo}, Expect{dir / "s.grd", kSurferBlank}, Expect{dir / "t.tif", kNo}}) {
    SCOPED_TRACE(e.file);
    const Seen seen = Inspect(e.file);
    EXPECT_EQ(seen.rows, 3);
    EXPECT_EQ(seen.cols, 2);
    EXPECT_EQ(seen.geotransform, (std::array<double, 6>{1000, 10, 0, 20, 0, -10}));
    ASSERT_TRUE(seen.nodata);
    // Compared as singles, because a value such as the Surfer blank may differ from its double
    // once it has been stored as a float.
    EXPECT_EQ(static_cast<float>(*seen.nodata), static_cast<float>(e.nodata));
    for (std::size_t i = 0; i < flags.size(); ++i) {
      // Turns the running index into the grid's row and column from 1, for two columns: i = 3
      // gives row 2, column 2, the cell with 1e-7.
      const float expected = flags[i] ? static_cast<float>(e.nodata) : g[static_cast<int>(i / 2) + 1][i % 2 + 1];
      EXPECT_EQ(static_cast<float>(seen.values[i]), expected) << "cell " << i;
    }
  }
  // The coordinate system is checked in the GeoTIFF alone.
  EXPECT_TRUE(SameCoordinateSystem(Inspect(dir / "t.tif").wkt, geo.CoordinateSystem));
}

}  // namespace
}  // namespace hilvan
