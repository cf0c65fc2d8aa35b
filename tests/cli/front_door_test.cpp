// What every door refuses before it computes, through the real hilvan-cli: outputs that are not the
// file the user means, inputs that would block for ever, a DEM in degrees, and DEMs a tiled run
// cannot use; and the option table behind the command line's options, defaults and help.
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "gdal_support.h"
#include "terrain/option_table.h"

namespace hilvan::testing {
namespace {

using FrontDoor = CliTest;

// A DEM of rows x cols cells of 10 m whose cells are `z(row, col)`, with a parcel map of one parcel.
void MakePair(const fs::path& dir, int rows, int cols, double (*z)(int, int), const std::string& wkt = {},
              std::optional<double> nodata = {}) {
  // Each parcel cell starts as 1.0, which makes the whole grid one parcel, while the DEM starts
  // empty and grows row by row. That order must match the row-major buffer that is handed on with
  // the layout.
  std::vector<double> dem, parcels(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 1.0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) dem.push_back(z(r, c));
  // The geotransform puts the west edge at 500000 and the north edge at 4000000. The -10 makes
  // rows run southwards, so the top of row 3 lies at 4000000 - 3 * 10 = 3999970.
  GdalRasterLayout layout{.rows = rows, .cols = cols, .geotransform = {500000, 10, 0, 4000000, 0, -10}, .wkt = wkt,
                          .nodata = nodata};
  // An ASSERT in a helper ends the helper and not the test that called it. After a failure here
  // the test goes on without parcels.tif and reports follow-up failures.
  ASSERT_EQ(MakeWithGdal(dir / "dem.tif", layout, dem), "");
  // The same layout is used again so that both rasters share size, position and coordinate system.
  // Only the cell type changes, and the nodata value is dropped so that it belongs to the DEM
  // alone.
  layout.type = GDT_Int32;
  layout.nodata.reset();
  ASSERT_EQ(MakeWithGdal(dir / "parcels.tif", layout, parcels), "");
}

// The surface falls to the south and the east. On the 8 x 9 grid of these tests it runs from 100
// in the first cell to 100 - 7 - 4 = 89 in the last, the lowest cell that a later test expects by
// position.
double Slope(int r, int c) { return 100.0 - r - 0.5 * c; }

// The input pair is valid, so a refusal can come only from the output name. Each case supplies its
// own --out and, where the name has no usable extension, a --format.
TEST_F(FrontDoor, OutputsThatAreNotTheFileMeantAreRefusedAndNothingIsWritten) {
  MakePair(Dir(), 8, 9, Slope);
  // The folder must exist before the runs: two cases are refused because it is a folder, and the
  // hidden-file case needs a parent that exists, or it could fail for the reason that belongs to
  // the "nowhere" case.
  fs::create_directories(Dir() / "adir");
  struct Case {
    std::vector<std::string> out;
    std::string message;
  };
  // The second word of each `out` is the path itself, which is why the failure texts below print
  // c.out[1].
  const Case cases[] = {
      {{"--out", "adir/", "--format", "geotiff"}, "names a folder"},
      {{"--out", "adir", "--format", "geotiff"}, "is a folder"},
      {{"--out", "/dev/null", "--format", "geotiff"}, "is a character device"},
      {{"--out", "adir/.ls.tif"}, "hidden file"},
      {{"--out", ".tif", "--format", "geotiff"}, "hidden file"},
      {{"--out", "nowhere/ls.tif"}, "does not exist"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"ls", "--dem", "dem.tif", "--parcels", "parcels.tif", "--quiet"};
    args.insert(args.end(), c.out.begin(), c.out.end());
    const auto r = Cli(args);
    EXPECT_EQ(r.exitStatus, 1) << c.out[1];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.out[1] << ": " << r.err;
    // With --quiet the refusal has to be the whole of stderr, so a second line, such as a progress
    // text or a follow-up error, fails the case.
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }
  // A name without the extension gets one for the chosen format. Appended blindly, that would turn
  // "adir/" into "adir/.tif" and "/dev/null" into "/dev/null.tif", so both places are checked.
  EXPECT_FALSE(fs::exists(Dir() / "adir" / ".tif"));
  EXPECT_FALSE(fs::exists("/dev/null.tif"));
  EXPECT_TRUE(fs::is_empty(Dir() / "adir"));
}

// Opening a FIFO for reading waits until something opens it for writing, and nothing here does. A
// check that came after the open would therefore hang the test instead of failing it.
TEST_F(FrontDoor, FifosAsInputsAreRefusedInsteadOfWaitedOn) {
  MakePair(Dir(), 8, 9, Slope);
  Generate(8, 9, "idrisi.rst", "idrisi_parcels.rst");
  ASSERT_EQ(mkfifo((Dir() / "pipe.tif").c_str(), 0600), 0);
  // An Idrisi raster whose header is a FIFO, and a mosaic whose source is one.
  fs::copy_file(Dir() / "idrisi.rst", Dir() / "piped.rst");
  // Only the .rst was copied, which leaves the header's name free. mkfifo fails on a name that
  // exists, so copying the .rdc as well would break this line.
  ASSERT_EQ(mkfifo((Dir() / "piped.rdc").c_str(), 0600), 0);
  // The mosaic has the size and geotransform of the other rasters, so its source is the one thing
  // wrong with it. relativeToVRT makes pipe.tif resolve beside the mosaic and not in the working
  // directory.
  WriteFile(Dir() / "mosaic.vrt",
            "<VRTDataset rasterXSize=\"9\" rasterYSize=\"8\"><GeoTransform>500000,10,0,4000000,0,-10</GeoTransform>"
            "<VRTRasterBand dataType=\"Float32\" band=\"1\"><SimpleSource><SourceFilename relativeToVRT=\"1\">"
            "pipe.tif</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>\n");
  struct Case {
    std::string command, dem, parcels, message;
  };
  // The message has to name the FIFO itself, which is not always the file on the command line:
  // piped.rst leads to piped.rdc, and mosaic.vrt leads to pipe.tif. The second case puts the FIFO
  // in the parcel map's place.
  const Case cases[] = {
      {"ls", "pipe.tif", "parcels.tif", "pipe.tif is a FIFO"},
      {"upslope", "dem.tif", "pipe.tif", "pipe.tif is a FIFO"},
      {"ls", "piped.rst", "idrisi_parcels.rst", "piped.rdc is a FIFO"},
      {"ls", "mosaic.vrt", "parcels.tif", "pipe.tif is a FIFO"},
  };
  for (const Case& c : cases) {
    const auto r = Cli({c.command, "--dem", c.dem, "--parcels", c.parcels, "--out", "out.tif", "--quiet"});
    EXPECT_EQ(r.exitStatus, 1) << c.dem;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Dir() / "out.tif"));
  }
  // Commands that take a single --in go through the same check, once by way of an Idrisi header
  // and once by a direct name.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "--type", "idrisi-to-surfer", "--in", "piped.rst", "--out", "x.grd"},
        {"render", "--in", "pipe.tif", "--out", "x.png"}}) {
    const auto r = Cli(args);
    EXPECT_EQ(r.exitStatus, 1) << args[0];
    EXPECT_NE(r.err.find("is a FIFO"), std::string::npos) << r.err;
  }
}

