// The settings file: reading with defaults and the integer rules, writing in place.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cli_runner.h"
#include "raster/error.h"
#include "terrain/model_options.h"

namespace hilvan::testing {
namespace {

using IniSettings = CliTest;

ModelOptions Load(const fs::path& file) { return LoadOptions(file); }

// The null entry stands for no file at all and has to come first, because the later entries leave
// a file behind. The last text puts FD=0 and an unreadable TFCA under [Other]: if section names
// were ignored, the load would turn FD off or throw.
TEST_F(IniSettings, MissingFileOrKeysGiveTheDefaults) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "[RA]\n[LS]\n", "[Other]\nFD=0\nTFCA=x\n"}) {
    SCOPED_TRACE(text ? text : "(no file)");
    if (text) WriteFile(SettingsFile(), text);
    const ModelOptions o = Load(SettingsFile());
    EXPECT_EQ(o.TFCA, 0);
    EXPECT_TRUE(o.FD);
    EXPECT_FALSE(o.SD || o.MF || o.PIT || o.WS78 || o.MC89 || o.GO91 || o.NE97 || o.NESEWS78 || o.NESEMC89 ||
                 o.BETA1 || o.BETA2 || o.BETA3);
  }
}

// A boolean is read as an integer, with nonzero meaning true. Text that is no integer gives the
// key's own default instead of an error. Each value goes to both SD and FD, whose defaults differ,
// so "yes" shows up as false and true, while a real 0 or 1 gives the same result twice.
TEST_F(IniSettings, BooleanValues) {
  struct Case {
    const char* value;
    bool sd;  // SD defaults to false
    bool fd;  // FD defaults to true
  };
  // "$10" is hexadecimal 16, hence true. "0x100000000" and "4294967296" are both 2^32, one more
  // than 32 bits can hold, so they count as no number and the defaults apply.
  for (const Case& c : {Case{"1", true, true}, Case{"0", false, false}, Case{"2", true, true},
                        Case{"-1", true, true}, Case{"0x1", true, true}, Case{"0X0", false, false},
                        Case{"$10", true, true}, Case{"+0", false, false}, Case{"yes", false, true},
                        Case{"true", false, true}, Case{"", false, true}, Case{"1.0", false, true},
                        Case{"0x", false, true}, Case{"0x100000000", false, true}, Case{"4294967296", false, true}}) {
    SCOPED_TRACE(c.value);
    WriteFile(SettingsFile(), std::string("[RA]\nSD=") + c.value + "\nFD=" + c.value + "\n");
    const ModelOptions o = Load(SettingsFile());
    EXPECT_EQ(o.SD, c.sd);
    EXPECT_EQ(o.FD, c.fd);
  }
}

TEST_F(IniSettings, ConnectivityIntegers) {
  struct Case {
    const char* value;
    std::int32_t tfca;
  };
  // Spaces around the value are dropped. Hexadecimal may fill all 32 bits and is taken as a bit
  // pattern, so 0xFFFFFFFF becomes -1, while decimal has to lie in the signed range. Values such
  // as 250 and -5 load here although they are no valid percentage: the range is checked later, by
  // the command line program.
  for (const Case& c : {Case{"50", 50}, Case{" 250 ", 250}, Case{"-5", -5}, Case{"$FF", 255}, Case{"0xFFFFFFFF", -1},
                        Case{"0X7fffffff", 2147483647}, Case{"2147483647", 2147483647},
                        Case{"-2147483648", -2147483647 - 1}}) {
    SCOPED_TRACE(c.value);
    WriteFile(SettingsFile(), std::string("[RA]\nTFCA=") + c.value + "\n");
    EXPECT_EQ(Load(SettingsFile()).TFCA, c.tfca);
  }
  // Unlike a boolean, TFCA has no fallback once the key is present: even an empty value throws.
  // 2147483648 is one above the signed maximum, 0x1FFFFFFFF needs 33 bits, and quotes are kept as
  // part of the value.
  for (const char* bad : {"", "abc", "12a", "2147483648", "0x1FFFFFFFF", "5.0", "\"5\""}) {
    SCOPED_TRACE(bad);
    WriteFile(SettingsFile(), std::string("[RA]\nTFCA=") + bad + "\n");
    try {
      Load(SettingsFile());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + bad + "' is not a valid integer value");
    }
  }
}

