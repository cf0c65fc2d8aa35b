// Independent check of the written formats: the GDAL command-line tools, when installed, must
// read our Idrisi32 pair and Surfer grid as the same raster (size, georeference, every value).
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "raster/writers.h"
#include "test_files.h"

namespace hilvan {
namespace {

using testing::GridOf;
using testing::ReadBytes;
using testing::TempDir;

// The shell's "command -v" exits with 0 when the name can be run. Its output is thrown away, so
// only the exit status counts.
bool ToolFound(const char* name) { return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0; }

int Shell(const std::string& command) { return std::system(command.c_str()); }

struct XyzPoint {
  double x, y, z;
};

// Takes one point from each line of "x y z" text. from_chars does not skip blanks, hence the inner
// loop, and it ignores the locale. A field that cannot be parsed keeps the 0 that p{} gave it.
std::vector<XyzPoint> ReadXyz(const std::string& text) {
  std::vector<XyzPoint> points;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    XyzPoint p{};
    const char* s = line.data();
    const char* end = s + line.size();
    double* fields[] = {&p.x, &p.y, &p.z};
    for (double* f : fields) {
      while (s < end && *s == ' ') ++s;
      s = std::from_chars(s, end, *f).ptr;
    }
    points.push_back(p);
  }
  return points;
}

TEST(GdalCrossCheck, ReadsOurIdrisi32AndSurferFilesAsTheSameRaster) {
  // scripts/setup.sh installs them (gdal-bin).
  ASSERT_TRUE(ToolFound("gdalinfo") && ToolFound("gdal_translate")) << "GDAL tools not installed";
  TempDir dir;
  const int rows = 4, cols = 3;
  const Rraster g = GridOf(rows, cols, {0.1f, -7.25f, 12345.678f, 1e-7f, 0, 3, -1e6f, 42.5f, 1.0f / 3.0f, 5, 6, 7});
  const Georeference geo{10, 1000, 1030, -20, 20};
  WriteIdrisi32(cols, rows, dir / "r", g, geo);
  WriteSurferGrid(cols, rows, dir / "s.grd", g, geo);

  for (const std::string& file : {dir / "r.rst", dir / "s.grd"}) {
    SCOPED_TRACE(file);
    // Standard error goes to the same file as the output, so a failing run can show GDAL's own
    // message in the assertion.
    ASSERT_EQ(Shell("gdalinfo '" + file + "' > '" + file + ".info' 2>&1"), 0) << ReadBytes(file + ".info");
    const std::string info = ReadBytes(file + ".info");
    EXPECT_NE(info.find("Size is 3, 4"), std::string::npos) << info;
    // The origin is the outer corner of the north-west cell, (MinX, MaxY), and the cell height is
    // negative because rows run southward.
    EXPECT_NE(info.find("Origin = (1000.000000000000000,20.000000000000000)"), std::string::npos) << info;
    EXPECT_NE(info.find("Pixel Size = (10.000000000000000,-10.000000000000000)"), std::string::npos) << info;

    ASSERT_EQ(Shell("gdal_translate -q -of XYZ '" + file + "' '" + file + ".xyz' 2>&1"), 0);
    const std::vector<XyzPoint> points = ReadXyz(ReadBytes(file + ".xyz"));
    ASSERT_EQ(points.size(), static_cast<std::size_t>(rows * cols));
    // The points come row by row from the north, and k counts along with them while g is indexed
    // from 1. They lie at cell centres: the first has x = 1000 + 0.5 * 10 = 1005 and y = 20 - 0.5
    // * 10 = 15.
    std::size_t k = 0;
    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= cols; ++c, ++k) {
        EXPECT_EQ(points[k].x, geo.MinX + (c - 0.5) * geo.Resolution);
        EXPECT_EQ(points[k].y, geo.MaxY - (r - 0.5) * geo.Resolution);
        // The text is parsed as a double and narrowed, since the grid holds singles: 0.1 as a
        // double would not equal 0.1f.
        EXPECT_EQ(static_cast<float>(points[k].z), g[r][c]) << "row " << r << " col " << c;
      }
    }
  }
}

}  // namespace
}  // namespace hilvan
