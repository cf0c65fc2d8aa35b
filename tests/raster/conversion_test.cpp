/*
 * Writes small grids with the raster writers, reads them back or runs them through Convert, and
 * compares the outcome bit by bit or byte by byte. The expected bytes come from the grid in
 * memory, from files the same writers made, or from reference files under kGolden; the last kind
 * shows a writer and its reader changing together, which a round trip alone would miss. Each test
 * works in its own TempDir. The golden tests fail, and are not skipped, when their reference files
 * are absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "raster/conversion.h"
#include "raster/error.h"
#include "raster/readers.h"
#include "raster/writers.h"
#include "test_files.h"

namespace hilvan {
namespace {

using testing::Cells;
using testing::GridOf;
using testing::ReadBytes;
using testing::TempDir;

// Singles that stress the number forms: tiny, huge, subnormal, negative, many digits.
const std::initializer_list<float> kAwkward = {0.1f, -1e-30f, 3.4028235e38f, 123456.789f, 1e-45f, -0.0f,
                                               -7.25f, 1.0f / 3.0f, 16777217.0f};

// Comparing bit patterns tells -0 from +0, which == on floats treats as equal. The copy relies on
// float and uint32_t having the same width of four bytes.
std::vector<std::uint32_t> Bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
  return b;
}

TEST(RoundTrip, EveryFormatGivesBackTheSameSinglesAndGeoreference) {
  TempDir dir;
  const Rraster g = GridOf(3, 3, kAwkward);
  const std::vector<float> original = Cells(g, 3, 3);
  // The extents fit three cells of 10 both ways: 1030.5 - 1000.5 = 30 and 10 - (-20) = 30. The
  // half and the negative edge test the headers' number forms too.
  const Georeference geo{10, 1000.5, 1030.5, -20, 10};
  struct Case {
    const char* name;
    void (*write)(std::int32_t, std::int32_t, const std::string&, const Rraster&, const Georeference&);
    const char* readAs;
    bool surfer;
  };
  // The Idrisi writers get a bare name and add .img or .rst themselves, so the name to read
  // differs from the name written. The Surfer name already has its .grd and is used as it is.
  const Case cases[] = {{"i16", WriteIdrisi16, "i16.img", false},
                        {"i32", WriteIdrisi32, "i32.rst", false},
                        {"asc", WriteIdrisi32Ascii, "asc.rst", false},
                        {"srf.grd", WriteSurferGrid, "srf.grd", true}};
  for (const Case& c : cases) {
    c.write(3, 3, dir / c.name, g, geo);
    // A fresh state for each format, so that a reader which forgets a field cannot pass on the
    // values of the case before.
    ProjectState s;
    Rraster back;
    if (c.surfer)
      LoadSurferGridFile(dir / c.readAs, s, back);
    else
      LoadDemFile(dir / c.readAs, s, back);
    EXPECT_EQ(s.Rows, 3);
    EXPECT_EQ(s.Cols, 3);
    EXPECT_EQ(s.Resolution, 10) << c.name;
    EXPECT_EQ(s.MinX, 1000.5) << c.name;
    EXPECT_EQ(s.MaxX, 1030.5) << c.name;
    EXPECT_EQ(s.MinY, -20) << c.name;
    EXPECT_EQ(s.MaxY, 10) << c.name;
    // -0 becomes +0 in the text forms, which have no negative zero; every other bit survives.
    std::vector<float> expected = original;
    // Index 5 is the -0.0f of kAwkward, in row 2, column 3 of the 3 x 3 grid.
    if (c.surfer || std::string(c.name) == "asc") expected[5] = 0.0f;
    EXPECT_EQ(Bits(Cells(back, 3, 3)), Bits(expected)) << c.name;
  }
}

TEST(Conversion, TheFiveItems) {
  TempDir dir;
  const Rraster g = GridOf(2, 3, {1, 2, 3, 4, 5, 6.5f});
  const Georeference geo{10, 0, 30, 0, 20};
  WriteIdrisi32(3, 2, dir / "in32", g, geo);
  WriteIdrisi16(3, 2, dir / "in16", g, geo);
  WriteSurferGrid(3, 2, dir / "in.grd", g, geo);

  // One state and one grid serve all the conversions. The checks on s and grid further down
  // therefore see what the last call, reading in16.img, left in them.
  ProjectState s;
  Rraster grid;
  Convert(ConversionType::Idrisi16ToIdrisi32, dir / "in32.rst", dir / "o0", s, grid);  // Idrisi32 input too
  Convert(ConversionType::Idrisi32ToIdrisi16, dir / "in16.img", dir / "o1", s, grid);  // and Idrisi16 input
  Convert(ConversionType::IdrisiToSurfer, dir / "in32.rst", dir / "o2", s, grid);
  // This output name already ends in .rst and must not get a second extension: the pair is looked
  // for as o3.rst and o3.rdc.
  Convert(ConversionType::SurferToIdrisi32, dir / "in.grd", dir / "o3.rst", s, grid);
  Convert(ConversionType::IdrisiBinaryToAscii, dir / "in16.img", dir / "o4", s, grid);

  EXPECT_EQ(ReadBytes(dir / "o0.rst"), ReadBytes(dir / "in32.rst"));
  EXPECT_EQ(ReadBytes(dir / "o0.rdc"), ReadBytes(dir / "in32.rdc"));
  EXPECT_EQ(ReadBytes(dir / "o1.img"), ReadBytes(dir / "in16.img"));
  EXPECT_EQ(ReadBytes(dir / "o1.DOC"), ReadBytes(dir / "in16.DOC"));
  EXPECT_EQ(ReadBytes(dir / "o2.GRD"), ReadBytes(dir / "in.grd"));
  EXPECT_EQ(ReadBytes(dir / "o3.rst"), ReadBytes(dir / "in32.rst"));
  EXPECT_EQ(ReadBytes(dir / "o3.rdc"), ReadBytes(dir / "in32.rdc"));
  const std::string ascii = ReadBytes(dir / "o4.rst");
  // One record per cell: 23 characters of number and a CR LF make 25 bytes. The sixth and last
  // record thus starts at byte 5 * 25 = 125.
  EXPECT_EQ(ascii.size(), 6u * 25u);
  EXPECT_EQ(ascii.substr(5 * 25), " 6.50000000000000E+0000\r\n");
  EXPECT_NE(ReadBytes(dir / "o4.rdc").find("\r\nfiletype    : ascii\r\n"), std::string::npos);
  EXPECT_EQ(s.Rows, 2);
  EXPECT_EQ(s.Cols, 3);
  EXPECT_EQ(grid[2][3], 6.5f);

  // The ascii pair converts back to binary unchanged.
  Convert(ConversionType::Idrisi16ToIdrisi32, dir / "o4.rst", dir / "o5", s, grid);
  EXPECT_EQ(ReadBytes(dir / "o5.rst"), ReadBytes(dir / "in32.rst"));

  // An Idrisi file offered as Surfer input must be refused before any output is created and before
  // the grid is touched, so the directory listing and the 6.5 of the last load both have to
  // survive.
  const auto before = dir.Names();
  EXPECT_THROW(Convert(ConversionType::SurferToIdrisi32, dir / "in32.rst", dir / "never", s, grid), Rejection);
  EXPECT_EQ(dir.Names(), before);
  EXPECT_EQ(grid[2][3], 6.5f);
}

const std::filesystem::path kGolden = HILVAN_GOLDEN_DIR;

TEST(Golden, DemReadsAndWritesBackIdenticalData) {
  const auto dem = kGolden / "inputs" / "dem.rst";
  ASSERT_TRUE(std::filesystem::exists(dem)) << "no reference files at " << kGolden;
  TempDir dir;
  ProjectState s;
  Rraster grid;
  LoadDemFile(dem, s, grid);
  EXPECT_EQ(s.Rows, 30);
  EXPECT_EQ(s.Cols, 40);
  EXPECT_EQ(s.Resolution, 10);
  EXPECT_EQ(s.MinX, 1000);
  EXPECT_EQ(s.MaxY, 2300);
  WriteIdrisi32(s.Cols, s.Rows, dir / "dem", grid, Georeference::Of(s));
  // Only the cell data is compared here; the header's bytes are compared in the next test.
  EXPECT_EQ(ReadBytes(dir / "dem.rst"), ReadBytes(dem));

  Graster parcels;
  EXPECT_EQ(LoadParcelsFile(kGolden / "inputs" / "parcels.rst", s, parcels), "parcels.rst");
  // Loading the parcel map into the same state must keep the cell size that came from the DEM.
  EXPECT_EQ(s.Resolution, 10);
}

TEST(Golden, ResultWrittenInEveryFormatMatchesTheReference) {
  const auto expected = kGolden / "expected";
  ASSERT_TRUE(std::filesystem::exists(expected / "ls-ws-fd-p50.rst")) << "no reference files at " << kGolden;
  TempDir dir;
  ProjectState s;
  Rraster grid;
  LoadDemFile(expected / "ls-ws-fd-p50.rst", s, grid);
  const Georeference geo = Georeference::Of(s);
  // Both Idrisi writers share the stem "r" without clashing, because one makes .rst and .rdc and
  // the other .img and .DOC.
  WriteIdrisi32(s.Cols, s.Rows, dir / "r", grid, geo);
  WriteIdrisi16(s.Cols, s.Rows, dir / "r", grid, geo);
  WriteSurferGrid(s.Cols, s.Rows, dir / "r.grd", grid, geo);
  EXPECT_EQ(ReadBytes(dir / "r.rst"), ReadBytes(expected / "ls-ws-fd-p50.rst"));
  EXPECT_EQ(ReadBytes(dir / "r.rdc"), ReadBytes(expected / "ls-ws-fd-p50.rdc"));
  EXPECT_EQ(ReadBytes(dir / "r.img"), ReadBytes(expected / "ls-ws-fd-p50-idrisi16.img"));
  EXPECT_EQ(ReadBytes(dir / "r.DOC"), ReadBytes(expected / "ls-ws-fd-p50-idrisi16.DOC"));
  EXPECT_EQ(ReadBytes(dir / "r.grd"), ReadBytes(expected / "ls-ws-fd-p50-surfer.grd"));
}

}  // namespace
}  // namespace hilvan