TEST_F(IniSettings, NamesIgnoreCaseAndFirstOccurrenceWins) {
  // TFCA=9 stands before any header and TFCA=8 under [ ls ], so neither counts for [RA]. Of the
  // two spellings under [Ra] the first, 30, wins over 40. The second [RA] header continues the
  // same section, which is how SD is still found.
  WriteFile(SettingsFile(),
            "; a comment\r\nTFCA=9\r\n[ ls ]\r\n ws78 = 1 \r\nTFCA=8\r\n[Ra]\r\nTfCa=30\r\ntfca=40\r\n"
            "[RA]\r\nSD=1\r\n[RA\r\nMF=1\r\n");
  const ModelOptions o = Load(SettingsFile());
  EXPECT_EQ(o.TFCA, 30);
  EXPECT_TRUE(o.WS78);
  EXPECT_TRUE(o.SD);
  // "[RA" is no header: MF stays in the section above it, which is [RA] itself.
  EXPECT_TRUE(o.MF);
}

TEST_F(IniSettings, FirstSaveWritesAllKeysInOrder) {
  // The values of a fresh OptionsToSave differ from what a missing file loads as: WS78, NESEMC89
  // and BETA2 are on here but off there. The first save therefore changes what later loads return.
  SaveOptions(SettingsFile(), OptionsToSave{});
  EXPECT_EQ(ReadFile(SettingsFile()),
            "[RA]\nTFCA=0\nSD=0\nFD=1\nMF=0\nPIT=0\n\n[LS]\nWS78=1\nMC89=0\nGO91=0\nNE97=0\nNESEWS78=0\nNESEMC89=1\n"
            "BETA1=0\nBETA2=1\nBETA3=0\n");
  const ModelOptions o = Load(SettingsFile());
  EXPECT_TRUE(o.FD && o.WS78 && o.NESEMC89 && o.BETA2);
  EXPECT_FALSE(o.SD || o.MF || o.PIT);
}

TEST_F(IniSettings, SaveReplacesInPlaceAndKeepsOtherLines) {
  // CRLF line ends, a spaced lower-case key, a foreign key, a foreign section and an unreadable
  // TFCA, all in one file. The save must cope with the old TFCA without parsing it, or a broken
  // file could not be repaired by saving.
  WriteFile(SettingsFile(),
            "# mine\r\n[LS]\r\nmc89 = 1\r\nColour=blue\r\n\r\n[Window]\r\nTop=5\r\n[ra]\r\nFD=1\r\nTFCA=abc\r\n");
  OptionsToSave v;
  v.TFCA = "250";
  v.FD = false;
  v.MF = true;
  v.WS78 = false;
  v.GO91 = true;
  v.PIT = true;
  SaveOptions(SettingsFile(), v);
  // A key that exists is rewritten on its own line in its standard spelling, so "mc89 = 1" becomes
  // MC89=0, while the header [ra] keeps its case. Keys not yet there follow the section's last
  // non-blank line in the usual order, ahead of the blank line that parts it from [Window]. Line
  // ends become LF.
  EXPECT_EQ(ReadFile(SettingsFile()),
            "# mine\n[LS]\nMC89=0\nColour=blue\nWS78=0\nGO91=1\nNE97=0\nNESEWS78=0\nNESEMC89=1\nBETA1=0\nBETA2=1\n"
            "BETA3=0\n\n[Window]\nTop=5\n[ra]\nFD=0\nTFCA=250\nSD=0\nMF=1\nPIT=1\n");
  const ModelOptions o = Load(SettingsFile());
  EXPECT_EQ(o.TFCA, 250);
  EXPECT_TRUE(o.MF && o.GO91 && o.PIT);
  EXPECT_FALSE(o.FD || o.MC89);
}

TEST_F(IniSettings, SaveThroughALinkReplacesItsTarget) {
  fs::create_directories(Dir() / "dotfiles");
  WriteFile(Dir() / "dotfiles" / "HILVAN.ini", "[Mine]\nKeep=1\n");
  fs::create_symlink(Dir() / "dotfiles" / "HILVAN.ini", SettingsFile());
  // Renaming a new file over the link's own path would turn the link into a plain file and leave
  // the target stale, so the save has to resolve the link first.
  SaveOptions(SettingsFile(), OptionsToSave{});
  EXPECT_TRUE(fs::is_symlink(SettingsFile()));
  // rfind with position 0 tests for a prefix. Sections that are absent go after the existing text,
  // set off by a blank line.
  EXPECT_EQ(ReadFile(Dir() / "dotfiles" / "HILVAN.ini").rfind("[Mine]\nKeep=1\n\n[RA]\nTFCA=0\n", 0), 0u);
}

