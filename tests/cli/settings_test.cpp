// The settings file: reading with defaults and the integer rules, writing in place.
#include <cstdlib>
#include <string>

#include "cli_runner.h"
#include "raster/error.h"
#include "terrain/model_options.h"

namespace hilvan::testing {
namespace {

using IniSettings = CliTest;

ModelOptions Load(const fs::path& file) { return LoadOptions(file); }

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

TEST_F(IniSettings, BooleanValues) {
  struct Case {
    const char* value;
    bool sd;  // SD defaults to false
    bool fd;  // FD defaults to true
  };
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
  for (const Case& c : {Case{"50", 50}, Case{" 250 ", 250}, Case{"-5", -5}, Case{"$FF", 255}, Case{"0xFFFFFFFF", -1},
                        Case{"0X7fffffff", 2147483647}, Case{"2147483647", 2147483647},
                        Case{"-2147483648", -2147483647 - 1}}) {
    SCOPED_TRACE(c.value);
    WriteFile(SettingsFile(), std::string("[RA]\nTFCA=") + c.value + "\n");
    EXPECT_EQ(Load(SettingsFile()).TFCA, c.tfca);
  }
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
  SaveOptions(SettingsFile(), OptionsToSave{});
  EXPECT_EQ(ReadFile(SettingsFile()),
            "[RA]\nTFCA=0\nSD=0\nFD=1\nMF=0\nPIT=0\n\n[LS]\nWS78=1\nMC89=0\nGO91=0\nNE97=0\nNESEWS78=0\nNESEMC89=1\n"
            "BETA1=0\nBETA2=1\nBETA3=0\n");
  const ModelOptions o = Load(SettingsFile());
  EXPECT_TRUE(o.FD && o.WS78 && o.NESEMC89 && o.BETA2);
  EXPECT_FALSE(o.SD || o.MF || o.PIT);
}

TEST_F(IniSettings, SaveReplacesInPlaceAndKeepsOtherLines) {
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
  SaveOptions(SettingsFile(), OptionsToSave{});
  EXPECT_TRUE(fs::is_symlink(SettingsFile()));
  EXPECT_EQ(ReadFile(Dir() / "dotfiles" / "HILVAN.ini").rfind("[Mine]\nKeep=1\n\n[RA]\nTFCA=0\n", 0), 0u);
}

TEST_F(IniSettings, ConnectivityIsSavedAsTypedAndThenBlocksLoading) {
  OptionsToSave v;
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
  const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
  setenv("XDG_CONFIG_HOME", (Dir() / "xdg").c_str(), 1);
  EXPECT_EQ(DefaultSettingsPath(), Dir() / "xdg" / "HILVAN.ini");
  EXPECT_TRUE(fs::is_directory(Dir() / "xdg"));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", (Dir() / "home").c_str(), 1);
  EXPECT_EQ(DefaultSettingsPath(), Dir() / "home" / ".config" / "HILVAN.ini");
  if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
}

TEST(SettingsFallbacks, FallbacksForGroupsWithoutATrueFlag) {
  ModelOptions o;  // all false
  EXPECT_EQ(RoutingOf(o), RoutingMethod::FluxDecomposition);
  o.SD = true;
  EXPECT_EQ(RoutingOf(o), RoutingMethod::SteepestDescent);
  o.MF = true;
  EXPECT_EQ(RoutingOf(o), RoutingMethod::MultipleFlow);
  o.FD = true;  // the last true flag of SD, FD, MF wins
  EXPECT_EQ(RoutingOf(o), RoutingMethod::MultipleFlow);

  EXPECT_TRUE(WithEquationFallback(ModelOptions{}).WS78);
  ModelOptions nearing;
  nearing.NE97 = true;
  EXPECT_FALSE(WithEquationFallback(nearing).WS78);
}

// A broken settings file stops a run before it reads anything, with the conversion message.
TEST_F(IniSettings, CommandLineReportsABrokenSettingsFile) {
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
  EXPECT_EQ(Lines(r.err).front(), "Data...");
  r = Cli({"upslope", "--dem", "missing.rst", "--parcels", "missing.rst", "--out", "o.rst", "--settings", "nope.ini"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Settings file not found: nope.ini\n");
}

}  // namespace
}  // namespace hilvan::testing
