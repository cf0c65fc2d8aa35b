// Every reference run through the real command line: the written raster to the bit, its header to the
// character, and the status texts line by line.
#include <fstream>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace hilvan::testing {
namespace {

// One row of the table of reference runs. `name` is the base name of the run's files under
// "expected", `options` starts with the command itself, such as "ls", and `parcels` is the base
// name of a map under "inputs".
struct GoldenRun {
  std::string name;
  std::vector<std::string> options;
  std::string parcels;
};

// A missing table gives an empty list and no error, so callers have to check for that, or a loop
// over the runs would pass without testing anything.
std::vector<GoldenRun> ReadRuns() {
  std::vector<GoldenRun> runs;
  std::ifstream in(GoldenDir() / "runs.tsv");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    // getline removes only the line feed; in a table with CRLF ends the carriage return would stay
    // on the last field and spoil the parcel map's file name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    // An empty field between two tabs is kept as an empty string, so the columns after it keep
    // their positions.
    for (std::string f; std::getline(cells, f, '\t');) fields.push_back(f);
    // Rows with fewer than three fields are passed over, and fields beyond the third are not used.
    // The check also keeps fields[2] below within bounds.
    if (fields.size() < 3) continue;
    GoldenRun run{fields[0], {}, fields[2]};
    // Options are split at white space and quotes have no effect, so an option value in the table
    // cannot contain a space.
    std::istringstream words(fields[1]);
    for (std::string w; words >> w;) run.options.push_back(w);
    runs.push_back(std::move(run));
  }
  return runs;
}

// Settings that disagree with every run, so each result shows that the command-line options won.
constexpr const char* kContrarySettings =
    "[RA]\nTFCA=77\nSD=1\nFD=0\nMF=1\nPIT=1\n[LS]\nWS78=0\nMC89=0\nGO91=1\nNE97=1\nNESEWS78=1\nNESEMC89=0\n"
    "BETA1=1\nBETA2=0\nBETA3=1\n";

class CliGoldenRuns : public CliTest {
 protected:
  void SetUp() override {
    // This comes before the base class's set-up, so a missing set of references stops each test
    // with one clear reason instead of many failed comparisons.
    ASSERT_TRUE(fs::exists(GoldenDir() / "runs.tsv")) << "no reference results at " << GoldenDir();
    CliTest::SetUp();
  }

  // The run's options come first because they begin with the command. The inputs are named by
  // their place in the reference folder, while a relative --out in `extra` lands in the test's own
  // folder.
  CliResult RunLike(const GoldenRun& run, const std::vector<std::string>& extra) const {
    std::vector<std::string> args = run.options;
    args.insert(args.end(), {"--dem", (GoldenDir() / "inputs" / "dem.rst").string(), "--parcels",
                             (GoldenDir() / "inputs" / (run.parcels + ".rst")).string()});
    args.insert(args.end(), extra.begin(), extra.end());
    return Cli(args);
  }

  void ExpectSameBytes(const fs::path& written, const fs::path& expected) const {
    ASSERT_TRUE(fs::exists(written)) << written;
    const std::string a = ReadFile(written), b = ReadFile(expected);
    // Equal length has to be settled first: the search below has no bounds check and relies on two
    // strings of the same length that differ somewhere. Comparing sizes also keeps whole rasters
    // out of the failure text.
    ASSERT_EQ(a.size(), b.size()) << written;
    if (a == b) return;
    std::size_t i = 0;
    while (a[i] == b[i]) ++i;
    // The position counts from 0. In a raster of 4-byte cells, byte 10 would lie in the third
    // cell.
    ADD_FAILURE() << written.filename() << " differs from " << expected << " first at byte " << i;
  }
};