TEST_F(IniSettings, ConnectivityIsSavedAsTypedAndThenBlocksLoading) {
  OptionsToSave v;
  // TFCA is held as text in OptionsToSave, so a save does no conversion; the error comes from the
  // next load.
  v.TFCA = "12x";
  SaveOptions(SettingsFile(), v);
  EXPECT_NE(ReadFile(SettingsFile()).find("TFCA=12x\n"), std::string::npos);
  EXPECT_THROW(Load(SettingsFile()), Error);
}

TEST_F(IniSettings, UnwritableFolderFailsAndLeavesNothingBehind) {
  // A folder that cannot exist (its parent is a file) fails for every user, root included.
  WriteFile(Dir() / "plain", "x");
  const fs::path file = Dir() / "plain" / "HILVAN.ini";
  try {
    SaveOptions(file, OptionsToSave{});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + file.string());
  }

  // A settings "file" that is a folder cannot be replaced either; nothing is left beside it.
  fs::create_directories(SettingsFile());
  EXPECT_THROW(SaveOptions(SettingsFile(), OptionsToSave{}), Error);
  for (const auto& entry : fs::directory_iterator(ConfigDir())) EXPECT_EQ(entry.path(), SettingsFile());
}

TEST_F(IniSettings, DefaultPathFollowsTheConfigurationFolder) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  // The values are copied because setenv and unsetenv may invalidate the pointers from getenv.
  // After this the pointers serve just to tell whether a variable was set.
  const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
  setenv("XDG_CONFIG_HOME", (Dir() / "xdg").c_str(), 1);
  EXPECT_EQ(DefaultSettingsPath(), Dir() / "xdg" / "HILVAN.ini");
  EXPECT_TRUE(fs::is_directory(Dir() / "xdg"));
  // HOME is consulted only when XDG_CONFIG_HOME is unset, so the variable has to go before the
  // second half.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", (Dir() / "home").c_str(), 1);
  EXPECT_EQ(DefaultSettingsPath(), Dir() / "home" / ".config" / "HILVAN.ini");
  // The environment belongs to the whole process, so later tests would otherwise see these
  // folders.
  if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
}

// Flags become one choice per group in one place: the last true flag wins, a group without one
// falls back, and McCool's two ratio factors together cancel.
TEST(SettingsChoice, FlagsResolveToOneChoicePerGroup) {
  struct Case {
    const char* flags;
    RoutingMethod routing;
    LsEquation equation;
    McCoolRatio ratio;
    NearingExponent exponent;
  };
  using R = RoutingMethod;
  using E = LsEquation;
  using M = McCoolRatio;
  using N = NearingExponent;
  // The order of names in the text has no effect, since they end up as booleans. Routing is
  // decided in the order SD, FD, MF, so "SD MF FD" gives Multiple Flow. Between the two exponent
  // flags NESEWS78 wins. BETA1 with BETA2 stays Low, but BETA1 with BETA3 gives Moderate, the same
  // as no ratio flag.
  const Case cases[] = {
      {"", R::FluxDecomposition, E::WischmeierSmith, M::Moderate, N::McCool},
      {"SD", R::SteepestDescent, E::WischmeierSmith, M::Moderate, N::McCool},
      {"SD MF FD", R::MultipleFlow, E::WischmeierSmith, M::Moderate, N::McCool},
      {"WS78 NE97 GO91", R::FluxDecomposition, E::Nearing, M::Moderate, N::McCool},
      {"MC89 BETA1", R::FluxDecomposition, E::McCool, M::Low, N::McCool},
      {"MC89 BETA1 BETA2", R::FluxDecomposition, E::McCool, M::Low, N::McCool},
      {"MC89 BETA3", R::FluxDecomposition, E::McCool, M::High, N::McCool},
      {"MC89 BETA1 BETA3", R::FluxDecomposition, E::McCool, M::Moderate, N::McCool},
      {"NE97 NESEMC89 NESEWS78", R::FluxDecomposition, E::Nearing, M::Moderate, N::WischmeierSmith},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ModelOptions o;
    // The padding makes the search match whole names: " WS78 " is not found inside " NESEWS78 ",
    // nor " MC89 " inside " NESEMC89 ".
    const std::string flags = std::string(" ") + c.flags + " ";
    const auto has = [&](const char* key) { return flags.find(std::string(" ") + key + " ") != std::string::npos; };
    // Every flag of a group is assigned, also when false, so that a default of ModelOptions cannot
    // stand in for a flag the case leaves out.
    o.SD = has("SD"), o.FD = has("FD"), o.MF = has("MF");
    o.WS78 = has("WS78"), o.MC89 = has("MC89"), o.GO91 = has("GO91"), o.NE97 = has("NE97");
    o.NESEWS78 = has("NESEWS78"), o.NESEMC89 = has("NESEMC89");
    o.BETA1 = has("BETA1"), o.BETA2 = has("BETA2"), o.BETA3 = has("BETA3");
    const ModelChoice choice = ChoiceOf(o);
    EXPECT_EQ(choice.routing, c.routing);
    EXPECT_EQ(choice.ls, (LsChoice{c.equation, c.ratio, c.exponent}));
  }
}

