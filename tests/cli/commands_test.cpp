// The command line as a user meets it: usage errors, help, conversions, generated data, failures.
#include <string>
#include <vector>

#include "cli_runner.h"

namespace hilvan::testing {
namespace {

using CliCommands = CliTest;

// None of the named input files exist in the fresh folder, so status 2 has to come from checking
// the command line. Trouble with files themselves gives status 1 in the tests further down.
TEST_F(CliCommands, UsageErrorsExitWithStatus2) {
  const std::vector<std::string> io = {"--dem", "d.rst", "--parcels", "p.rst"};
  // Puts the two inputs right after the command name, so `args` must hold at least that name:
  // {"ls", "--out", "o.txt"} becomes ls --dem d.rst --parcels p.rst --out o.txt. Inserting at the
  // front also keeps a trailing "--routing" last and without a value; appended inputs would hand
  // it "--dem" as its value.
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, io.begin(), io.end());
    return args;
  };
  // Apart from the first few, which leave out the command or required options, each entry is
  // otherwise complete, so that the refusal can be tied to one wrong thing. A new entry should
  // keep to that, or it may pass for another reason than the one intended.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"ls", "--dem", "d.rst", "--parcels", "p.rst"},  // no --out
      {"ls", "--out", "o.rst"},                          // no inputs
      with({"ls", "--out", "o.txt"}),                    // no format from the extension
      with({"ls", "--out", "o.rst", "--format", "png"}),
      with({"ls", "--out", "a.tif", "--format", "idrisi16"}),  // a format its extension contradicts
      with({"upslope", "--out", "a.RST", "--format", "geotiff"}),
      with({"ls", "--out", "o.rst", "--routing", "d8"}),
      with({"ls", "--out", "o.rst", "--connectivity", "half"}),
      with({"ls", "--out", "o.rst", "--equation", "usle"}),
      with({"ls", "--out", "o.rst", "--ratio", "medium"}),
      with({"ls", "--out", "o.rst", "--nearing-exponent", "x"}),
      with({"ls", "--out", "o.rst", "--pit=1"}),
      with({"ls", "--out", "o.rst", "--routing"}),
      with({"ls", "--out", "o.rst", "stray"}),
      with({"upslope", "--out", "o.rst", "--equation", "govers"}),  // no LS equation for upslope
      {"convert", "--type", "idrisi-to-png", "--in", "a.rst", "--out", "b.rst"},
      {"convert", "--in", "a.rst", "--out", "b.rst"},
      {"generate", "--rows", "0", "--cols", "5", "--dem", "d", "--parcels", "p"},
      {"generate", "--rows", "5", "--cols", "40000", "--dem", "d", "--parcels", "p"},
      {"generate", "--rows", "5", "--cols", "5", "--dem", "d.img", "--parcels", "p"},
      {"generate", "--rows", "5", "--cols", "5", "--dem", "d", "--parcels", "p", "--resolution", "0.5"},
      {"generate", "--rows", "5", "--cols", "5", "--dem", "d", "--parcels", "p", "--seed", "-1"},
      {"help", "nothing"},
  };
  for (const auto& args : cases) {
    // The joined arguments go into the trace, so a failed check names the case it belongs to. The
    // case without arguments shows as an empty trace.
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const auto r = Cli(args);
    EXPECT_EQ(r.exitStatus, 2);
    // A usage error has to name the program and point to the help, both on standard error. The
    // exact wording is left free.
    EXPECT_NE(r.err.find("hilvan-cli: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos);
  }
  // Checked once after all the runs: SetUp creates the home folder empty, and no refused command
  // may have left anything in it. The configuration folder is its sibling and is not covered here.
  EXPECT_TRUE(fs::is_empty(Dir() / "home"));
}

TEST_F(CliCommands, HelpExplainsEveryCommandAndOption) {
  auto r = Cli({"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  for (const char* command : {"ls", "upslope", "convert", "generate"}) {
    // The spaces around the name are needed: a bare "ls" would also be found inside "parcels",
    // while "  ls " matches only a separate word set in by two spaces.
    EXPECT_NE(r.out.find(std::string("  ") + command + " "), std::string::npos) << command;
  }

  // Besides the options, the lists hold values that the options accept, such as the equation and
  // routing names. Each word is looked up as a substring, so the help may change its order and
  // layout freely, but a new option or value has to be added here to be checked.
  const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
      {"ls", {"--dem", "--parcels", "--out", "--format", "--routing", "--connectivity", "--pit", "--no-pit", "--equation",
              "--ratio", "--nearing-exponent", "--settings", "--quiet", "wischmeier-smith", "mccool", "govers",
              "nearing", "steepest", "flux", "multiple", "idrisi16", "idrisi32", "surfer", "low", "moderate", "high"}},
      {"upslope", {"--dem", "--parcels", "--out", "--format", "--routing", "--connectivity", "--pit", "--no-pit",
                   "--settings", "--quiet"}},
      {"convert", {"--type", "--in", "--out", "idrisi16-to-idrisi32", "idrisi32-to-idrisi16", "idrisi-to-surfer",
                   "surfer-to-idrisi32", "idrisi-binary-to-ascii"}},
      {"generate", {"--rows", "--cols", "--dem", "--parcels", "--seed", "--resolution"}},
  };
  for (const auto& [command, words] : options) {
    SCOPED_TRACE(command);
    r = Cli({command, "--help"});
    EXPECT_EQ(r.exitStatus, 0);
    // `help ls` and `ls --help` must print exactly the same text, so checking the words in one of
    // them covers both.
    EXPECT_EQ(r.out, Cli({"help", command}).out);
    for (const auto& w : words) EXPECT_NE(r.out.find(w), std::string::npos) << w;
  }
  // The other side of the usage test, where upslope refuses --equation: its help must not offer
  // the option either.
  EXPECT_EQ(Cli({"upslope", "--help"}).out.find("--equation"), std::string::npos);
}

TEST_F(CliCommands, GenerateIsDeterministicAndReadable) {
  // a and b share the seed and differ only in their names; b is given without an extension and is
  // still expected as b.rst with b.rdc. c changes the seed alone, which shows that the seed really
  // affects the terrain. As a.rdc and b.rdc must be equal too, a header cannot carry the name of
  // its file.
  Generate(40, 50, "a.rst", "a-parcels.rst", 7);
  Generate(40, 50, "b", "b-parcels", 7);
  Generate(40, 50, "c.rst", "c-parcels.rst", 8);
  EXPECT_EQ(ReadFile(Dir() / "a.rst"), ReadFile(Dir() / "b.rst"));
  EXPECT_EQ(ReadFile(Dir() / "a.rdc"), ReadFile(Dir() / "b.rdc"));
  EXPECT_EQ(ReadFile(Dir() / "a-parcels.rst"), ReadFile(Dir() / "b-parcels.rst"));
  EXPECT_NE(ReadFile(Dir() / "a.rst"), ReadFile(Dir() / "c.rst"));
  // The raster files hold cells and nothing else: 40 x 50 cells of four bytes make 8000 bytes for
  // the DEM, and two-byte integers make 4000 for the parcels.
  EXPECT_EQ(ReadFile(Dir() / "a.rst").size(), 40u * 50u * 4u);
  EXPECT_EQ(ReadFile(Dir() / "a-parcels.rst").size(), 40u * 50u * 2u);
  const auto header = Lines(ReadFile(Dir() / "a-parcels.rdc"));
  // An ASSERT, because the checks below index into the lines and would run past the end of a
  // shorter header. Lines splits at "\n" only, so the "\r" of each line ending stays and is part
  // of the expected text. The resolution of 10 is the default, as Generate passes none.
  ASSERT_EQ(header.size(), 24u);
  EXPECT_EQ(header[2], "data type   : integer\r");
  EXPECT_EQ(header[4], "columns     : 50\r");
  EXPECT_EQ(header[5], "rows        : 40\r");
  EXPECT_EQ(header[14], "resolution  : 10\r");

  // Both commands read the pair, with and without pit correction (every flat of the generated terrain
  // drains), and the results cover the grid.
  for (const char* pit : {"--no-pit", "--pit"}) {
    SCOPED_TRACE(pit);
    for (const char* command : {"ls", "upslope"}) {
      // All four runs write the same out.rst, so the exit status is asserted before the size:
      // after a failed run the file could still be the previous one, with the same 8000 bytes.
      const auto r = Cli({command, "--dem", "a.rst", "--parcels", "a-parcels.rst", "--out", "out.rst", pit, "--quiet"});
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(ReadFile(Dir() / "out.rst").size(), 40u * 50u * 4u);
    }
  }
}

TEST_F(CliCommands, ConversionsRoundTrip) {
  Generate(12, 9, "dem.rst", "parcels.rst");
  const std::string original = ReadFile(Dir() / "dem.rst");
  // A successful conversion prints nothing at all, on either stream. The checks are EXPECTs, so a
  // failed step is reported and the later steps still run on whatever files exist.
  const auto convert = [&](const char* type, const char* in, const char* out) {
    const auto r = Cli({"convert", "--type", type, "--in", in, "--out", out});
    EXPECT_EQ(r.exitStatus, 0) << type << ": " << r.err;
    EXPECT_EQ(r.out + r.err, "");
  };
  // The header of an .img file is a .DOC file, in capitals, which matters where file names are
  // case-sensitive. Converting back must restore the header byte for byte as well as the cells.
  convert("idrisi32-to-idrisi16", "dem.rst", "a.img");
  EXPECT_TRUE(fs::exists(Dir() / "a.DOC"));
  EXPECT_EQ(ReadFile(Dir() / "a.img"), original);  // the same singles, only the header differs
  convert("idrisi16-to-idrisi32", "a.img", "b.rst");
  EXPECT_EQ(ReadFile(Dir() / "b.rst"), original);
  EXPECT_EQ(ReadFile(Dir() / "b.rdc"), ReadFile(Dir() / "dem.rdc"));

  convert("idrisi-to-surfer", "dem.rst", "c");
  // The output name "c" gets its extension from the conversion. The file must exist before its
  // first line is taken: ReadFile gives an empty string for a missing file, and front() on an
  // empty vector is undefined.
  ASSERT_TRUE(fs::exists(Dir() / "c.GRD"));
  EXPECT_EQ(Lines(ReadFile(Dir() / "c.GRD")).front(), "DSAA\r");
  convert("surfer-to-idrisi32", "c.GRD", "d.rst");
  // The cells went through text and came back byte for byte, so the Surfer file must carry enough
  // digits to restore every single exactly.
  EXPECT_EQ(ReadFile(Dir() / "d.rst"), original);

  convert("idrisi-binary-to-ascii", "dem.rst", "e.rst");
  // The ascii form holds one value per line: 12 rows of 9 columns give 108 lines.
  EXPECT_EQ(Lines(ReadFile(Dir() / "e.rst")).size(), 12u * 9u);
  EXPECT_NE(ReadFile(Dir() / "e.rdc").find("filetype    : ascii"), std::string::npos);
  // Leads from ascii back to binary. The same conversion type that read a.img with its .DOC header
  // also takes this input, whose header is an .rdc file.
  convert("idrisi16-to-idrisi32", "e.rst", "f.rst");
  EXPECT_EQ(ReadFile(Dir() / "f.rst"), original);
}

TEST_F(CliCommands, ReadFailuresExitWith1AndTheReadersMessage) {
  Generate(10, 10, "dem.rst", "parcels.rst");
  // A missing file names itself.
  auto r = Cli({"ls", "--dem", "nowhere.rst", "--parcels", "parcels.rst", "--out", "o.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  // The progress line "Data..." goes to standard error as well, since --quiet is not given, and so
  // it comes before the message in the expected lines.
  EXPECT_EQ(Lines(r.err).front(), "Data...");
  // The command was given nowhere.rst, but the message names the header, nowhere.rdc.
  EXPECT_NE(r.err.find("nowhere.rdc"), std::string::npos) << r.err;

  // A refused file: its two-line message, the "\r" printed as a line break, then the file.
  r = Cli({"ls", "--dem", "parcels.rst", "--parcels", "parcels.rst", "--out", "o.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"Data...", "Data type must be real !!", "Please Re-enter data",
                                                    "File: parcels.rst"}));
  // The reverse mix-up: a DEM of reals given as the parcel map, this time through upslope.
  r = Cli({"upslope", "--dem", "dem.rst", "--parcels", "dem.rst", "--out", "o.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"Data...", "File type must be integer !!", "Please Re-enter data",
                                                    "File: dem.rst"}));
  // The input is a binary raster and lacks the "DSAA" line that opens a Surfer text file. Convert
  // prints no progress line, so the message comes first.
  r = Cli({"convert", "--type", "surfer-to-idrisi32", "--in", "dem.rst", "--out", "x.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"This is not an ASCII Surfer file !!", "Please Re-enter data",
                                                    "File: dem.rst"}));
  // A fixed text that does not say which file: the file follows it.
  WriteFile(Dir() / "short.rst", std::string(12, '\0'));
  fs::copy_file(Dir() / "dem.rdc", Dir() / "short.rdc");
  r = Cli({"ls", "--dem", "short.rst", "--parcels", "parcels.rst", "--out", "o.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"Data...", "Read beyond end of file", "File: short.rst"}));
  // No failed run may leave an output file behind, not even the one that stopped partway through
  // reading its DEM.
  EXPECT_FALSE(fs::exists(Dir() / "o.rst"));
  EXPECT_FALSE(fs::exists(Dir() / "x.rst"));
}

TEST_F(CliCommands, MismatchedSizesAreRefusedBeforeAnyWork) {
  Generate(30, 40, "dem.rst", "parcels.rst");
  Generate(31, 40, "dem31.rst", "parcels31.rst");
  // The column counts agree and the rows differ by one, so comparing only one dimension would not
  // be enough.
  auto r = Cli({"ls", "--dem", "dem.rst", "--parcels", "parcels31.rst", "--out", "o.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  // From the headers, before either raster is read.
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"Data...", "The DEM has 30 rows and 40 columns but the parcel map "
                                                               "parcels31.rst has 31 rows and 40 columns; both must "
                                                               "have the same size"}));
  // A single row also checks the wording: "1 row", not "1 rows".
  Generate(1, 40, "dem1.rst", "parcels1.rst");
  r = Cli({"upslope", "--dem", "dem1.rst", "--parcels", "parcels.rst", "--out", "o.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("The DEM has 1 row and 40 columns but the parcel map parcels.rst has 30 rows and 40 columns"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(Dir() / "o.rst"));
}

TEST_F(CliCommands, WriteFailureExitsWith1) {
  Generate(10, 10, "dem.rst", "parcels.rst");
  // Found before any work: the output's folder is where its lock goes.
  const auto r = Cli({"upslope", "--dem", "dem.rst", "--parcels", "parcels.rst", "--out", "no/such/folder/o.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  // The whole of standard error is this one line. There is no "Data..." although --quiet is not
  // given, which shows that the run stopped before it began reading.
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"The folder no/such/folder does not exist: no/such/folder/o.rst"}));
}

// Header reals follow the user's decimal separator, as in the desktop program, and the program reads
// back what it wrote under the same settings.
TEST_F(CliCommands, HeaderRealsUseTheUsersDecimalSeparator) {
  const auto env = DecimalCommaLocale();
  if (env.empty()) GTEST_SKIP() << "no locale with a decimal comma is installed and localedef could not make one";
  // Cli is called directly because Generate takes no environment. The locale reaches only the
  // child process, where it replaces the C locale that Spawn sets; the test program keeps its own.
  auto r = Cli({"generate", "--rows", "20", "--cols", "20", "--resolution", "2.5", "--dem", "d.rst", "--parcels", "p.rst"},
               env);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(ReadFile(Dir() / "d.rdc").find("resolution  : 2,5\r\n"), std::string::npos);
  r = Cli({"ls", "--dem", "d.rst", "--parcels", "p.rst", "--out", "o.rst", "--quiet"}, env);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The output header can only say 2,5 if the run also understood the comma in the header of
  // d.rst, so this line checks reading as well as writing.
  EXPECT_NE(ReadFile(Dir() / "o.rdc").find("resolution  : 2,5\r\n"), std::string::npos);
}

}  // namespace
}  // namespace hilvan::testing
