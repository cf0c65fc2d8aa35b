/*
 * Checks the loaders that turn Idrisi header and data pairs and ASCII Surfer grids into a
 * ProjectState and a grid. Each test writes small files into a temporary folder, loads them into a
 * Loaded, then compares the state, the cells in row order and, in places, the border around them.
 * Grids count cells from 1, so index 0 and the index after the last row or column are border.
 * Failing loads end in a Rejection, caught by type, or in an error whose text MessageOf returns.
 * ExpectUntouched then confirms that the failed load changed neither state nor grids.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/error.h"
#include "raster/readers.h"
#include "test_files.h"

namespace hilvan {
namespace {

using testing::Binary;
using testing::Cells;
using testing::CrLf;
using testing::Doc16;
using testing::Rdc32;
using testing::TempDir;
using testing::WriteBytes;

// A state and grids with values no read would give, to see that a failed read leaves them.
struct Loaded {
  ProjectState state;
  Rraster dem;
  Graster parcels;
  Loaded() {
    state.Rows = 7;
    state.Cols = 9;
    state.Resolution = 3.5;
    state.MinX = -1;
    state.MaxY = 99;
    // The single data cell is [1][1], because row 0 and column 0 belong to the border.
    dem.Resize(1, 1);
    dem[1][1] = 42;
    parcels.Resize(1, 1);
    parcels[1][1] = 42;
  }
  void ExpectUntouched() const {
    EXPECT_EQ(state.Rows, 7);
    EXPECT_EQ(state.Cols, 9);
    EXPECT_EQ(state.Resolution, 3.5);
    EXPECT_EQ(state.MinX, -1);
    EXPECT_EQ(state.MaxY, 99);
    // ASSERT_EQ leaves this method when the row count is wrong, so the cell below is not looked up
    // in a grid of another height. It does not stop the calling test, which goes on to its next
    // case.
    ASSERT_EQ(dem.rows(), 1);
    EXPECT_EQ(dem[1][1], 42);
    ASSERT_EQ(parcels.rows(), 1);
    EXPECT_EQ(parcels[1][1], 42);
  }
};

// Runs f and hands back the text of the Error it throws. When nothing is thrown, the placeholder
// text matches no expected message, so the caller's comparison fails and shows why. An exception
// of an unrelated type passes through and fails the test.
template <typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(DemReader, Idrisi16BinaryFillsGridBorderAndState) {
  TempDir dir;
  // After the data type and file type come columns, rows, the x edges, the y edges and the
  // resolution. Columns precede rows, so "3", "2" means 2 rows of 3 cells.
  WriteBytes(dir / "a.doc", Doc16("real", "binary", "3", "2", "1000", "1030", "2000", "2020", "10"));
  WriteBytes(dir / "a.img", Binary<float>({1, 2, 3, 4, 5, 6}));
  Loaded l;
  EXPECT_EQ(LoadDemFile(dir / "a.img", l.state, l.dem), dir / "a.img");
  EXPECT_EQ(l.state.Rows, 2);
  EXPECT_EQ(l.state.Cols, 3);
  EXPECT_EQ(l.state.Resolution, 10);
  EXPECT_EQ(l.state.MinX, 1000);
  EXPECT_EQ(l.state.MaxX, 1030);
  EXPECT_EQ(l.state.MinY, 2000);
  EXPECT_EQ(l.state.MaxY, 2020);
  EXPECT_EQ(Cells(l.dem, 2, 3), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // The border of an elevation grid repeats the nearest data cell: [0][0] takes the 1 of [1][1],
  // [3][4] the 6 of [2][3], and [1][4] the 3 of [1][3].
  EXPECT_EQ(l.dem[0][0], 1);
  EXPECT_EQ(l.dem[3][4], 6);
  EXPECT_EQ(l.dem[1][4], 3);
}

TEST(DemReader, Idrisi32TextDataAnyLayoutMissingCellsZero) {
  TempDir dir;
  WriteBytes(dir / "t.rdc", Rdc32("real", "ascii", "3", "2"));
  // Blanks, a tab and both line ends separate items, and line breaks need not match rows: the four
  // items fill row 1 and the first cell of row 2, leaving two cells at 0.
  WriteBytes(dir / "t.rst", "1 2\t3\r\n 4.5e0\n");
  Loaded l;
  LoadDemFile(dir / "t.rst", l.state, l.dem);
  EXPECT_EQ(Cells(l.dem, 2, 3), (std::vector<float>{1, 2, 3, 4.5f, 0, 0}));

  // Items after the last needed one are not looked at.
  WriteBytes(dir / "t.rst", "1\n2\n3\n4\n5\n6\n7 junk");
  LoadDemFile(dir / "t.rst", l.state, l.dem);
  EXPECT_EQ(Cells(l.dem, 2, 3), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(DemReader, HeaderLineEndsLfOrLoneCr) {
  TempDir dir;
  std::string lf = Doc16("real", "binary", "1", "1");
  std::string cr = lf;
  // Each CR LF pair loses its CR here, and its LF in the next loop. Both loops end because every
  // erase removes one pair.
  for (std::size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
  for (std::size_t p; (p = cr.find("\r\n")) != std::string::npos;) cr.erase(p + 1, 1);
  for (const std::string& header : {lf, cr}) {
    WriteBytes(dir / "a.doc", header);
    WriteBytes(dir / "a.img", Binary<float>({7}));
    Loaded l;
    LoadDemFile(dir / "a.img", l.state, l.dem);
    // The resolution stands after the sizes and edges in the header, so reading 10 shows that the
    // lines before it were split correctly too.
    EXPECT_EQ(l.state.Resolution, 10);
    EXPECT_EQ(l.dem[1][1], 7);
  }
}

TEST(DemReader, PairIsChosenByExactImgExtension) {
  TempDir dir;
  // "a.IMG" is not ".img": it names the Idrisi32 pair a.rdc + a.rst.
  WriteBytes(dir / "a.rdc", Rdc32("real", "binary", "1", "1"));
  WriteBytes(dir / "a.rst", Binary<float>({5}));
  Loaded l;
  // The returned path keeps the spelling the caller gave, although the cells came from a.rst.
  EXPECT_EQ(LoadDemFile(dir / "a.IMG", l.state, l.dem), dir / "a.IMG");
  EXPECT_EQ(l.dem[1][1], 5);
}

TEST(DemReader, HeaderFoundWhateverItsCaseDataOnlyByDerivedName) {
  TempDir dir;
  WriteBytes(dir / "up.DOC", Doc16("real", "binary", "1", "1"));
  WriteBytes(dir / "up.img", Binary<float>({1}));
  WriteBytes(dir / "mixed.RdC", Rdc32("real", "binary", "1", "1"));
  WriteBytes(dir / "mixed.rst", Binary<float>({2}));
  EXPECT_EQ(FindIdrisiHeader(dir / "up.img"), dir / "up.DOC");
  EXPECT_EQ(FindIdrisiHeader(dir / "mixed.rst"), dir / "mixed.RdC");
  // With no header in any spelling, the derived lower-case name comes back, which gives a "File
  // not found" message a definite file to name.
  EXPECT_EQ(FindIdrisiHeader(dir / "none.rst"), dir / "none.rdc");
  Loaded l;
  LoadDemFile(dir / "up.img", l.state, l.dem);
  EXPECT_EQ(l.dem[1][1], 1);
  LoadDemFile(dir / "mixed.rst", l.state, l.dem);
  EXPECT_EQ(l.dem[1][1], 2);

  // The derived header wins over other spellings.
  WriteBytes(dir / "up.doc", Doc16("real", "binary", "1", "1", "5"));
  // up.DOC is still there, so two candidates compete. They are separate files only where the file
  // system distinguishes case.
  EXPECT_EQ(FindIdrisiHeader(dir / "up.img"), dir / "up.doc");

  WriteBytes(dir / "d.doc", Doc16("real", "binary", "1", "1"));
  WriteBytes(dir / "d.IMG", Binary<float>({1}));
  // The header d.doc exists, so the failure concerns the data file: d.IMG is not accepted in place
  // of d.img. This expectation also needs a file system that distinguishes case.
  EXPECT_EQ(MessageOf([&] { LoadDemFile(dir / "d.img", l.state, l.dem); }), "File not found: " + dir / "d.img");
}

TEST(DemReader, RefusesIntegerAndByteDataLeavingEverything) {
  TempDir dir;
  for (const char* type : {"integer", "byte"}) {
    WriteBytes(dir / "p.doc", Doc16(type, "binary", "3", "2"));
    // Twelve bytes are enough for six cells of either type, so the refusal comes from the declared
    // type and not from short data.
    WriteBytes(dir / "p.img", std::string(12, '\0'));
    Loaded l;
    // A try block is used instead of EXPECT_THROW because the text is checked as well as the type.
    // ADD_FAILURE is reached only if the load returns normally.
    try {
      LoadDemFile(dir / "p.img", l.state, l.dem);
      ADD_FAILURE() << type;
    } catch (const Rejection& e) {
      EXPECT_STREQ(e.what(), "Data type must be real !!\rPlease Re-enter data");
    }
    l.ExpectUntouched();
  }
}

TEST(DemReader, FailuresNameTheirCauseAndLeaveEverything) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string header;
    std::string data;
    std::string message;
  };
  const std::string h = "a.doc";
  // Each case breaks one thing. A header that stops after the rows yields an empty string for the
  // first edge, hence the '' in its message. In "forged size", 100000 x 100000 floats would need
  // 40 GB against 8 bytes of data, and the expected outcome is the short-file message, not a
  // memory failure. The bad text items stand among the six needed; junk after those would be
  // ignored.
  const Case cases[] = {
      {"bad columns", Doc16("real", "binary", "3x", "2"), Binary<float>({1, 2, 3, 4, 5, 6}),
       "'3x' is not a valid integer value"},
      {"bad edge", Doc16("real", "binary", "3", "2", "1.2.3"), Binary<float>({1, 2, 3, 4, 5, 6}),
       "'1.2.3' is not a valid floating point value"},
      {"bad resolution", Doc16("real", "binary", "3", "2", "0", "30", "0", "20", "ten"),
       Binary<float>({1, 2, 3, 4, 5, 6}), "'ten' is not a valid floating point value"},
      {"header ends early", CrLf({"file title  :", "data type   : real", "file type   : binary", "columns     : 3",
                                  "rows        : 2"}),
       Binary<float>({1, 2, 3, 4, 5, 6}), "'' is not a valid floating point value"},
      {"short binary", Doc16("real", "binary", "3", "2"), Binary<float>({1, 2, 3, 4, 5}), "Read beyond end of file"},
      {"forged size", Doc16("real", "binary", "100000", "100000"), Binary<float>({1, 2}), "Read beyond end of file"},
      {"text item", Doc16("real", "ascii", "3", "2"), "1 2 3 4 x5 6", "Invalid numeric input"},
      {"text decimal comma", Doc16("real", "ascii", "3", "2"), "1 2 3 4 5,5 6", "Invalid numeric input"},
  };
  for (const Case& c : cases) {
    WriteBytes(dir / h, c.header);
    WriteBytes(dir / "a.img", c.data);
    // A fresh Loaded for each case keeps one failure from hiding behind the changes of another.
    Loaded l;
    EXPECT_EQ(MessageOf([&] { LoadDemFile(dir / "a.img", l.state, l.dem); }), c.message) << c.name;
    l.ExpectUntouched();
  }

  Loaded l;
  // The header is looked for before the data: with both absent the message names none.doc, and
  // once a header exists it names the .img file.
  EXPECT_EQ(MessageOf([&] { LoadDemFile(dir / "none.img", l.state, l.dem); }), "File not found: " + dir / "none.doc");
  WriteBytes(dir / "nodata.doc", Doc16("real", "binary", "1", "1"));
  EXPECT_EQ(MessageOf([&] { LoadDemFile(dir / "nodata.img", l.state, l.dem); }),
            "File not found: " + dir / "nodata.img");
  l.ExpectUntouched();
}

TEST(DemReader, RefusesEmptyRasterBeforeAllocating) {
  TempDir dir;
  // Zero rows would need no data at all, so reading the empty file could not fail by itself; the
  // Rejection has to come from the size.
  for (const char* rows : {"0", "-4"}) {
    WriteBytes(dir / "e.doc", Doc16("real", "binary", "3", rows));
    WriteBytes(dir / "e.img", "");
    Loaded l;
    EXPECT_THROW(LoadDemFile(dir / "e.img", l.state, l.dem), Rejection) << rows;
    l.ExpectUntouched();
  }
}

TEST(ParcelReader, ByteIntegerAndTextData) {
  TempDir dir;
  Loaded l;
  // The resolution field holds words on purpose: the load succeeds because a parcel map's
  // resolution is not converted to a number.
  WriteBytes(dir / "b.doc", Doc16("byte", "binary", "2", "1", "5", "25", "7", "17", "not read"));
  // Byte cells are unsigned: 0xC8 must arrive as 200, not -56. The explicit length 2 fixes the
  // number of bytes written.
  WriteBytes(dir / "b.img", std::string("\xC8\x01", 2));
  // Unlike LoadDemFile, which returns the whole path, this loader returns the file name alone.
  EXPECT_EQ(LoadParcelsFile(dir / "b.img", l.state, l.parcels), "b.img");
  EXPECT_EQ(Cells(l.parcels, 1, 2), (std::vector<std::int16_t>{200, 1}));
  EXPECT_EQ(l.state.Rows, 1);
  EXPECT_EQ(l.state.Cols, 2);
  EXPECT_EQ(l.state.MinX, 5);
  EXPECT_EQ(l.state.MaxY, 17);
  EXPECT_EQ(l.state.Resolution, 3.5);  // never set by a parcel map

  WriteBytes(dir / "i.rdc", Rdc32("integer", "binary", "2", "1"));
  WriteBytes(dir / "i.rst", Binary<std::int16_t>({-1, 300}));
  EXPECT_EQ(LoadParcelsFile(dir / "i.rst", l.state, l.parcels), "i.rst");
  EXPECT_EQ(Cells(l.parcels, 1, 2), (std::vector<std::int16_t>{-1, 300}));

  WriteBytes(dir / "t.doc", Doc16("integer", "ascii", "3", "2"));
  // Text items are read as wider integers and then wrapped to 16 bits: 70000 - 65536 = 4464, 40000
  // - 65536 = -25536 and 65537 - 65536 = 1. The sixth item is missing and becomes 0.
  WriteBytes(dir / "t.img", "70000 40000\n65537 -1 7");
  LoadParcelsFile(dir / "t.img", l.state, l.parcels);
  EXPECT_EQ(Cells(l.parcels, 2, 3), (std::vector<std::int16_t>{4464, -25536, 1, -1, 7, 0}));
  // The border of a parcel grid is 0 all round, where an elevation grid repeats its edge cells.
  for (int c = 0; c <= 4; ++c) {
    EXPECT_EQ(l.parcels[0][c], 0);
    EXPECT_EQ(l.parcels[3][c], 0);
  }
  EXPECT_EQ(l.parcels[1][0], 0);
  EXPECT_EQ(l.parcels[2][4], 0);
}

TEST(ParcelReader, RefusalsAndFailures) {
  TempDir dir;
  {
    WriteBytes(dir / "r.doc", Doc16("real", "ascii", "1", "1"));
    // The text "1" would be a valid integer, so only the declared type "real" can cause the
    // refusal.
    WriteBytes(dir / "r.img", "1");
    Loaded l;
    try {
      LoadParcelsFile(dir / "r.img", l.state, l.parcels);
      ADD_FAILURE();
    } catch (const Rejection& e) {
      EXPECT_STREQ(e.what(), "File type must be integer !!\rPlease Re-enter data");
    }
    l.ExpectUntouched();
  }
  struct Case {
    std::string header;
    std::string data;
    std::string message;
  };
  // The binary cases are one byte short: 5 of 6 bytes, and 11 of 12. In text, 3.0 is refused
  // although it is whole, and 2147483648 is one more than a signed 32-bit integer holds, so it
  // fails instead of wrapping as 70000 does.
  const Case cases[] = {
      {Doc16("byte", "binary", "3", "2"), std::string(5, '\1'), "Read beyond end of file"},
      {Doc16("integer", "binary", "3", "2"), std::string(11, '\1'), "Read beyond end of file"},
      {Doc16("integer", "ascii", "3", "2"), "1 2 3.0", "Invalid numeric input"},
      {Doc16("integer", "ascii", "3", "2"), "1 2 2147483648", "Invalid numeric input"},
      {Doc16("integer", "binary", "3", "x"), std::string(12, '\1'), "'x' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    WriteBytes(dir / "f.doc", c.header);
    WriteBytes(dir / "f.img", c.data);
    Loaded l;
    EXPECT_EQ(MessageOf([&] { LoadParcelsFile(dir / "f.img", l.state, l.parcels); }), c.message);
    l.ExpectUntouched();
  }
}

// ---------------------------------------------------------------------------------------------

std::string SurferFile(const std::string& eol, const std::string& counts = "3 2",
                       const std::string& x = "5 25", const std::string& y = "5 15",
                       const std::string& data = "1 2 3\n4 5 6\n") {
  // The counts line gives columns before rows, and the fixed "1 6" is the z range. The eol
  // argument ends the header lines only; data brings its own line ends.
  return "DSAA" + eol + counts + eol + x + eol + y + eol + "1 6" + eol + data;
}

TEST(SurferReader, SouthernRowFirstWithCrLfOrLf) {
  TempDir dir;
  for (const std::string eol : {"\r\n", "\n"}) {
    WriteBytes(dir / "g.grd", SurferFile(eol));
    Loaded l;
    EXPECT_EQ(LoadSurferGridFile(dir / "g.grd", l.state, l.dem), "g.grd");
    EXPECT_EQ(l.state.Rows, 2);
    EXPECT_EQ(l.state.Cols, 3);
    // The file gives cell centres, the state outer edges. The spacing is (25 - 5) / (3 - 1) = 10,
    // and half a cell is added on each side: x 5..25 becomes 0..30 and y 5..15 becomes 0..20.
    EXPECT_EQ(l.state.Resolution, 10);
    EXPECT_EQ(l.state.MinX, 0);
    EXPECT_EQ(l.state.MaxX, 30);
    EXPECT_EQ(l.state.MinY, 0);
    EXPECT_EQ(l.state.MaxY, 20);
    // The first data line, 1 2 3, is the southern row and lands in grid row 2, since row 1 is the
    // northern one.
    EXPECT_EQ(Cells(l.dem, 2, 3), (std::vector<float>{4, 5, 6, 1, 2, 3}));
    EXPECT_EQ(l.dem[0][1], 4);
  }
}

TEST(SurferReader, CellSizeRoundsHalfToEvenAndReadsOwnBlankLedNumbers) {
  TempDir dir;
  Loaded l;
  // Ten columns have nine gaps: (95 - 5) / 9 = 10. The single row has no y spacing of its own, and
  // the load still succeeds.
  WriteBytes(dir / "w.grd", SurferFile("\r\n", "10 1", "5 95", "0 0", ""));
  LoadSurferGridFile(dir / "w.grd", l.state, l.dem);
  EXPECT_EQ(l.state.Resolution, 10);
  EXPECT_EQ(l.state.MinX, 0);
  EXPECT_EQ(l.state.MaxX, 100);
  EXPECT_EQ(Cells(l.dem, 1, 10), std::vector<float>(10, 0.0f));  // missing values are 0

  WriteBytes(dir / "h.grd", SurferFile("\r\n", "2 1", "0 2.5", "0 0", "1 2"));
  LoadSurferGridFile(dir / "h.grd", l.state, l.dem);
  EXPECT_EQ(l.state.Resolution, 2);  // 2.5 to the even neighbour

  // Here numbers have a blank in the place of a plus sign, two blanks between them and four-digit
  // exponents. The spacing is 15 - 5 = 10, so MinY is -5 - 5 = -10.
  WriteBytes(dir / "own.grd", CrLf({"DSAA", "2 1", " 5.00000000000000E+0000  1.50000000000000E+0001",
                                    "-5.00000000000000E+0000 -5.00000000000000E+0000",
                                    " 1.00000000000000E+0000  2.00000000000000E+0000", " 1.00000000000000E+0000",
                                    " 2.00000000000000E+0000"}));
  LoadSurferGridFile(dir / "own.grd", l.state, l.dem);
  EXPECT_EQ(l.state.Resolution, 10);
  EXPECT_EQ(l.state.MinY, -10);
  EXPECT_EQ(Cells(l.dem, 1, 2), (std::vector<float>{1, 2}));
}

TEST(SurferReader, RefusalsLeaveEverything) {
  TempDir dir;
  const std::string notSurfer = "This is not an ASCII Surfer file !!\rPlease Re-enter data";
  struct Case {
    std::string file;
    std::string message;  // empty: any refusal text
  };
  // substr(6) cuts off "DSAA" and its CR LF so that a faulty first line can replace it; a trailing
  // blank or lower case is enough for refusal. In the case "0 1", the spacing 1 / 2 = 0.5 rounds
  // to the even neighbour 0, which is no usable cell size.
  const Case cases[] = {
      {"DSAA \r\n" + SurferFile("\r\n").substr(6), notSurfer},
      {"dsaa\r\n" + SurferFile("\r\n").substr(6), notSurfer},
      {"", notSurfer},
      {"DSAA\r\n3 2\r\n5 25", ""},                    // ends inside the header
      {"DSAA\r\n3 2\r\n5 25\r\n5 15\r\n", ""},        // z range line missing
      {SurferFile("\r\n", "1 2", "5 5", "5 15"), ""},  // one column: no spacing
      {SurferFile("\r\n", "3 2", "0 1", "5 15"), ""},  // spacing rounds to 0
      {SurferFile("\r\n", "0 2"), ""},
  };
  for (const Case& c : cases) {
    WriteBytes(dir / "s.grd", c.file);
    Loaded l;
    try {
      LoadSurferGridFile(dir / "s.grd", l.state, l.dem);
      ADD_FAILURE() << c.file;
    } catch (const Rejection& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    l.ExpectUntouched();
  }
}

TEST(SurferReader, Failures) {
  TempDir dir;
  struct Case {
    std::string file;
    std::string message;
  };
  // Malformed numbers are reported with the offending text, while a bad data item gets the general
  // message. The z range is converted as well, so "zz" there fails the load.
  const Case cases[] = {
      {SurferFile("\r\n", "3 x"), "'x' is not a valid integer value"},
      {SurferFile("\r\n", "3 2", "5,0 25"), "'5,0' is not a valid floating point value"},
      {"DSAA\r\n3 2\r\n5 25\r\n5 15\r\n1 zz\r\n", "'zz' is not a valid floating point value"},
      {SurferFile("\r\n", "3 2", "5 25", "5 15", "1 2 3 4 five 6"), "Invalid numeric input"},
  };
  for (const Case& c : cases) {
    WriteBytes(dir / "s.grd", c.file);
    Loaded l;
    EXPECT_EQ(MessageOf([&] { LoadSurferGridFile(dir / "s.grd", l.state, l.dem); }), c.message);
    l.ExpectUntouched();
  }
  Loaded l;
  // A Surfer grid has no separate header, so the missing file named is the grid itself.
  EXPECT_EQ(MessageOf([&] { LoadSurferGridFile(dir / "none.grd", l.state, l.dem); }),
            "File not found: " + dir / "none.grd");
}

}  // namespace
}  // namespace hilvan
