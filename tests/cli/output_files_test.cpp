// What the commands do to the files they write: never onto an input, names in any case that read
// back, formats that match their extension.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_runner.h"

namespace hilvan::testing {
namespace {

using OutputFiles = CliTest;

TEST_F(OutputFiles, AnOutputOntoAnInputIsRefusedBeforeAnyWork) {
  Generate(8, 9, "dem.rst", "parcels.rst");
  ASSERT_EQ(Cli({"upslope", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "dem.tif"}).exitStatus, 0);
  fs::create_directory(Dir() / "sub");
  fs::create_symlink(Dir() / "dem.rst", Dir() / "sub" / "alias.rst");
  fs::create_hard_link(Dir() / "parcels.rdc", Dir() / "hard.rdc");
  const std::vector<std::string> inputFiles = {"dem.rst", "dem.rdc", "parcels.rst", "parcels.rdc", "dem.tif"};
  std::vector<std::string> before;
  for (const auto& f : inputFiles) before.push_back(ReadFile(Dir() / f));

  struct Case {
    std::vector<std::string> args;
    std::string said;  // names the output and the input
  };
  const std::vector<Case> cases = {
      {{"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "dem.rst"},
       "dem.rst is the same file as the input dem.rst;"},
      {{"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "parcels.rst"},
       "parcels.rst is the same file as the input parcels.rst;"},
      {{"upslope", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "./sub/../dem.rst"},
       "dem.rst is the same file as the input dem.rst;"},
      {{"ls", "--dem", "sub/alias.rst", "--parcels", "parcels.rst", "--out", "dem.rst"},
       "dem.rst is the same file as the input sub/alias.rst;"},
      {{"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "hard.rst"},
       "hard.rdc is the same file as the input parcels.rdc;"},
      {{"ls", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "dem.rdc", "--format", "surfer"},
       "dem.rdc is the same file as the input dem.rdc;"},
      {{"upslope", "--dem", "dem.tif", "--parcels", "parcels.rst", "--out", "dem.tif"},
       "dem.tif is the same file as the input dem.tif;"},
      {{"render", "--in", "dem.rst", "--out", "dem.rst"}, "dem.rst is the same file as the input dem.rst;"},
      {{"convert", "--type", "idrisi32-to-idrisi16", "--in", "dem.rst", "--out", "dem.rst"},
       "dem.rst is the same file as the input dem.rst;"},
      {{"convert", "--type", "idrisi-binary-to-ascii", "--in", "dem.rst", "--out", "dem"},
       "dem.rst is the same file as the input dem.rst;"},
      {{"generate", "--rows", "3", "--cols", "3", "--dem", "dem.rst", "--parcels", "dem.rst"},
       "--dem and --parcels name the same file: dem.rst"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto r = Cli(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    const auto lines = Lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.size(), 1u) << r.err;  // refused before "Data...": nothing was read
    EXPECT_NE(lines.back().find(c.said), std::string::npos) << r.err;
    for (std::size_t i = 0; i < inputFiles.size(); ++i) EXPECT_EQ(ReadFile(Dir() / inputFiles[i]), before[i]);
  }
  // Reading one file as both inputs is fine; a fresh output beside them too.
  EXPECT_EQ(Cli({"upslope", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "area.rst"}).exitStatus, 0);
}

TEST_F(OutputFiles, NamesInAnyCaseReadBackAndKeepTheirOwnHeader) {
  Generate(6, 7, "dem.rst", "parcels.rst");
  const std::string expected = [&] {
    EXPECT_EQ(Cli({"upslope", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "plain.rst"}).exitStatus, 0);
    return ReadFile(Dir() / "plain.rst");
  }();
  struct Case {
    std::string out;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"x.RST", "x.RDC"}, {"x.Rst", "x.Rdc"}, {"y.IMG", "y.doc"}, {"y.img", "y.DOC"}, {"z.Img", "z.dOC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = Cli({"upslope", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", c.out});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(fs::exists(Dir() / c.header));
    EXPECT_EQ(ReadFile(Dir() / c.out), expected);
    // Read back: as a DEM by a run, and by a conversion.
    r = Cli({"upslope", "--dem", c.out, "--parcels", "parcels.rst", "--out", "again.grd"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = Cli({"convert", "--type", "idrisi16-to-idrisi32", "--in", c.out, "--out", "back.rst"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(ReadFile(Dir() / "back.rst"), expected);
  }
  // Two spellings, two pairs: neither header was written over by the other.
  EXPECT_NE(ReadFile(Dir() / "x.RDC"), "");
  EXPECT_NE(ReadFile(Dir() / "x.Rdc"), "");
  EXPECT_NE(ReadFile(Dir() / "y.doc"), "");
}

TEST_F(OutputFiles, ConvertSaysWhatItReads) {
  Generate(5, 5, "dem.rst", "parcels.rst");
  ASSERT_EQ(Cli({"upslope", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "g.tif"}).exitStatus, 0);
  const auto r = Cli({"convert", "--type", "idrisi32-to-idrisi16", "--in", "g.tif", "--out", "o.img"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"This conversion reads Idrisi rasters (.img or .rst data with "
                                                    "its .doc or .rdc header); g.tif is not one"}));
  EXPECT_FALSE(fs::exists(Dir() / "o.img"));
}

}  // namespace
}  // namespace hilvan::testing
