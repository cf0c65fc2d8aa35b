/*
 * Checks the raster writers and the output lock on real files in temporary folders. A typical test
 * builds a small grid, writes it, then compares whole-file bytes, header fragments or the folder's
 * set of names, which also shows up stray files; some read the result back through the loaders.
 * Expected headers come from two builders that assume the geometry in kGeo. Some tests change
 * state of the whole process, such as the locale, the file size limit or a signal's handling, and
 * put it back before they end. Those that need another user or a killed process fork a child.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raster/error.h"
#include "raster/number_text.h"
#include "raster/readers.h"
#include "raster/file_io.h"
#include "raster/formats.h"
#include "raster/writers.h"
#include "test_files.h"

namespace hilvan {
namespace {

using testing::Binary;
using testing::CrLf;
using testing::GridOf;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// Resolution, then min and max X, then min and max Y. It fits a grid of 2 rows by 3 columns: 3 x
// 10 = 30 and 2 x 10 = 20.
const Georeference kGeo{10, 0, 30, 0, 20};

// The range arrives as text because the header is compared byte for byte. The extent stays 30 by
// 20 whatever cols and rows say.
std::string Idrisi16Header(const std::string& cols, const std::string& rows, const std::string& res,
                           const std::string& min, const std::string& max) {
  return CrLf({"file title  :", "data type   : real", "file type   : binary", "columns     : " + cols,
               "rows        : " + rows, "ref. system : plane", "ref. units  : m", "unit dist.  : 1",
               "min. X      : 0", "max. X      : 30", "min. Y      : 0", "max. Y      : 20", "posnn error : unknown",
               "resolution  : " + res, "min. value  : " + min, "max. value  : " + max,
               "value units : unspecified", "value error : unknown", "flag value  : none", "flag defnn  : none",
               "legend cats : 0"});
}

// The ascii variant differs in the spelling of its labels as well as in the file type: two spaces
// after "file title", and "datatype" and "filetype" as one word. The display range repeats the
// value range.
std::string Idrisi32Header(bool ascii, const std::string& min, const std::string& max) {
  return CrLf({"file format : IDRISI Raster A.1", ascii ? "file title  :" : "file title :",
               ascii ? "datatype    : real" : "data type   : real",
               ascii ? "filetype    : ascii" : "filetype    : binary", "columns     : 3", "rows        : 2",
               "ref. system : plane", "ref. units  : m", "unit dist.  : 1", "min. X      : 0", "max. X      : 30",
               "min. Y      : 0", "max. Y      : 20", "posnn error : unknown", "resolution  : 10",
               "min. value  : " + min, "max. value  : " + max, "display min : " + min, "display max : " + max,
               "value units : unspecified", "value error : unknown", "flag value  : none", "flag defnn  : none",
               "legend cats : 0"});
}

TEST(Writers, ExactBytesOfEachFormat) {
  TempDir dir;
  const Rraster g = GridOf(2, 3, {1, 2, 3, 4, 5, 6});

  WriteIdrisi16(3, 2, dir / "a", g, kGeo);
  // Six floats without padding, row by row from row 1, in the byte order of the machine running
  // the test.
  EXPECT_EQ(ReadBytes(dir / "a.img"), Binary<float>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ReadBytes(dir / "a.DOC"), Idrisi16Header("3", "2", "10", "1", "6"));

  WriteIdrisi32(3, 2, dir / "b", g, kGeo);
  EXPECT_EQ(ReadBytes(dir / "b.rst"), Binary<float>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ReadBytes(dir / "b.rdc"), Idrisi32Header(false, "1", "6"));

  // -1.5 shows the sign taking the place of the leading space. 0.1f has no exact binary form, so
  // its 15 digits read 1.00000001490116E-0001.
  const Rraster h = GridOf(2, 3, {-1.5f, 0.1f, 0, 4, 5, 6});
  WriteIdrisi32Ascii(3, 2, dir / "c", h, kGeo);
  EXPECT_EQ(ReadBytes(dir / "c.rst"),
            CrLf({"-1.50000000000000E+0000", " 1.00000001490116E-0001", " 0.00000000000000E+0000",
                  " 4.00000000000000E+0000", " 5.00000000000000E+0000", " 6.00000000000000E+0000"}));
  EXPECT_EQ(ReadBytes(dir / "c.rdc"), Idrisi32Header(true, "-1.5", "6"));

  WriteSurferGrid(3, 2, dir / "d", g, kGeo);
  // The extent runs between cell centres, half a cell inside the edges: 0 + 5 = 5 to 30 - 5 = 25
  // in X, and 5 to 15 in Y. The value range follows, then the rows from the bottom up, so 4 5 6
  // comes before 1 2 3.
  EXPECT_EQ(ReadBytes(dir / "d.GRD"),
            CrLf({"DSAA", "3 2", " 5.00000000000000E+0000  2.50000000000000E+0001",
                  " 5.00000000000000E+0000  1.50000000000000E+0001", " 1.00000000000000E+0000  6.00000000000000E+0000",
                  " 4.00000000000000E+0000", " 5.00000000000000E+0000", " 6.00000000000000E+0000",
                  " 1.00000000000000E+0000", " 2.00000000000000E+0000", " 3.00000000000000E+0000"}));

  // The exact set pins the case of each added extension and proves that no temporary or lock file
  // stays behind.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"a.img", "a.DOC", "b.rst", "b.rdc", "c.rst", "c.rdc", "d.GRD"}));
}

TEST(Writers, EmptyGridReportsTheStartValuesOfTheRange) {
  TempDir dir;
  const Rraster g = GridOf(2, 3, {1, 2, 3, 4, 5, 6});
  // The grid has two rows, but 0 are asked for, so no cell enters the range and the header shows
  // the values the search starts from.
  WriteIdrisi16(3, 0, dir / "e.img", g, kGeo);
  EXPECT_EQ(ReadBytes(dir / "e.img"), "");
  EXPECT_EQ(ReadBytes(dir / "e.DOC"), Idrisi16Header("3", "0", "10", "999999999.99", "-9999999999.99"));
  WriteSurferGrid(3, 0, dir / "e.grd", g, kGeo);
  // The same two start values in exponent form. The line ends in the search text make it match a
  // whole line.
  EXPECT_NE(ReadBytes(dir / "e.grd").find("\r\n 9.99999999990000E+0008 -9.99999999999000E+0009\r\n"), std::string::npos);
  // Sizes beyond the grid are refused rather than read past its end.
  EXPECT_THROW(WriteIdrisi32(4, 2, dir / "f", g, kGeo), Error);
}

TEST(Writers, NamingRules) {
  TempDir dir;
  const Rraster g = GridOf(1, 1, {1});
  std::filesystem::create_directory(dir.path() / "x.y");
  WriteIdrisi16(1, 1, dir / "p.rst", g, kGeo);      // the header rule applies to any extension
  WriteIdrisi32(1, 1, dir / "q.rst", g, kGeo);
  WriteSurferGrid(1, 1, dir / "s.grd", g, kGeo);
  WriteIdrisi32Ascii(1, 1, dir / "x.y/t", g, kGeo);  // a dot in a folder is no extension
  // WriteRaster picks the writer from the format, so each name without an extension must gain the
  // one of that format.
  WriteRaster(RasterFormat::Idrisi16, 1, 1, dir / "r1", g, kGeo);
  WriteRaster(RasterFormat::Idrisi32, 1, 1, dir / "r2", g, kGeo);
  WriteRaster(RasterFormat::Surfer, 1, 1, dir / "r3", g, kGeo);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"p.rst", "p.DOC", "q.rst", "q.rdc", "s.grd", "x.y", "r1.img", "r1.DOC",
                                                "r2.rst", "r2.rdc", "r3.GRD"}));
  // The listing above shows x.y only as a folder, so the files inside it are looked up separately.
  EXPECT_TRUE(std::filesystem::exists(dir / "x.y/t.rst"));
  EXPECT_TRUE(std::filesystem::exists(dir / "x.y/t.rdc"));
}

// Sets LC_NUMERIC to a locale whose decimal point is ",", building a minimal one when none is
// installed; restores "C" at the end.
class CommaLocale {
 public:
  // The folder must outlive this object, since LOCPATH may point into it until the destructor
  // runs.
  explicit CommaLocale(const TempDir& dir) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8", "de_DE"}) {
      // A locale can be present and still not use a comma, so the separator actually in force
      // decides.
      if (std::setlocale(LC_NUMERIC, name) && RegionalDecimalSeparator() == ',') return;
    }
    // Only character types and number format are defined. The -c option makes localedef write its
    // output despite warnings.
    WriteBytes(dir / "comma.src",
               "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\nLC_NUMERIC\ndecimal_point \",\"\nthousands_sep \"\"\n"
               "grouping -1\nEND LC_NUMERIC\n");
    const std::string cmd = "localedef -c -i '" + dir / "comma.src" +
                            "' -f /usr/share/i18n/charmaps/ANSI_X3.4-1968.gz '" + dir / "xx_COMMA" +
                            "' >/dev/null 2>&1";
    // -1 means only that no shell could be started. If localedef itself fails, the code goes on,
    // and active() then reports that no comma is in force.
    if (std::system(cmd.c_str()) == -1) return;
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    locpath_ = true;
    std::setlocale(LC_NUMERIC, "xx_COMMA");
  }
  // Later tests in this process expect a decimal point, so the numeric locale goes back to "C";
  // LOCPATH is removed only if it was set here.
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, "C");
    if (locpath_) ::unsetenv("LOCPATH");
  }
  bool active() const { return RegionalDecimalSeparator() == ','; }

 private:
  bool locpath_ = false;
};

TEST(Writers, RegionalSeparatorInIdrisiHeadersOnly) {
  TempDir dir;
  // Declared after dir, so it is destroyed first, while the folder still exists.
  CommaLocale comma(dir);
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
  const Rraster g = GridOf(1, 2, {0.5f, 1.25f});
  // The geometry fits one row of two cells: 5.5 - 0.5 = 2 x 2.5 and 1.5 - (-1) = 2.5.
  const Georeference geo{2.5, 0.5, 5.5, -1, 1.5};
  WriteIdrisi16(2, 1, dir / "c", g, geo);
  const std::string header = ReadBytes(dir / "c.DOC");
  EXPECT_NE(header.find("\r\nresolution  : 2,5\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\nmin. X      : 0,5\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\nmax. value  : 1,25\r\n"), std::string::npos);
  WriteSurferGrid(2, 1, dir / "c.grd", g, geo);
  // Cell centres, with a point despite the locale: 0.5 + 1.25 = 1.75 and 5.5 - 1.25 = 4.25.
  EXPECT_NE(ReadBytes(dir / "c.grd").find(" 1.75000000000000E+0000  4.25000000000000E+0000"), std::string::npos);
  WriteIdrisi32Ascii(2, 1, dir / "t", g, geo);
  EXPECT_EQ(ReadBytes(dir / "t.rst"), CrLf({" 5.00000000000000E-0001", " 1.25000000000000E+0000"}));

  // The reader takes header reals with the same separator, and text data with ".".
  ProjectState s;
  Rraster back;
  LoadDemFile(dir / "c.img", s, back);
  EXPECT_EQ(s.Resolution, 2.5);
  EXPECT_EQ(s.MinX, 0.5);
  LoadDemFile(dir / "t.rst", s, back);
  EXPECT_EQ(back[1][2], 1.25f);
  LoadSurferGridFile(dir / "c.grd", s, back);
  EXPECT_EQ(back[1][2], 1.25f);
  // Only the header is replaced; its min. X now has a point while the separator in force is a
  // comma.
  WriteBytes(dir / "c.DOC", testing::Doc16("real", "binary", "2", "1", "0.5"));
  EXPECT_THROW(LoadDemFile(dir / "c.img", s, back), Error);
}

// Runs f where the folder cannot be written to: as an unprivileged user when we are root
// (root ignores permission bits), else after taking the write bit away. False when no
// unprivileged user can be taken on.
bool WithoutWriteAccess(const TempDir& dir, const std::function<void()>& f) {
  // The write bits stay off on return; the caller has to put them back.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                               std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  if (::geteuid() != 0) {
    f();
    return true;
  }
  // The child will not own the folder, so it needs the read and enter bits for others to get as
  // far as the refused write.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, changing the group would be refused.
    // Exit code 3 tells the parent that the switch failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Failures recorded here stay in the child's copy of memory, so the exit code has to carry
    // them to the parent.
    f();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return false;
  // A child ended by a signal counts as a failure too, not only one that exits with 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return true;
}

TEST(Writers, FailedWritesKeepEarlierFilesAndLeaveNoTemporaries) {
  TempDir dir;
  const Rraster g = GridOf(2, 3, {1, 2, 3, 4, 5, 6});
  WriteBytes(dir / "old.rst", "earlier data");
  WriteBytes(dir / "old.rdc", "earlier header");

  // The lambda may run in a forked child, so it checks its results itself; a variable it set would
  // not reach the parent.
  const bool denied = WithoutWriteAccess(dir, [&] {
    try {
      WriteIdrisi32(3, 2, dir / "old.rst", g, kGeo);
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "File access denied: " + dir / "old.rst");
    }
  });
  if (!denied) std::cout << "no unprivileged user to try the read-only folder with\n";
  // Gives the owner the write bit back, which the rest of the test needs when it does not run as
  // root.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  EXPECT_EQ(ReadBytes(dir / "old.rst"), "earlier data");
  EXPECT_EQ(ReadBytes(dir / "old.rdc"), "earlier header");

  try {
    WriteSurferGrid(3, 2, dir / "missing/out.grd", g, kGeo);
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The folder " + dir / "missing" + " does not exist: " + dir / "missing/out.grd");
  }

  // A full disk, met as a file size limit: the data file fits, the header does not.
  std::signal(SIGXFSZ, SIG_IGN);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that the
  // writer can report.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The data takes 6 x 4 = 24 bytes, while the header's lines come to more than 100. Only the soft
  // limit is lowered, so it can be raised again afterwards.
  small.rlim_cur = 100;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The messages are kept and checked once the limit is lifted, because test output sent to a file
  // would fall under the limit as well.
  std::string pairMessage, surferMessage;
  try {
    WriteIdrisi32(3, 2, dir / "old.rst", g, kGeo);
  } catch (const Error& e) {
    pairMessage = e.what();
  }
  // 400 cells as text go far beyond 100 bytes, so here the grid file itself cannot be completed.
  Rraster big;
  big.Resize(20, 20);
  WriteBytes(dir / "old.grd", "earlier grid");  // small enough to write under the limit
  try {
    WriteSurferGrid(20, 20, dir / "old.grd", big, kGeo);
  } catch (const Error& e) {
    surferMessage = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, SIG_DFL);

  // The header is named, not the data file: the data was written in full and still had to be held
  // back.
  EXPECT_EQ(pairMessage, "Disk full: " + dir / "old.rdc");
  EXPECT_EQ(surferMessage, "Disk full: " + dir / "old.grd");
  EXPECT_EQ(ReadBytes(dir / "old.rst"), "earlier data");  // the new data file was not put in place alone
  EXPECT_EQ(ReadBytes(dir / "old.rdc"), "earlier header");
  EXPECT_EQ(ReadBytes(dir / "old.grd"), "earlier grid");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"old.rst", "old.rdc", "old.grd"}));
}

TEST(Writers, ConcurrentWritersOfOneNameNeverMix) {
  TempDir dir;
  std::vector<Rraster> grids;
  // Each grid holds its own number in all cells, so a file mixed from two writers would show two
  // values. The grids are filled before the threads start and only read after that.
  for (int k = 0; k < 4; ++k) {
    grids.emplace_back();
    grids.back().Resize(200, 200);
    for (int r = 1; r <= 200; ++r)
      for (int c = 1; c <= 200; ++c) grids.back()[r][c] = static_cast<float>(k);
  }
  std::vector<std::thread> writers;
  // k is captured by value because the loop changes it while earlier threads are running.
  for (int k = 0; k < 4; ++k)
    writers.emplace_back([&, k] {
      for (int i = 0; i < 5; ++i)
        WriteSurferGrid(200, 200, dir / "same.grd", grids[static_cast<std::size_t>(k)], {10, 0, 2000, 0, 2000});
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"same.grd"}));
  ProjectState s;
  Rraster back;
  LoadSurferGridFile(dir / "same.grd", s, back);
  // Which writer finishes last is not fixed, so the cells are compared with the first one rather
  // than with a given number.
  const float first = back[1][1];
  for (int r = 1; r <= 200; ++r)
    for (int c = 1; c <= 200; ++c) ASSERT_EQ(back[r][c], first);
}

}  // namespace
}  // namespace hilvan

namespace hilvan::testing {
namespace {

TEST(Writers, ParcelMapPairReadsBackThroughTheParcelReader) {
  TempDir dir;
  ProjectState s;
  s.Rows = 2;
  s.Cols = 3;
  s.Resolution = 10;
  s.MaxX = 30;
  s.MaxY = 20;
  Graster g;
  AllocGraster(s, g);
  // Holds both ends of the 16-bit range, which a detour through a narrower or unsigned type would
  // spoil.
  const std::int16_t values[] = {0, 7, -1, 32767, -32768, 12};
  // Turns a running index into one-based row and column: i = 4 gives row 1 + 1 = 2 and column 1 +
  // 1 = 2, which gets -32768.
  for (int i = 0; i < 6; ++i) g[1 + i / 3][1 + i % 3] = values[i];
  WriteIdrisi32Integer(3, 2, dir / "fields", g, Georeference::Of(s));

  const std::string header = ReadBytes(dir / "fields.rdc");
  EXPECT_NE(header.find("data type   : integer\r\nfile type   : binary\r\n"), std::string::npos);
  EXPECT_NE(header.find("min. value  : -32768\r\nmax. value  : 32767\r\n"), std::string::npos);

  // A fresh state, so the sizes and extent checked below can only come from the files.
  ProjectState read;
  Graster back;
  EXPECT_EQ(LoadParcelsFile(dir / "fields.rst", read, back), "fields.rst");
  EXPECT_EQ(read.Rows, 2);
  EXPECT_EQ(read.Cols, 3);
  EXPECT_EQ(read.MaxX, 30.0);
  EXPECT_EQ(Cells(back, 2, 3), std::vector<std::int16_t>(std::begin(values), std::end(values)));
}

}  // namespace
}  // namespace hilvan::testing

namespace hilvan::testing {
namespace {

// The header's value range must cover every cell, the last row and the last column included: a
// parcel map whose extremes lie on its edge is the common case (a road numbered 0, a big field
// number in the corner).
TEST(Writers, HeaderValueRangeCoversTheLastRowAndColumn) {
  struct Placement {
    const char* name;
    int minRow, minCol, maxRow, maxCol;
  };
  // Leaving out the last column in the first case, or the last row in the second, would give a
  // range of 5 to 5. In the third case, missing the corner cell would lose the minimum.
  const Placement placements[] = {
      {"both in the last column", 1, 3, 2, 3},
      {"both in the last row", 2, 1, 2, 2},
      {"last cell and first cell", 2, 3, 1, 1},
  };
  const Georeference geo{10, 0, 30, 0, 20};
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    Graster parcels;
    parcels.Resize(2, 3);
    Rraster reals;
    reals.Resize(2, 3);
    for (int r = 1; r <= 2; ++r) {
      for (int c = 1; c <= 3; ++c) {
        // The filler lies strictly between -9 and 40, so it can never stand in for a missed
        // extreme.
        parcels[r][c] = 5;
        reals[r][c] = 5;
      }
    }
    parcels[p.minRow][p.minCol] = -9;
    parcels[p.maxRow][p.maxCol] = 40;
    reals[p.minRow][p.minCol] = -9;
    reals[p.maxRow][p.maxCol] = 40;

    WriteIdrisi32Integer(3, 2, dir / "fields", parcels, geo);
    WriteIdrisi16(3, 2, dir / "a", reals, geo);
    WriteIdrisi32(3, 2, dir / "b", reals, geo);
    WriteIdrisi32Ascii(3, 2, dir / "c", reals, geo);
    for (const char* header : {"fields.rdc", "a.DOC", "b.rdc", "c.rdc"}) {
      EXPECT_NE(ReadBytes(dir / header).find("min. value  : -9\r\nmax. value  : 40\r\n"), std::string::npos)
          << header << ":\n"
          << ReadBytes(dir / header);
    }
  }
}

// A killed run leaves its lock file (the kernel lets the lock go, not the name): the next run to
// lock an output in that folder removes it, never one a live run holds nor a user's own file.
TEST(OutputLock, ALockLeftByAKilledRunIsRemovedByTheNextRun) {
  TempDir dir;
  // Has the shape of a lock name, yet holds a user's text, so the clean-up must leave it alone.
  WriteBytes(dir / ".notes.lock", "mine");
  // The child reports on ready that it has the lock, then waits on release until the parent closes
  // its end.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // A process holding the lock of `output` until the parent lets it go or kills it.
  const auto holdIn = [&](const std::string& output) {
    const pid_t child = ::fork();
    if (child == 0) {
      const OutputLock lock(output);
      char byte = 1;
      // The byte is sent after the lock is taken, so the parent's read cannot return it too early.
      // The child then closes its own copy of release's write end; otherwise its read would never
      // see the end of the pipe.
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::close(release[1]);
      ::read(release[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    return child;
  };
  // SIGKILL runs no destructor, so the lock file stays. Waiting for the child makes sure that its
  // lock is gone before the next one is taken.
  const pid_t killed = holdIn(dir / "a.rst");
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{".a.rst.lock", ".notes.lock"}));
  const pid_t alive = holdIn(dir / "c.rst");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{".c.rst.lock", ".notes.lock"}));

  { const OutputLock lock(dir / "b.rst"); }
  // Taking and dropping the lock of b.rst removes its own file but neither the one held by the
  // live child nor the user's.
  EXPECT_EQ(dir.Names(), (std::set<std::string>{".c.rst.lock", ".notes.lock"}));
  EXPECT_EQ(ReadBytes(dir / ".notes.lock"), "mine");
  try {
    // A held lock is refused with an error at once, not waited for.
    const OutputLock second(dir / "c.rst");
    ADD_FAILURE() << "a lock held by a live run was taken";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Another run is writing " + (dir / "c.rst") + "; try again when it has finished");
  }
  ::close(release[1]);
  ::waitpid(alive, nullptr, 0);
  { const OutputLock lock(dir / "c.rst"); }
  // The live child left through _exit, which skips destructors, so its lock file was still there;
  // locking c.rst again took it over and removed it.
  EXPECT_EQ(dir.Names(), std::set<std::string>{".notes.lock"});
  for (const int fd : {ready[0], ready[1], release[0]}) ::close(fd);
}

}  // namespace
}  // namespace hilvan::testing