TEST_F(CliGoldenRuns, EveryRunMatchesItsReference) {
  const auto runs = ReadRuns();
  // An empty list would make the loop below succeed without a single run.
  ASSERT_FALSE(runs.empty());
  WriteFile(SettingsFile(), kContrarySettings);
  const fs::path expected = GoldenDir() / "expected";
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const auto r = RunLike(run, {"--out", run.name + ".rst"});
    // An ASSERT inside the loop ends the test, so the runs after a failed one are not tried; the
    // trace names the run that stopped it.
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    ExpectSameBytes(Dir() / (run.name + ".rst"), expected / (run.name + ".rst"));
    EXPECT_EQ(ReadFile(Dir() / (run.name + ".rdc")), ReadFile(expected / (run.name + ".rdc")));
    // The runs go without --quiet, since the status lines on stderr are part of what the
    // references fix. Nothing may go to stdout.
    EXPECT_EQ(Lines(r.err), Lines(ReadFile(expected / (run.name + ".status"))));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliGoldenRuns, OtherFormatsMatchByteForByte) {
  // The options are written out here and the name only labels the run; both must agree with the
  // reference files used below.
  const GoldenRun run{"ls-ws-fd-p50", {"ls", "--routing", "flux", "--connectivity", "50", "--equation",
                                       "wischmeier-smith", "--no-pit"}, "parcels"};
  const fs::path expected = GoldenDir() / "expected";

  // Format from the option, whatever the extension says; and from the extension alone.
  auto r = RunLike(run, {"--out", "a.img", "--format", "idrisi16"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ExpectSameBytes(Dir() / "a.img", expected / "ls-ws-fd-p50-idrisi16.img");
  // This format's header has the extension DOC in capitals, which matters on file systems that
  // tell case apart.
  ExpectSameBytes(Dir() / "a.DOC", expected / "ls-ws-fd-p50-idrisi16.DOC");

  r = RunLike(run, {"--out", "b.grd"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ExpectSameBytes(Dir() / "b.grd", expected / "ls-ws-fd-p50-surfer.grd");

  // A bare name gets the extension GRD in capitals, where "b.grd" above kept the one the user
  // typed. The content must be the same in both cases.
  r = RunLike(run, {"--out", "c", "--format", "surfer"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ExpectSameBytes(Dir() / "c.GRD", expected / "ls-ws-fd-p50-surfer.grd");
}

TEST_F(CliGoldenRuns, PitWithoutOutletFailsAndWritesNothing) {
  const auto r = Cli({"upslope", "--routing", "flux", "--pit", "--dem", (GoldenDir() / "inputs" / "closed.rst").string(),
                      "--parcels", (GoldenDir() / "inputs" / "parcels.rst").string(), "--out", "closed.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  // The reference holds the status lines up to the failure. The three lines of the error follow
  // it, so the test fixes their order as well as their text.
  auto expected = Lines(ReadFile(GoldenDir() / "expected" / "closed-pit.status"));
  expected.insert(expected.end(), {"No outlet was found", "please check quality of DEM or", "uncheck pit correction option"});
  EXPECT_EQ(Lines(r.err), expected);
  // A raster and its header are two files, and a failed run may leave neither behind.
  EXPECT_FALSE(fs::exists(Dir() / "closed.rst"));
  EXPECT_FALSE(fs::exists(Dir() / "closed.rdc"));
}

// A negative connectivity would make areas negative across parcel borders: it is refused before
// anything is read or written.
TEST_F(CliGoldenRuns, NegativeConnectivityWritesNothing) {
  const auto r = Cli({"ls", "--connectivity", "-50", "--dem", (GoldenDir() / "inputs" / "dem.rst").string(),
                      "--parcels", (GoldenDir() / "inputs" / "parcels.rst").string(), "--out", "n.rst"});
  EXPECT_EQ(r.exitStatus, 2);
  // Only the first line of stderr is fixed; whatever follows it is not compared.
  EXPECT_EQ(Lines(r.err).front(), "hilvan-cli: --connectivity must be a whole number from 0 to 100 (not '-50')");
  EXPECT_FALSE(fs::exists(Dir() / "n.rst"));
}

// Without a settings file a run uses the defaults: flux decomposition, connectivity 0, no pit correction,
// and, with no equation chosen, Wischmeier & Smith.
TEST_F(CliGoldenRuns, DefaultsApplyWithoutSettingsFile) {
  const std::string dem = (GoldenDir() / "inputs" / "dem.rst").string();
  const std::string parcels = (GoldenDir() / "inputs" / "parcels.rst").string();
  // No option for routing, connectivity or pits is given, and the reference for flux at
  // connectivity 0 must still come out.
  auto r = Cli({"upslope", "--dem", dem, "--parcels", parcels, "--out", "u.rst", "--quiet"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ExpectSameBytes(Dir() / "u.rst", GoldenDir() / "expected" / "upslope-fd-p0.rst");

  // Connectivity is the one setting given, so that the run meets an existing reference. Equation
  // and routing still come from the defaults.
  r = Cli({"ls", "--dem", dem, "--parcels", parcels, "--out", "l.rst", "--connectivity", "50", "--quiet"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ExpectSameBytes(Dir() / "l.rst", GoldenDir() / "expected" / "ls-ws-fd-p50.rst");
  EXPECT_FALSE(fs::exists(SettingsFile())) << "a run must not write the settings file";
}

// The options a run does not give come from the settings file, read as the desktop program reads it.
TEST_F(CliGoldenRuns, SettingsFileChoosesWhatTheCommandLineLeaves) {
  // The text tries the reader's tolerance: section and key names in other letter cases, blanks
  // round "=", CRLF ends, hexadecimal written as 0x1 and as $1, and 2 for a switch that is on. To
  // reach the reference below, tfca must read as 50 and MF, MC89 and BETA3 must count as set.
  WriteFile(SettingsFile(), "[ra]\r\n  tfca = 50 \r\nSD=0\r\nFD=0\r\nMF=0x1\r\npit=yes\r\n[Ls]\r\nMC89=2\r\nBETA3=$1\r\n");
  const std::string dem = (GoldenDir() / "inputs" / "dem.rst").string();
  const std::string parcels = (GoldenDir() / "inputs" / "parcels.rst").string();
  const auto r = Cli({"ls", "--dem", dem, "--parcels", parcels, "--out", "s.rst", "--quiet"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ExpectSameBytes(Dir() / "s.rst", GoldenDir() / "expected" / "ls-mc-high-mf-p50.rst");
}

}  // namespace
}  // namespace hilvan::testing
