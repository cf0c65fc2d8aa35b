// GeoTIFF from and to QGIS through the real hilvan-cli: the same results as from Idrisi files, the
// coordinate system and nodata carried over, clear refusals.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "gdal_support.h"
#include "raster/gdal_windows.h"
#include "terrain/synthetic_terrain.h"

namespace hilvan::testing {
namespace {

using Raster = GdalRaster<float>;

// EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed read is
// recorded, and the caller goes on with whatever the reader returned.
Raster Read(const fs::path& file) {
  Raster r = ReadWithGdal<float>(file);
  EXPECT_EQ(r.error, "");
  return r;
}

// A GeoTIFF copy of `from` as QGIS would export it, with a coordinate system and, when asked for,
// the cells of `holes` (row-major indexes) set to the nodata value.
void ToGeoTiff(const fs::path& from, const fs::path& to, const std::string& wkt, std::optional<double> nodata = {},
               const std::vector<std::size_t>& holes = {}) {
  // GDAL knows no formats until its drivers are registered, and both GDALOpen and
  // GDALGetDriverByName depend on that. Registering again on later calls does no harm.
  GDALAllRegister();
  GDALDatasetH src = GDALOpen(from.c_str(), GA_ReadOnly);
  ASSERT_NE(src, nullptr) << from;
  // FALSE asks for a copy that need not be strict, so GDAL may go on where GeoTIFF cannot hold
  // everything the Idrisi source states.
  GDALDatasetH dst = GDALCreateCopy(GDALGetDriverByName("GTiff"), to.c_str(), src, FALSE, nullptr, nullptr, nullptr);
  // The source is closed before the result is checked, because a failing ASSERT returns at once
  // and would leave it open.
  GDALClose(src);
  ASSERT_NE(dst, nullptr) << to;
  GDALSetProjection(dst, wkt.c_str());  // an empty text clears the "plane" system of an Idrisi source
  GDALRasterBandH band = GDALGetRasterBand(dst, 1);
  // Holes have meaning only with a nodata value; without one, `holes` is ignored.
  if (nodata) {
    GDALSetRasterNoDataValue(band, *nodata);
    const int cols = GDALGetRasterXSize(dst);
    for (const std::size_t i : holes) {
      double v = *nodata;
      // GDAL takes the column before the row. With 30 columns, index 215 becomes column 215 % 30 =
      // 5 and row 215 / 30 = 7. The value is passed as a double and GDAL converts it to the band's
      // own type.
      EXPECT_EQ(GDALRasterIO(band, GF_Write, static_cast<int>(i % cols), static_cast<int>(i / cols), 1, 1, &v, 1, 1,
                             GDT_Float64, 0, 0),
                CE_None);
    }
  }
  // Closing writes what GDAL still holds in memory. The command runs as another process and would
  // otherwise read an incomplete file.
  GDALClose(dst);
}

using GdalCli = CliTest;

// The Idrisi run is the yardstick. The same terrain then goes in as GeoTIFF and comes out in three
// ways: as Idrisi, as GeoTIFF by extension, and as GeoTIFF by --format.
TEST_F(GdalCli, AGeoTiffRunGivesTheIdrisiRunsValuesWithTheCoordinateSystem) {
  Generate(40, 50, "dem.rst", "parcels.rst", 3);
  const std::string wkt = WktOfEpsg(31370);
  ToGeoTiff(Dir() / "dem.rst", Dir() / "dem.tif", wkt);
  ToGeoTiff(Dir() / "parcels.rst", Dir() / "parcels.tif", wkt);

  for (const std::string command : {"ls", "upslope"}) {
    SCOPED_TRACE(command);
    auto r = Cli({command, "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", command + "-idrisi.rst", "--quiet"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Here only the input format differs from the run before, so a difference in the output points
    // to the reading side.
    r = Cli({command, "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", command + ".rst", "--quiet"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The cells are compared as file bytes, which is stricter than comparing numbers; the .rdc
    // headers are left out.
    EXPECT_EQ(ReadFile(Dir() / (command + ".rst")), ReadFile(Dir() / (command + "-idrisi.rst")));
    // The extension chooses GeoTIFF; --format does so for any name.
    r = Cli({command, "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", command + ".tif", "--quiet"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The name carries no extension, and the file is read back below as "-named.tif": the chosen
    // format adds its own.
    r = Cli({command, "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", command + "-named", "--format",
             "geotiff", "--quiet"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;

    const Raster idrisi = Read(Dir() / (command + "-idrisi.rst"));
    for (const std::string& name : {command + ".tif", command + "-named.tif"}) {
      const Raster tiff = Read(Dir() / name);
      EXPECT_EQ(tiff.values, idrisi.values) << name;
      EXPECT_EQ(tiff.geotransform, idrisi.geotransform) << name;
      // The system is compared by meaning with the text given to the inputs, since a GeoTIFF need
      // not return the same WKT character for character.
      EXPECT_TRUE(SameCoordinateSystem(tiff.wkt, wkt)) << name;
      // The inputs state no nodata value, so the result must not claim one either.
      EXPECT_FALSE(tiff.nodata) << name;
    }
  }
}

TEST_F(GdalCli, NodataCellsOfTheDemAreNodataInTheResult) {
  Generate(20, 30, "dem.rst", "parcels.rst", 5);
  // On 20 x 30 cells these are the first cell, its right-hand neighbour, the cell below it (30 is
  // row 1, column 0), one in the interior (215 is row 7, column 5) and the last (20 * 30 - 1 =
  // 599). They cover corners, edges, adjoining holes and a hole with data all round.
  const std::vector<std::size_t> holes = {0, 1, 30, 215, 599};
  ToGeoTiff(Dir() / "dem.rst", Dir() / "dem.tif", WktOfEpsg(32631), -32768.0, holes);
  // The coordinate system of the parcel map serves where the DEM has none.
  ToGeoTiff(Dir() / "dem.rst", Dir() / "bare.tif", "", -32768.0, holes);
  ToGeoTiff(Dir() / "parcels.rst", Dir() / "parcels.tif", WktOfEpsg(32631));

  // Both DEMs have the same holes and must give the same system in the result: from the DEM itself
  // for the first, from the parcel map for the second.
  for (const std::string dem : {"dem.tif", "bare.tif"}) {
    SCOPED_TRACE(dem);
    auto r = Cli({"ls", "--dem", dem, "--parcels", "parcels.tif", "--out", "ls.tif", "--quiet"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const Raster ls = Read(Dir() / "ls.tif");
    // The checks per cell below rest on this value, so the test stops here if the header lacks it.
    ASSERT_EQ(ls.nodata, -32768.0);
    EXPECT_TRUE(SameCoordinateSystem(ls.wkt, WktOfEpsg(32631)));
    for (std::size_t i = 0; i < ls.values.size(); ++i) {
      // The match is tested in both directions: a hole must hold nodata, and each other cell must
      // be zero or more, which rules out nodata spreading to its neighbours.
      const bool hole = std::find(holes.begin(), holes.end(), i) != holes.end();
      if (hole) {
        EXPECT_EQ(ls.values[i], -32768.0f) << i;
      } else {
        EXPECT_GE(ls.values[i], 0.0f) << i;
      }
    }
  }
  // Idrisi output names the value in its header.
  auto r = Cli({"upslope", "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", "area.rst", "--quiet"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The text is matched with its CRLF line ends and spacing, so a change in the header's layout
  // fails here too.
  EXPECT_NE(ReadFile(Dir() / "area.rdc").find("flag value  : -32768\r\nflag def`n  : background\r\n"),
            std::string::npos);
}

TEST_F(GdalCli, RefusedRastersAndBadParcelMapsExitWith1AndSayWhy) {
  Generate(5, 6, "dem.rst", "parcels.rst");
  ToGeoTiff(Dir() / "dem.rst", Dir() / "dem.tif", "");
  // A parcel map of fractions and a DEM of two bands.
  for (const auto& [name, bands] : {std::pair<std::string, int>{"fractions.tif", 1}, {"two.tif", 2}}) {
    // The 30 values fill 5 x 6 cells. Since each is 1.5, the refusal of fractions.tif names the
    // first cell, row 1, column 1.
    const GdalRasterLayout layout{.rows = 5, .cols = 6, .bands = bands, .geotransform = {100000, 10, 0, 200050, 0, -10}};
    EXPECT_EQ(MakeWithGdal(Dir() / name, layout, std::vector<double>(30, 1.5)), "");
  }
  // The extension promises a GeoTIFF and the content is plain text, so the refusal must come from
  // opening the file and not from its name.
  WriteFile(Dir() / "words.tif", "not a picture\n");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case has one unusable file beside a usable one. For words.tif only the file name is
  // expected in the message.
  const Case cases[] = {
      {{"--dem", "two.tif", "--parcels", "parcels.rst"}, "two.tif has 2 bands; Hilvan reads single-band rasters"},
      {{"--dem", "dem.tif", "--parcels", "fractions.tif"},
       "fractions.tif holds 1.5 in row 1, column 1; parcel numbers must be whole numbers"},
      {{"--dem", "words.tif", "--parcels", "parcels.rst"}, "words.tif"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"ls", "--out", "out.tif", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = Cli(args);
    EXPECT_EQ(r.exitStatus, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Dir() / "out.tif"));
  }
}

TEST_F(GdalCli, HelpTellsOfGdalInputsNodataAndGeoTiff) {
  for (const std::string topic : {"ls", "upslope"}) {
    const auto r = Cli({topic, "--help"});
    EXPECT_EQ(r.exitStatus, 0);
    // The words are looked for in the help as printed, with its line breaks. A phrase with a
    // space, such as "parcel 0", is found only while the wrapping keeps it on one line.
    for (const std::string word : {"GeoTIFF", "GDAL", "geotiff", ".tif", "Nodata:", "parcel 0"})
      EXPECT_NE(r.out.find(word), std::string::npos) << topic << ": " << word;
  }
  EXPECT_NE(Cli({"--help"}).out.find("GeoTIFF"), std::string::npos);
}

// Made-up grids as tiled GeoTIFFs: the Idrisi files' values, and sides beyond the Idrisi limit.
TEST_F(GdalCli, GenerateWritesTiledGeoTiffsOfAnySize) {
  Generate(300, 200, "dem.rst", "parcels.rst", 5);
  auto r = Cli({"generate", "--rows", "300", "--cols", "200", "--seed", "5", "--dem", "dem.tif", "--parcels",
                "parcels.tif"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // This run has no --quiet, so the progress on stderr must reach its last step; the quiet run
  // below must leave stderr empty.
  EXPECT_NE(r.err.find("Writing output: 100% done\n"), std::string::npos) << r.err;
  for (const auto& [tif, rst] : {std::pair{"dem.tif", "dem.rst"}, std::pair{"parcels.tif", "parcels.rst"}}) {
    SCOPED_TRACE(tif);
    const Raster tiff = Read(Dir() / tif);
    const Raster idrisi = Read(Dir() / rst);
    EXPECT_EQ(tiff.values, idrisi.values);
    EXPECT_EQ(tiff.geotransform, idrisi.geotransform);
    // A block width of 256 shows real tiles: the grid has 200 columns, and a GeoTIFF stored in
    // strips would report blocks as wide as the image.
    EXPECT_EQ(tiff.blockX, 256);
    EXPECT_NE(tiff.compression, "");
  }

  // 40000 rows lie beyond 32767, the largest number a signed 16-bit integer holds, while 8 columns
  // keep the file small.
  r = Cli({"generate", "--rows", "40000", "--cols", "8", "--seed", "2", "--dem", "tall.tif", "--parcels",
           "tall-parcels.tif", "--quiet"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  GdalInputs in(Dir() / "tall.tif", Dir() / "tall-parcels.tif");
  ASSERT_EQ(in.Rows(), 40000);
  ASSERT_EQ(in.Cols(), 8);
  // Rows, columns and seed must repeat those of the command above, or the expected cells would
  // belong to another terrain.
  const SyntheticTerrainSize size{40000, 8, 10.0, 2};
  // A window is first row, first column, rows, columns. The first covers rows 32700 to 32899 and
  // so crosses 32767, the second is the last five cells of the last row, and the third is the
  // whole grid.
  for (const Window& w : {Window{32700, 0, 200, 8}, Window{39999, 3, 1, 5}, Window{0, 0, 40000, 8}}) {
    SCOPED_TRACE(w.row);
    std::vector<float> z(w.size()), expectedZ(w.size());
    std::vector<std::uint8_t> noData(w.size());
    std::vector<std::int16_t> p(w.size()), expectedP(w.size());
    in.ReadDem(w, z.data(), noData.data());
    in.ReadParcels(w, p.data());
    // The expected cells come straight from the generator, window by window, so no second large
    // file is needed. The last argument is the distance between rows in the buffer; the window's
    // own width packs them without gaps, as the comparison with `z` requires.
    SyntheticDemWindow(size, w, expectedZ.data(), static_cast<std::size_t>(w.cols));
    SyntheticParcelWindow(size, w, expectedP.data(), static_cast<std::size_t>(w.cols));
    EXPECT_EQ(z, expectedZ);
    EXPECT_EQ(p, expectedP);
    // Generated terrain has no holes, so no cell may carry the flag 1.
    EXPECT_EQ(std::count(noData.begin(), noData.end(), 1), 0);
  }
}

}  // namespace
}  // namespace hilvan::testing