// Odd keys are told on standard error, one line each, and the run goes on with the reading rules.
TEST_F(IniSettings, OddKeysAreWarnedAboutAndTheRunGoesOn) {
  // A line is split at its first "=", so SD gets the value "FD=MF=1", which is no number. FD and
  // MF are both validly set, which triggers the warning about several flags. The warnings do not
  // follow the file's order: WS78 is reported before PIT.
  WriteFile(SettingsFile(), "[RA]\nSD=FD=MF=1\nFD=1\nMF=1\nPIT=maybe\n[LS]\nWS78=yes\nNE97=1\n");
  const auto r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst"});
  EXPECT_EQ(r.exitStatus, 1);  // the DEM is missing: the warnings come before that
  const auto lines = Lines(r.err);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"HILVAN.ini: SD=FD=MF=1 is not a number; the default 0 applies",
                                      "HILVAN.ini: WS78=yes is not a number; the default 0 applies",
                                      "HILVAN.ini: PIT=maybe is not a number; the default 0 applies",
                                      "several routing flags are set; Multiple Flow is used",
                                      "Data..."}));
  // A group the command line sets is not odd.
  const auto r2 = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst", "--routing",
                       "steepest", "--quiet"});
  for (const std::string& line : Lines(r2.err)) EXPECT_EQ(line.rfind("several", 0), std::string::npos) << line;
}

// Connectivity is a percentage wherever it enters; the message says the range.
TEST_F(IniSettings, ConnectivityOutsideItsRangeIsRefused) {
  // A bad value on the command line is a usage error with status 2; the same kind of value from
  // the settings file ends with status 1.
  auto r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst", "--connectivity",
                "2147483647"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("--connectivity must be a whole number from 0 to 100 (not '2147483647')"), std::string::npos);
  r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst", "--connectivity", "-1"});
  EXPECT_EQ(r.exitStatus, 2);
  // "$FFFFFFFF" converts to -1 without complaint, so it is the range check that refuses it, not
  // the integer conversion.
  for (const char* tfca : {"101", "-2", "$FFFFFFFF"}) {
    WriteFile(SettingsFile(), std::string("[RA]\nTFCA=") + tfca + "\n");
    r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst"});
    EXPECT_EQ(r.exitStatus, 1) << tfca;
    EXPECT_EQ(Lines(r.err).front().rfind("Parcel connectivity is a percentage from 0 to 100, not ", 0), 0u) << r.err;
  }
  // 100 is still inside the range. "Data..." as the first line shows that the settings passed and
  // the run went on to the rasters.
  WriteFile(SettingsFile(), "[RA]\nTFCA=100\n");
  r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst"});
  EXPECT_EQ(Lines(r.err).front(), "Data...");
}

