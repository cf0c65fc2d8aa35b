// What the readers refuse for a run before or right after reading cells: sides the routing cannot
// number, a parcel map of another size or on another grid than the DEM, infinite or impossibly
// steep elevations and unusable cell sizes. The DEM or parcel data file is left out or kept short
// where a check must come before any cell is read: reading it would fail otherwise.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gdal_support.h"
#include "raster/error.h"
#include "raster/formats.h"
#include "raster/gdal_raster.h"
#include "raster/input_checks.h"
#include "raster/readers.h"
#include "test_files.h"

namespace hilvan {
namespace {

using testing::Binary;
using testing::Doc16;
using testing::TempDir;
using testing::WriteBytes;

constexpr float kInf = std::numeric_limits<float>::infinity();

std::string MessageOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const Error& e) {
    return e.what();
  }
  return "<read>";
}

// A small Idrisi16 DEM of 2 rows and 3 columns with binary cells.
void PutDem(const std::string& path, std::initializer_list<float> cells, const std::string& resolution = "10") {
  WriteBytes(path.substr(0, path.size() - 3) + "doc", Doc16("real", "binary", "3", "2", "0", "30", "0", "20", resolution));
  WriteBytes(path, Binary<float>(cells));
}

TEST(RunInput, SizesAreRefusedFromTheHeaderBeforeAnyCellIsRead) {
  TempDir dir;
  PutDem(dir / "dem.img", {1, 2, 3, 4, 5, 6});
  // Headers without their data files: only a check of the header can give these messages.
  WriteBytes(dir / "wide.doc", Doc16("real", "binary", "40000", "2"));
  WriteBytes(dir / "wide.grd", "DSAA\r\n3 40000\r\n0 20\r\n0 399990\r\n0 1\r\n");
  ASSERT_EQ(testing::MakeSparseGeoTiff(dir / "huge.tif", 40000, 40000, GDT_Float32), "");
  WriteBytes(dir / "tall.doc", Doc16("integer", "binary", "3", "4"));
  ASSERT_EQ(testing::MakeSparseGeoTiff(dir / "other.tif", 3, 2, GDT_Int16), "");

  const std::string limit = "; a run takes at most 32767 rows and 32767 columns";
  struct Case {
    std::string file;
    bool parcels;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir / "wide.img", false, "The DEM " + (dir / "wide.img") + " has 2 rows and 40000 columns" + limit},
      {dir / "wide.grd", false, "The DEM " + (dir / "wide.grd") + " has 40000 rows and 3 columns" + limit},
      {dir / "huge.tif", false, "The DEM " + (dir / "huge.tif") + " has 40000 rows and 40000 columns" + limit},
      {dir / "tall.img", true,
       "The DEM has 2 rows and 3 columns but the parcel map " + (dir / "tall.img") +
           " has 4 rows and 3 columns; both must have the same size"},
      {dir / "other.tif", true,
       "The DEM has 2 rows and 3 columns but the parcel map " + (dir / "other.tif") +
           " has 3 rows and 2 columns; both must have the same size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ProjectState s;
    LoadDemFile(dir / "dem.img", s, s.Dem);
    const std::string message = MessageOf([&] {
      if (c.parcels)
        LoadAnyParcels(c.file, s, s.Parcels);
      else
        LoadAnyDem(c.file, s, s.Dem);
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(s.Rows, 2);
    EXPECT_EQ(s.Dem[2][3], 6.0f);
  }

  // Outside a run (a picture, the viewer) a wide raster is not the routing's concern.
  ProjectState view;
  Rraster grid;
  EXPECT_EQ(MessageOf([&] { LoadAnyDem(dir / "wide.img", view, grid); }),
            "File not found: " + (dir / "wide.img"));

  // The command line compares both headers before reading either.
  EXPECT_EQ(MessageOf([&] { CheckRunInputSizes(dir / "huge.tif", dir / "other.tif"); }),
            "The DEM has 40000 rows and 40000 columns but the parcel map " + (dir / "other.tif") +
                " has 3 rows and 2 columns; both must have the same size");
  EXPECT_EQ(MessageOf([&] { CheckRunInputSizes(dir / "dem.img", dir / "dem.img"); }), "<read>");
}

TEST(RunInput, InfiniteAndImpossiblySteepElevationsAndBadCellSizesAreRefused) {
  TempDir dir;
  PutDem(dir / "inf.img", {1, 2, 3, 4, 5, kInf});
  PutDem(dir / "allinf.img", {-kInf, -kInf, -kInf, -kInf, -kInf, -kInf});
  PutDem(dir / "steep.img", {1, 2, 3.4e38f, 4, 5, 6});
  PutDem(dir / "zero.img", {1, 2, 3, 4, 5, 6}, "0");
  PutDem(dir / "negative.img", {1, 2, 3, 4, 5, 6}, "-10");
  PutDem(dir / "vast.img", {1, 2, 3, 4, 5, 6}, "1e300");
  PutDem(dir / "tiny.img", {1, 2, 3, 4, 5, 6}, "1e-300");
  // A real beyond the single range in text data is an infinity.
  WriteBytes(dir / "text.doc", Doc16("real", "ascii", "3", "2"));
  WriteBytes(dir / "text.img", "1 2 3\n4 1e39 6\n");
  WriteBytes(dir / "surfer.grd", "DSAA\r\n3 2\r\n5 25\r\n5 15\r\n0 1\r\n1 2 3\r\n-1e39 5 6\r\n");
  testing::GdalRasterLayout tif{.rows = 2, .cols = 3, .geotransform = {0, 10, 0, 20, 0, -10}};
  ASSERT_EQ(testing::MakeWithGdal(dir / "inf.tif", tif, {1, 2, 3, 4, 5, HUGE_VAL}), "");
  tif.geotransform = {0, 1e300, 0, 20, 0, -1e300};
  ASSERT_EQ(testing::MakeWithGdal(dir / "vast.tif", tif, {1, 2, 3, 4, 5, 6}), "");

  struct Case {
    const char* file;
    std::string message;  // after "The DEM <path>" or "The cell size of <path>"
  };
  const std::string positive = "; it must be a positive number";
  const std::string range = "; the area of its cells lies outside the range of the results";
  const Case cases[] = {
      {"inf.img", " holds an infinite elevation in row 2, column 3"},
      {"allinf.img", " holds an infinite elevation in row 1, column 1"},
      {"text.img", " holds an infinite elevation in row 2, column 2"},
      {"surfer.grd", " holds an infinite elevation in row 1, column 1"},  // Surfer's first line is the south
      {"inf.tif", " holds an infinite elevation in row 2, column 3"},
      {"steep.img", " range from 1 (row 1, column 1) to 3.4e+38 (row 1, column 3), more than a million times its "
                    "cell size of 10; slopes that steep cannot be computed"},
      {"zero.img", " is 0" + positive},
      {"negative.img", " is -10" + positive},
      {"vast.img", " is 1e+300" + range},
      {"tiny.img", " is 1e-300" + range},
      {"vast.tif", " is 1e+300" + range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ProjectState s;
    const std::string path = dir / c.file;
    const std::string message = MessageOf([&] { LoadAnyDem(path, s, s.Dem); });
    const std::string subject = std::string(c.message).starts_with(" is ") ? "The cell size of " + path
                                : std::string(c.message).starts_with(" range") ? "The elevations of the DEM " + path
                                                                              : "The DEM " + path;
    EXPECT_EQ(message, subject + c.message);
    EXPECT_TRUE(s.Dem.empty());
    EXPECT_EQ(s.Rows, 0);
  }

  // A nodata value of minus infinity marks cells outside the study area, and the viewer shows
  // any file as it is.
  tif.geotransform = {0, 10, 0, 20, 0, -10};
  tif.nodata = -HUGE_VAL;
  ASSERT_EQ(testing::MakeWithGdal(dir / "edge.tif", tif, {1, 2, 3, 4, 5, -HUGE_VAL}), "");
  ProjectState s;
  EXPECT_EQ(MessageOf([&] { LoadAnyDem(dir / "edge.tif", s, s.Dem); }), "<read>");
  Rraster shown;
  EXPECT_EQ(MessageOf([&] { LoadAnyDem(dir / "inf.img", s, shown); }), "<read>");
}

TEST(RunInput, TheParcelMapMustLieOnTheDemsGrid) {
  TempDir dir;
  const std::string lambert = testing::WktOfEpsg(31370);
  testing::GdalRasterLayout dem{.rows = 2, .cols = 3, .geotransform = {150000, 10, 0, 170020, 0, -10}, .wkt = lambert};
  ASSERT_EQ(testing::MakeWithGdal(dir / "dem.tif", dem, {1, 2, 3, 4, 5, 6}), "");
  auto parcels = [&](const char* name, std::array<double, 6> gt, const std::string& wkt) {
    testing::GdalRasterLayout p{.rows = 2, .cols = 3, .type = GDT_Int16, .geotransform = gt, .wkt = wkt};
    ASSERT_EQ(testing::MakeWithGdal(dir / name, p, {1, 1, 2, 2, 2, 0}), "");
  };
  parcels("same.tif", {150000, 10, 0, 170020, 0, -10}, lambert);
  parcels("nearly.tif", {150004, 10, 0, 170016, 0, -10}, lambert);  // less than half a cell off
  parcels("plain.tif", {150000, 10, 0, 170020, 0, -10}, "");
  parcels("wgs84.tif", {150000, 10, 0, 170020, 0, -10}, testing::WktOfEpsg(4326));
  parcels("shifted.tif", {150010, 10, 0, 170020, 0, -10}, lambert);
  parcels("coarse.tif", {150000, 20, 0, 170020, 0, -20}, lambert);

  const std::string demGrid = "the DEM has origin 150000, 170020, cell size 10, EPSG:31370 (BD72 / Belgian Lambert 72)";
  struct Case {
    const char* file;
    std::string parcelGrid;  // empty: accepted
  };
  const Case cases[] = {
      {"same.tif", ""},
      {"nearly.tif", ""},
      {"plain.tif", ""},
      {"wgs84.tif", "origin 150000, 170020, cell size 10, EPSG:4326 (WGS 84)"},
      {"shifted.tif", "origin 150010, 170020, cell size 10, EPSG:31370 (BD72 / Belgian Lambert 72)"},
      {"coarse.tif", "origin 150000, 170020, cell size 20, EPSG:31370 (BD72 / Belgian Lambert 72)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ProjectState s;
    LoadAnyDem(dir / "dem.tif", s, s.Dem);
    const std::string message = MessageOf([&] { LoadAnyParcels(dir / c.file, s, s.Parcels); });
    if (c.parcelGrid.empty()) {
      EXPECT_EQ(message, "<read>");
      // The DEM is the reference grid.
      EXPECT_EQ(s.MinX, 150000);
      EXPECT_EQ(s.MaxY, 170020);
      EXPECT_EQ(s.MaxX, 150030);
    } else {
      EXPECT_EQ(message, "The parcel map " + (dir / c.file) + " does not lie on the DEM's grid: " + demGrid +
                             "; the parcel map has " + c.parcelGrid);
      EXPECT_TRUE(s.Parcels.empty());
    }
  }
}

TEST(RunInput, NativeParcelMapsMayMoveTheEdgesButNotChangeTheCellSize) {
  TempDir dir;
  PutDem(dir / "dem.img", {1, 2, 3, 4, 5, 6});
  // Whole cells further east: the result has always carried such a parcel map's edges.
  WriteBytes(dir / "moved.doc", Doc16("integer", "binary", "3", "2", "100", "130", "50", "70"));
  WriteBytes(dir / "moved.img", Binary<std::int16_t>({1, 1, 2, 2, 2, 0}));
  // Edges of 20 m cells, which beside the DEM's cell size of 10 would contradict each other.
  WriteBytes(dir / "coarse.doc", Doc16("integer", "binary", "3", "2", "0", "60", "0", "40"));

  ProjectState s;
  LoadDemFile(dir / "dem.img", s, s.Dem);
  EXPECT_EQ(MessageOf([&] { LoadParcelsFile(dir / "moved.img", s, s.Parcels); }), "<read>");
  EXPECT_EQ(s.MinX, 100);
  EXPECT_EQ(s.MaxY, 70);
  LoadDemFile(dir / "dem.img", s, s.Dem);
  EXPECT_EQ(MessageOf([&] { LoadParcelsFile(dir / "coarse.img", s, s.Parcels); }),
            "The parcel map " + (dir / "coarse.img") +
                " does not lie on the DEM's grid: the DEM has origin 0, 20, cell size 10, no coordinate system; "
                "the parcel map has origin 0, 40, cell size 20, no coordinate system");
}

TEST(RunInput, MemoryTextAndEstimate) {
  EXPECT_EQ(ByteSizeText(std::uint64_t{350} << 20), "350 MB");
  EXPECT_EQ(ByteSizeText(std::uint64_t{23407} << 20), "22.9 GB");
  // Within the measured 26 to 34 bytes per cell of a whole run, plus its fixed cost.
  const double perCell = static_cast<double>(RunPeakBytes(8000, 8000)) / (8002.0 * 8002.0);
  EXPECT_GE(perCell, 26.0);
  EXPECT_LE(perCell, 34.0);
  EXPECT_TRUE(AvailableBytes().has_value());
}

}  // namespace
}  // namespace hilvan
