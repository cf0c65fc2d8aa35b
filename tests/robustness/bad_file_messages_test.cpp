// Messages the program composes itself about a bad file name that file, so a user who chose a DEM
// and a parcel map knows which of them is wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "raster/readers.h"
#include "robustness_support.h"

namespace hilvan::robustness {
namespace {

// Puts small Idrisi and Surfer inputs, most with one defect, in a temporary folder, loads each
// through the raster readers and checks the text of the Error thrown. A table pairs each read with
// the expected opening and path. The reads are lambdas that run only in the final loop, after all
// inputs exist, and they share one ProjectState.
void Put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The extent is fixed at 30 by 20 with resolution 10, so only 3 columns (30 / 10) and 2 rows (20 /
// 10) agree with it.
std::string Doc(const std::string& cols, const std::string& rows) {
  return "file title  :\r\ndata type   : real\r\nfile type   : binary\r\ncolumns     : " + cols +
         "\r\nrows        : " + rows +
         "\r\nref. system : plane\r\nref. units  : m\r\nunit dist.  : 1\r\nmin. X      : 0\r\nmax. X      : 30\r\n"
         "min. Y      : 0\r\nmax. Y      : 20\r\nposnn error : unknown\r\nresolution  : 10\r\n";
}

TEST(BadFileMessages, NameTheFile) {
  TempFolder dir;
  const fs::path d = dir.path();
  struct Case {
    const char* name;
    std::function<void()> read;
    std::string start;  // what the message begins with
    fs::path named;     // the file it must name
  };
  ProjectState s;
  Put(d / "nodata.doc", Doc("3", "2"));
  Put(d / "empty.doc", Doc("0", "2"));
  // The data file must exist, or its absence could be reported instead of the zero columns.
  Put(d / "empty.img", "");
  fs::create_directory(d / "folder.img");
  Put(d / "folder.doc", Doc("3", "2"));
  Put(d / "cut.grd", "DSAA\r\n3 2\r\n0 20\r\n");
  // One column leaves 1 - 1 = 0 intervals to divide the x range 0 to 20 into.
  Put(d / "column.grd", "DSAA\r\n1 2\r\n0 20\r\n0 10\r\n0 1\r\n1 2\r\n");
  // The x nodes lie 0.5 / (3 - 1) = 0.25 apart, the y nodes 10 / (2 - 1) = 10.
  Put(d / "spacing.grd", "DSAA\r\n3 2\r\n0 0.5\r\n0 10\r\n0 1\r\n1 2 3 4 5 6\r\n");
  const std::vector<Case> cases = {
      {"no header", [&] { LoadDemFile(d / "none.img", s, s.Dem); }, "File not found", d / "none.doc"},
      {"no data file", [&] { LoadDemFile(d / "nodata.img", s, s.Dem); }, "File not found", d / "nodata.img"},
      {"data file is a folder", [&] { LoadDemFile(d / "folder.img", s, s.Dem); }, "",
       d / "folder.img"},
      {"no parcel header", [&] { LoadParcelsFile(d / "none.rst", s, s.Parcels); }, "File not found", d / "none.rdc"},
      {"no columns", [&] { LoadDemFile(d / "empty.img", s, s.Dem); }, "The raster in", d / "empty.doc"},
      {"no Surfer file", [&] { LoadSurferGridFile(d / "none.grd", s, s.Dem); }, "File not found", d / "none.grd"},
      {"Surfer header cut short", [&] { LoadSurferGridFile(d / "cut.grd", s, s.Dem); }, "The Surfer file",
       d / "cut.grd"},
      {"Surfer single column", [&] { LoadSurferGridFile(d / "column.grd", s, s.Dem); }, "The Surfer grid",
       d / "column.grd"},
      {"Surfer spacing 0", [&] { LoadSurferGridFile(d / "spacing.grd", s, s.Dem); }, "The node spacing",
       d / "spacing.grd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays if nothing is thrown; it holds no path, so the second check below then fails even
    // where the expected start is empty.
    std::string message = "<no error>";
    try {
      c.read();
    } catch (const Error& e) {
      message = e.what();
    }
    // Searching back from position 0 makes this a prefix test, which an empty start passes with
    // any message.
    EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
    EXPECT_NE(message.find(c.named.string()), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace hilvan::robustness