// A TFCA that is no integer is shown readable: cut when long, bytes that print nothing escaped.
TEST_F(IniSettings, ABadConnectivityIsShownReadably) {
  // The explicit length of 14 keeps the NUL byte in the string. Without it the text would end
  // after TFCA=5, a valid value.
  WriteFile(SettingsFile(), std::string("[RA]\nTFCA=5\0x\n", 14));
  auto r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst"});
  EXPECT_EQ(r.err, "'5\\x00x' is not a valid integer value\n");
  // 750,000 digits stay below the 1 MB limit, so the file is read and the conversion is what
  // fails. The message then shows the first 40 characters.
  WriteFile(SettingsFile(), "[RA]\nTFCA=" + std::string(3'000'000 / 4, '7') + "x\n");
  r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst"});
  EXPECT_EQ(r.err, "'" + std::string(40, '7') + "...' is not a valid integer value\n");
}

// Both the default settings file and --settings are read by one rule: a regular file of at most
// 1 MB; anything else is refused with a message, never read without end.
TEST_F(IniSettings, OnlyASmallRegularFileIsRead) {
  const fs::path big = Dir() / "big.ini";
  // The 12 bytes of valid settings plus 2^20 semicolons exceed the limit. The tail is just a
  // comment line, so the size alone is the reason to refuse.
  WriteFile(big, "[RA]\nTFCA=1\n" + std::string(1 << 20, ';'));
  const fs::path fifo = Dir() / "fifo.ini";
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test; the
  // file type has to be found out without one.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = Dir() / "zero.ini";
  fs::create_symlink("/dev/zero", zero);
  const fs::path folder = Dir() / "folder.ini";
  fs::create_directory(folder);
  struct Case {
    fs::path file;
    std::string message;
  };
  const Case cases[] = {
      {big, "The settings file " + big.string() + " is larger than 1 MB; it cannot be a settings file"},
      {fifo, "The settings file " + fifo.string() + " is not a regular file"},
      {zero, "The settings file " + zero.string() + " is not a regular file"},
      {folder, "The settings file " + folder.string() + " is not a regular file"},
  };
  for (const Case& c : cases) {
    // Through --settings, and as the default file.
    auto r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst", "--settings",
                  c.file.string()});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    // create_symlink fails if the name exists, so the link of the previous case is removed first.
    // On the first pass there may be nothing to remove, which fs::remove accepts.
    fs::remove(SettingsFile());
    fs::create_symlink(c.file, SettingsFile());
    r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst"});
    EXPECT_EQ(r.exitStatus, 1);
    // What follows the path in the message is reused, since the default file must be refused in
    // the same words but under its own path, not that of the link's target.
    const std::string tail = c.message.substr(std::string("The settings file ").size() + c.file.string().size());
    EXPECT_EQ(r.err, "The settings file " + SettingsFile().string() + tail + "\n");
  }
  // Unreadable for lack of permission: an error, not silently the defaults.
  const fs::path locked = Dir() / "locked.ini";
  WriteFile(locked, "[RA]\nSD=1\n");
  fs::permissions(locked, fs::perms::none);
  // Root reads files whatever their permission bits say, so the refusal can be expected only for
  // other users.
  if (geteuid() != 0) {
    const auto r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst",
                        "--settings", locked.string()});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "Cannot read the settings file " + locked.string() + ": Permission denied\n");
  }
}

// A broken settings file stops a run before it reads anything, with the conversion message.
TEST_F(IniSettings, CommandLineReportsABrokenSettingsFile) {
  // An empty TFCA is an error, not a request for the default. The rasters named below do not exist
  // either, so the exact match on standard error proves that the settings are checked first.
  WriteFile(SettingsFile(), "[RA]\nTFCA=\n");
  auto r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "'' is not a valid integer value\n");

  // An overriding --connectivity does not make the file readable, as a later load would fail all the same.
  r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst", "--connectivity", "5"});
  EXPECT_EQ(r.exitStatus, 1);

  // Another settings file can be named; a missing one is an error, not silently the defaults.
  WriteFile(Dir() / "other.ini", "[RA]\nTFCA=1\n");
  r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst", "--settings", "other.ini"});
  EXPECT_EQ(r.exitStatus, 1);
  // The default file still holds the broken TFCA at this point. Reaching "Data..." shows that
  // --settings replaces that file altogether; status 1 comes from the missing DEM.
  EXPECT_EQ(Lines(r.err).front(), "Data...");
  r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst", "--settings", "nope.ini"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Settings file not found: nope.ini\n");
}

}  // namespace
}  // namespace hilvan::testing