// The geotransform is still the one in metres, so the refusal has to rest on the coordinate system
// that the file states and not on the size of its coordinates.
TEST_F(FrontDoor, ADemInGeographicCoordinatesIsRefusedWholeAndTiled) {
  MakePair(Dir(), 8, 9, Slope, WktOfEpsg(4326));
  // The empty list is the whole-grid run and the other a tiled one; both have to end in the same
  // refusal.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--tile-size", "64"}}) {
    std::vector<std::string> args{"ls", "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", "ls.tif", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = Cli(args);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find("geographic coordinates"), std::string::npos) << r.err;
    // The message also has to tell the user the remedy, so the command to reproject is checked as
    // part of it.
    EXPECT_NE(r.err.find("gdalwarp -t_srs"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Dir() / "ls.tif"));
  }
  // A projected one runs.
  MakePair(Dir(), 8, 9, Slope, WktOfEpsg(32631));
  // Cells and geotransform are the same as before and only the coordinate system differs, which
  // shows that the refusals above came from nothing else.
  const auto r = Cli({"ls", "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", "ls.tif", "--quiet"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
}

// MakePair gets no nodata value in this test, so NaN by itself has to count as a cell without
// data.
double AllNaN(int, int) { return std::numeric_limits<double>::quiet_NaN(); }
double OnePeak(int r, int c) { return r == 3 && c == 4 ? 2e7 : Slope(r, c); }
double Huge(int r, int c) { return r == 2 && c == 5 ? 1e20 : Slope(r, c); }
double Infinite(int r, int c) { return r == 6 && c == 1 ? std::numeric_limits<double>::infinity() : Slope(r, c); }

// Each bad DEM runs once whole and twice tiled and must give the same text. Rows and columns in
// the messages count from 1 over the whole DEM, whatever the tiles are.
TEST_F(FrontDoor, TiledRunsRefuseTheDemsTheWholeGridRunRefuses) {
  struct Case {
    double (*z)(int, int);
    std::string message;
  };
  // OnePeak sets the cell at index (3, 4), reported as row 4, column 5. The lowest cell is Slope's
  // last, index (7, 8), reported as row 8, column 9. Huge and Infinite shift by one in the same
  // way: (2, 5) to row 3, column 6, and (6, 1) to row 7, column 2.
  const Case cases[] = {
      {AllNaN, "The DEM holds no data"},
      {OnePeak, "(row 8, column 9) to 2e+07 (row 4, column 5)"},
      {Huge, "to 1e+20 (row 3, column 6)"},
      {Infinite, "infinite elevation in row 7, column 2"},
  };
  for (const Case& c : cases) {
    MakePair(Dir(), 8, 9, c.z);
    // The two tile sizes lie on either side of the grid's 8 rows and 9 columns, one larger than
    // both and one smaller.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--tile-size", "64"}, {"--tile-size", "3"}}) {
      std::vector<std::string> args{"ls", "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", "ls.tif", "--quiet"};
      args.insert(args.end(), extra.begin(), extra.end());
      const auto r = Cli(args);
      EXPECT_EQ(r.exitStatus, 1) << c.message << " " << extra.size() << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(Dir() / "ls.tif"));
    }
  }
}

