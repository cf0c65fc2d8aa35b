// Inputs a run cannot use, through the real hilvan-cli: refused with one line and exit 1 before any
// large allocation, and never a result written with a cell that is not a number.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "gdal_support.h"

namespace hilvan::testing {
namespace {

// The fixture can run the command under a memory limit and measure its peak. It starts the program
// itself through two forks, because a resource total taken in the test process would mix in its
// other children.
class InputChecksCli : public CliTest {
 protected:
  // The values of -1 stay when no report came back, so a run that was not measured cannot pass for
  // exit status 0 or 1.
  struct Measured {
    int exitStatus = -1;
    long peakKb = -1;  // the largest resident set of the program, in KiB
    std::string err;
  };

  // Runs hilvan-cli in Dir() under an address-space limit, from a monitoring child whose only
  // child is the program, so that getrusage(RUSAGE_CHILDREN) gives the program's own peak.
  Measured RunMeasured(const std::vector<std::string>& args, rlim_t addressSpace) const {
    // Strings and pointer arrays are completed before the fork. The pointers refer into these
    // vectors, so neither may grow once its pointers are taken.
    std::vector<std::string> argStrings{HILVAN_CLI_PATH};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // This is the program's whole environment. The settings and home folders point at the test's
    // own, so the settings of the user running the tests have no effect, and the locale is fixed.
    std::vector<std::string> envStrings{"XDG_CONFIG_HOME=" + ConfigDir().string(), "HOME=" + (Dir() / "home").string(),
                                        "LC_ALL=C"};
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string dir = Dir().string();
    const std::string errFile = (Dir() / ".stderr").string();

    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t monitor = ::fork();
    if (monitor == 0) {
      ::close(fds[0]);
      // The monitor has this one child, and both leave through _exit, so that neither returns into
      // the test framework or runs its exit handlers a second time.
      const pid_t child = ::fork();
      if (child == 0) {
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int none = ::open("/dev/null", O_RDWR);
        // Statuses 125, 126 and 127 mark a failure before the program started. The tests expect 0
        // or 1, so such a failure is not taken for a result.
        if (err < 0 || none < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(none, 0);
        ::dup2(none, 1);
        ::dup2(err, 2);
        // Soft and hard limit are equal, so the program cannot raise it again. It is set just
        // before execve, which keeps limits, and does not touch the monitor or the test.
        const rlimit limit{addressSpace, addressSpace};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      // RUSAGE_CHILDREN counts only children that have been waited for, so this has to follow
      // waitpid.
      rusage usage{};
      ::getrusage(RUSAGE_CHILDREN, &usage);
      // A program ended by a signal is reported as 128 plus the signal's number, so SIGKILL, 9,
      // gives 137. Linux gives ru_maxrss in KiB.
      const long report[2] = {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
      (void)!::write(fds[1], report, sizeof report);
      ::_exit(0);
    }
    ::close(fds[1]);
    long report[2] = {-1, -1};
    // The parent closed its writing end first, so this read returns even if the monitor dies
    // without a report. Anything shorter than the whole report counts as none.
    const bool got = ::read(fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::close(fds[0]);
    ::waitpid(monitor, nullptr, 0);
    Measured m;
    if (!got) return m;
    m.exitStatus = static_cast<int>(report[0]);
    m.peakKb = report[1];
    m.err = ReadFile(errFile);
    return m;
  }
};

// The files are sparse: they state huge sizes and take little disk. 40000 x 40000 cells of 4 bytes
// would be 6.4 GB, so staying under the memory bound shows that the refusal came before the cells
// were loaded.
TEST_F(InputChecksCli, LargeOrMismatchedInputsAreRefusedFromTheirHeadersWithinLittleMemory) {
  ASSERT_EQ(testing::MakeSparseGeoTiff(Dir() / "huge.tif", 40000, 40000, GDT_Float32), "");
  ASSERT_EQ(testing::MakeSparseGeoTiff(Dir() / "largest.tif", 32767, 32767, GDT_Float32), "");
  ASSERT_EQ(testing::MakeSparseGeoTiff(Dir() / "largest-parcels.tif", 32767, 32767, GDT_Int16), "");
  ASSERT_EQ(testing::MakeSparseGeoTiff(Dir() / "narrower.tif", 32767, 32766, GDT_Int16), "");
  struct Case {
    const char* dem;
    const char* parcels;
    std::string message;
    // The default applies to the cases that name no order; the second case asks for "stable", so
    // that it gets past the size limit of the classic order and reaches the comparison of the two
    // maps.
    const char* order = "classic";
  };
  const Case cases[] = {
      // Beyond 32767 rows or columns only the stable order runs, tile by tile.
      {"huge.tif", "huge.tif", "The DEM huge.tif has 40000 rows and 40000 columns; the classic order takes at most "
                               "32767 rows and 32767 columns: leave out --order classic"},
      {"huge.tif", "largest-parcels.tif", "The DEM has 40000 rows and 40000 columns but the parcel map "
                                          "largest-parcels.tif has 32767 rows and 32767 columns", "stable"},
      // 32767 squared is within the routing's limit; the 3 GB address space is far from what the run needs.
      {"largest.tif", "largest-parcels.tif",
       "Not enough memory for a run on largest.tif, 32767 rows and 32767 columns: it needs about 30.0 GB; this "
       "machine has "},
      {"largest.tif", "narrower.tif",
       "The DEM has 32767 rows and 32767 columns but the parcel map narrower.tif has 32767 rows and 32766 columns; "
       "both must have the same size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dem + std::string(" + ") + c.parcels);
    // AddressSanitizer reserves far more address space than 3 GB, so the limit is lifted under it.
    // Elsewhere 3 << 30 gives 3221225472 bytes; the shift is done in rlim_t because the product
    // does not fit a 32-bit int.
    const Measured m = RunMeasured({"ls", "--dem", c.dem, "--parcels", c.parcels, "--out", "ls.tif", "--quiet",
                                    "--order", c.order},
                                   kUnderAsan ? RLIM_INFINITY : rlim_t{3} << 30);
    EXPECT_EQ(m.exitStatus, 1);
    ASSERT_EQ(Lines(m.err).size(), 1u) << m.err;
    // rfind from position 0 succeeds only at the very start, so the message must open the line.
    // What follows may vary, such as the memory of the machine.
    EXPECT_EQ(m.err.rfind(c.message, 0), 0u) << m.err;
    // A peak of -1 would satisfy the upper bound below, so this makes sure that a measurement
    // arrived.
    EXPECT_GT(m.peakKb, 0);
    if (!kUnderAsan) {
      EXPECT_LT(m.peakKb, 200 * 1024);
    }
    EXPECT_FALSE(fs::exists(Dir() / "ls.tif"));
  }
}

// A picture of a huge GIS raster samples it as it reads: the memory of the picture, not of the
// 6.4 GB of cells (which the whole read took before).
TEST_F(InputChecksCli, APictureOfAHugeRasterNeedsTheMemoryOfThePicture) {
  ASSERT_EQ(testing::MakeSparseGeoTiff(Dir() / "huge.tif", 40000, 40000, GDT_Float32), "");
  // No address limit is set here; the peak measured afterwards is what keeps the run to 300 MB.
  const Measured m = RunMeasured({"render", "--in", "huge.tif", "--out", "huge.png", "--quiet"}, RLIM_INFINITY);
  EXPECT_EQ(m.exitStatus, 0) << m.err;
  EXPECT_GT(m.peakKb, 0);
  if (!kUnderAsan) {
    EXPECT_LT(m.peakKb, 300 * 1024);
  }
  const auto png = testing::ReadWithGdal<double>(Dir() / "huge.png");
  // 40000 columns become 2000, so the picture has one column for each 20 of the raster.
  EXPECT_EQ(png.cols, 2000) << png.error;
}

// Writes the DEM of a generated pair again with `change` applied to its cells (row by row).
void ChangeDem(const fs::path& rst, const std::function<void(std::vector<float>&)>& change) {
  // The raster is taken as bare 4-byte floats in this machine's byte order, with no header inside
  // the file: 20 x 30 cells make 2400 bytes and 600 floats. `change` must keep the number of
  // cells, or the file no longer fits its .rdc.
  const std::string bytes = ReadFile(rst);
  std::vector<float> cells(bytes.size() / sizeof(float));
  std::memcpy(cells.data(), bytes.data(), cells.size() * sizeof(float));
  change(cells);
  WriteFile(rst, std::string(reinterpret_cast<const char*>(cells.data()), cells.size() * sizeof(float)));
}

TEST_F(InputChecksCli, InputsThatWouldGiveNoNumbersOrMixedGridsGiveOneLine) {
  Generate(20, 30, "dem.rst", "parcels.rst");
  const std::string rdc = ReadFile(Dir() / "dem.rdc");
  // Makes a variant of the generated DEM under a new name, with altered cells, another cell size
  // in its header, or both. Each name can be used once, since copy_file fails on a file that
  // exists.
  auto copy = [&](const std::string& name, const std::function<void(std::vector<float>&)>& change,
                  const std::string& resolution = "10") {
    std::string header = rdc;
    const auto at = header.find("resolution  : ");
    // The replaced stretch runs from the label up to the line feed and so includes the carriage
    // return, which is why "\r" is put back. Without it this one line would end differently from
    // the rest of the header.
    header.replace(at, header.find('\n', at) - at, "resolution  : " + resolution + "\r");
    WriteFile(Dir() / (name + ".rdc"), header);
    fs::copy_file(Dir() / "dem.rst", Dir() / (name + ".rst"));
    ChangeDem(Dir() / (name + ".rst"), change);
  };
  copy("allinf", [](std::vector<float>& z) { std::fill(z.begin(), z.end(), std::numeric_limits<float>::infinity()); });
  // The cells stay as they are and only the cell size is absurd. Its square, 1e600, is beyond the
  // largest double, about 1.8e308.
  copy("vast", [](std::vector<float>&) {}, "1e300");
  // Index 2 * 30 + 4 is row 3, column 5. 3.4e38 is just below the largest float, so the cell is
  // finite and must be caught by the range of elevations, not by the check for infinity.
  copy("peak", [](std::vector<float>& z) { z[2 * 30 + 4] = 3.4e38f; });
  // A NaN cell of a native DEM is read as it is; the slopes beside it are no numbers.
  copy("hole", [](std::vector<float>& z) { z[5 * 30 + 6] = std::nanf(""); });
  WriteFile(Dir() / "table.tif", "1 2 3\n4 5 6\n");

  const std::string lambert = WktOfEpsg(31370);
  std::vector<double> values(20 * 30, 1.0);
  GdalRasterLayout layout{.rows = 20, .cols = 30, .geotransform = {150000, 10, 0, 170200, 0, -10}, .wkt = lambert};
  ASSERT_EQ(MakeWithGdal(Dir() / "dem.tif", layout, values), "");
  // wgs84.tif keeps the size, origin and cell size of dem.tif. Only the coordinate system, and the
  // cell type, differ, so the refusal has to rest on the system.
  layout.wkt = WktOfEpsg(4326);
  layout.type = GDT_Int16;
  ASSERT_EQ(MakeWithGdal(Dir() / "wgs84.tif", layout, values), "");

  struct Case {
    const char* dem;
    const char* parcels;
    std::string message;
  };
  const Case cases[] = {
      {"allinf.rst", "parcels.rst", "The DEM allinf.rst holds an infinite elevation in row 1, column 1"},
      {"vast.rst", "parcels.rst",
       "The cell size of vast.rst is 1e+300; the area of its cells lies outside the range of the results"},
      {"peak.rst", "parcels.rst", "The elevations of the DEM peak.rst range from "},
      {"hole.rst", "parcels.rst", "The result is nan in row "},
      {"table.tif", "parcels.rst", "table.tif is not a raster Hilvan can read (Couldn't determine X spacing)"},
      {"dem.tif", "wgs84.tif",
       "The parcel map wgs84.tif does not lie on the DEM's grid: the DEM has origin 150000, 170200, cell size 10, "
       "EPSG:31370 (BD72 / Belgian Lambert 72); the parcel map has origin 150000, 170200, cell size 10, EPSG:4326 "
       "(WGS 84)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dem);
    // Both commands must refuse in the same words, and neither may leave an output file for the
    // next pass to find.
    for (const std::string command : {"ls", "upslope"}) {
      const auto r = Cli({command, "--dem", c.dem, "--parcels", c.parcels, "--out", "out.rst", "--quiet"});
      EXPECT_EQ(r.exitStatus, 1);
      ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
      // The opening words of this message stop at "in row ", as the row of the first bad result
      // depends on the command's computation. The end of the sentence is checked apart, because it
      // tells the user that nothing was written.
      if (std::string(c.dem) == "hole.rst") {
        EXPECT_NE(r.err.find(", where the DEM holds an elevation; out.rst was not written"), std::string::npos) << r.err;
      }
      EXPECT_FALSE(fs::exists(Dir() / "out.rst"));
    }
  }
}

}  // namespace
}  // namespace hilvan::testing
