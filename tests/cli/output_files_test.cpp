// What the commands do to the files they write: never onto an input, names in any case that read
// back, formats that match their extension.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <string>
#include <tuple>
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

// A pair is replaced so that a crash at any step, or a second writer, leaves the old pair, the new
// one, or a data file the readers refuse; never a header of one run beside the data of another.
TEST_F(OutputFiles, APairIsReplacedWholeOrRefused) {
  Generate(20, 30, "a.rst", "pa.rst", 1);
  Generate(20, 30, "b.rst", "pb.rst", 2);
  const std::vector<std::string> runA = {"upslope", "--dem", "a.rst", "--parcels", "pa.rst", "--quiet", "--out"};
  const std::vector<std::string> runB = {"upslope", "--dem", "b.rst", "--parcels", "pb.rst", "--quiet", "--out"};
  auto with = [](std::vector<std::string> args, const std::string& out) {
    args.push_back(out);
    return args;
  };
  ASSERT_EQ(Cli(with(runA, "refA.rst")).exitStatus, 0);
  ASSERT_EQ(Cli(with(runB, "refB.rst")).exitStatus, 0);
  const std::string dataA = ReadFile(Dir() / "refA.rst"), headerA = ReadFile(Dir() / "refA.rdc");
  const std::string dataB = ReadFile(Dir() / "refB.rst"), headerB = ReadFile(Dir() / "refB.rdc");
  ASSERT_EQ(dataA.size(), dataB.size());  // a size check alone could not tell them apart
  ASSERT_NE(headerA, headerB);

  // "A", "B", or "refused" when no reader takes the pair.
  const auto pairIn = [&](const std::string& name) -> std::string {
    const std::string data = ReadFile(Dir() / (name + ".rst"));
    if (!fs::exists(Dir() / (name + ".rdc"))) {
      const auto r = Cli({"convert", "--type", "idrisi16-to-idrisi32", "--in", name + ".rst", "--out", "probe.rst"});
      EXPECT_EQ(r.exitStatus, 1);
      return "refused";
    }
    const std::string header = ReadFile(Dir() / (name + ".rdc"));
    if (data == dataA && header == headerA) return "A";
    if (data == dataB && header == headerB) return "B";
    ADD_FAILURE() << name << ": a pair of two runs";
    return "mixed";
  };

  // Killed at each step of replacing A by B.
  const std::vector<std::string> leftAfter = {"A", "refused", "refused"};
  for (std::size_t step = 1; step <= leftAfter.size(); ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    fs::copy_file(Dir() / "refA.rst", Dir() / "out.rst", fs::copy_options::overwrite_existing);
    fs::copy_file(Dir() / "refA.rdc", Dir() / "out.rdc", fs::copy_options::overwrite_existing);
    const auto r = Cli(with(runB, "out.rst"), {{"HILVAN_TEST_KILL_AT", std::to_string(step)}});
    EXPECT_EQ(r.exitStatus, 128 + SIGKILL) << r.err;
    EXPECT_EQ(pairIn("out"), leftAfter[step - 1]);
    // The next run is not hindered by what the killed one left.
    EXPECT_EQ(Cli(with(runB, "out.rst")).exitStatus, 0);
    EXPECT_EQ(pairIn("out"), "B");
  }

  // Two writers at once, a bounded number of times: one waits for nobody and wins or both write
  // in turn; the second may be refused, never interleaved.
  const std::string cli = HILVAN_CLI_PATH;
  auto line = [&](const std::vector<std::string>& args, const std::string& tag) {
    std::string text = "'" + cli + "'";
    for (const auto& a : args) text += " '" + a + "'";
    return "(" + text + " 2>err" + tag + "; echo $? >status" + tag + ")";
  };
  const std::string script = "cd '" + Dir().string() + "' && HOME=home XDG_CONFIG_HOME=config LC_ALL=C; " +
                             line(with(runA, "both.rst"), "A") + " & " + line(with(runB, "both.rst"), "B") +
                             " & wait";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(std::system(script.c_str()), 0);
    int done = 0;
    for (const char* tag : {"A", "B"}) {
      const std::string status = ReadFile(Dir() / (std::string("status") + tag));
      const std::string err = ReadFile(Dir() / (std::string("err") + tag));
      if (status == "0\n") {
        ++done;
      } else {
        EXPECT_EQ(status, "1\n");
        EXPECT_NE(err.find("Another run is writing both.rst"), std::string::npos) << err;
      }
    }
    EXPECT_GE(done, 1);
    const std::string left = pairIn("both");
    EXPECT_TRUE(left == "A" || left == "B") << left;
  }

  // A data file beside the header of a raster of another size is refused, not read.
  Generate(21, 30, "c.rst", "pc.rst", 3);
  fs::copy_file(Dir() / "c.rdc", Dir() / "refA.rdc", fs::copy_options::overwrite_existing);
  Generate(19, 30, "d.rst", "pd.rst", 3);
  fs::copy_file(Dir() / "d.rdc", Dir() / "refB.rdc", fs::copy_options::overwrite_existing);
  // Each with a parcel map of its header's size, so that only the data size is wrong.
  const std::vector<std::tuple<std::string, std::string, std::string>> mixes = {
      {"refA.rst", "pc.rst", "Read beyond end of file"},
      {"refB.rst", "pd.rst", "holds 2400 bytes, not the 2280 of the 19 rows and 30 columns its header names"}};
  for (const auto& [name, parcels, said] : mixes) {
    const auto r = Cli({"upslope", "--dem", name, "--parcels", parcels, "--out", "o.rst"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  }
}

// Writes that cannot be done say why in words a user can act on; those that can are done.
TEST_F(OutputFiles, WritesThatFailSayWhyAndLegalOnesWork) {
  Generate(6, 7, "dem.rst", "parcels.rst");
  const auto run = [&](const std::string& out) {
    return Cli({"upslope", "--dem", "dem.rst", "--parcels", "parcels.rst", "--quiet", "--out", out});
  };
  auto r = run("missing/o.rst");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(Lines(r.err).back(), "The folder missing does not exist: missing/o.rst");

  // Names of 250 bytes are legal; their temporaries and lock must fit as well.
  for (const std::string ext : {".rst", ".tif", ".grd"}) {
    const std::string name = std::string(250 - ext.size(), 'n') + ext;
    r = run(name);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(fs::exists(Dir() / name));
  }

  // A read-only earlier output is replaced and stays read-only.
  ASSERT_EQ(run("ro.rst").exitStatus, 0);
  ASSERT_EQ(run("ro.tif").exitStatus, 0);
  for (const char* name : {"ro.rst", "ro.rdc", "ro.tif"})
    fs::permissions(Dir() / name, fs::perms::owner_read | fs::perms::group_read);
  for (const std::string name : {"ro.rst", "ro.tif"}) {
    ASSERT_EQ(run(name).exitStatus, 0);
    for (const std::string& file : {name, name == "ro.rst" ? std::string("ro.rdc") : name}) {
      EXPECT_EQ(fs::status(Dir() / file).permissions(), fs::perms::owner_read | fs::perms::group_read) << file;
    }
  }

  // A full disk, for the native writers and the GeoTIFF library alike.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a small file system to fill needs root";
  }
  const fs::path small = Dir() / "small";
  fs::create_directory(small);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + small.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small file system";
  }
  Generate(300, 300, "big.rst", "bigparcels.rst");
  for (const std::string name : {"small/full.rst", "small/full.tif", "small/full.grd"}) {
    r = Cli({"upslope", "--dem", "big.rst", "--parcels", "bigparcels.rst", "--quiet", "--out", name});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "Disk full: " + name + "\n");
  }
  EXPECT_TRUE(fs::is_empty(small));
  EXPECT_EQ(std::system(("umount '" + small.string() + "'").c_str()), 0);
}

}  // namespace
}  // namespace hilvan::testing