TEST_F(FrontDoor, OptionsComeFromTheTableWithItsDefaultsAndMessages) {
  // Every option of the table is an option of `ls`, named in its help with its default.
  auto help = Cli({"ls", "--help"});
  ASSERT_EQ(help.exitStatus, 0);
  // The help is wrapped: read it as one line.
  for (std::size_t at = help.out.find_first_of("\n "); at != std::string::npos; at = help.out.find_first_of("\n ", at + 1)) {
    // Each run of line breaks and spaces becomes one space, so "a\n   b" reads "a b". The search
    // resumes one past that space, or it would find the same space for ever; a run that ends the
    // text has no `end` and is replaced up to the last character.
    const std::size_t end = help.out.find_first_not_of("\n ", at);
    help.out.replace(at, (end == std::string::npos ? help.out.size() : end) - at, " ");
  }
  for (const OptionRow& row : OptionTable()) {
    EXPECT_NE(help.out.find("--" + std::string(row.cli)), std::string::npos) << row.cli;
    // Switches and rows without a default have no "Default:" text to look for, so only their names
    // are checked.
    if (!row.defaultValue.empty() && row.kind != OptionKind::Switch) {
      EXPECT_NE(help.out.find("Default: " + std::string(row.defaultValue)), std::string::npos) << row.cli;
    }
  }
  // Nearing's exponent defaults to McCool's, as the settings file's missing key reads.
  EXPECT_EQ(ChoiceOf(DefaultModelOptions()), ChoiceOf(LoadOptions(Dir() / "none.ini")));
  // The comparison above would still hold if both sides changed together, so the value is pinned
  // here as well.
  EXPECT_EQ(ChoiceOf(DefaultModelOptions()).ls.nearingExponent, NearingExponent::McCool);

  MakePair(Dir(), 8, 9, Slope);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 101 is the first whole number above the range. The texts for --memory and --format are matched
  // only in their opening words, the others up to the rejected value.
  const Case cases[] = {
      {{"--routing", "fast"}, "--routing must be one of steepest, flux, multiple (not 'fast')"},
      {{"--connectivity", "101"}, "--connectivity must be a whole number from 0 to 100 (not '101')"},
      {{"--nearing-exponent", "x"}, "--nearing-exponent must be one of wischmeier-smith, mccool (not 'x')"},
      {{"--memory", "lots"}, "--memory must be a size in bytes"},
      {{"--format", "png"}, "--format must be one of"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"ls", "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", "ls.tif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = Cli(args);
    // Status 2 marks a command line that cannot be used, where the refused inputs and outputs of
    // the other tests give 1.
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // `upslope` has no LS options.
  EXPECT_EQ(Cli({"upslope", "--dem", "dem.tif", "--parcels", "parcels.tif", "--out", "a.tif", "--equation", "govers"})
                .exitStatus,
            2);
}

}  // namespace
}  // namespace hilvan::testing
