#pragma once
// Runs the real hilvan-cli binary in a fresh temporary folder with its own configuration folder, and
// hands back its exit status and output.
#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

// AddressSanitizer reserves terabytes of address space and adds its own memory: under it the
// programs run without a limit and their peak memory says nothing about ours.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAsan = true;
#else
inline constexpr bool kUnderAsan = false;
#endif
#else
inline constexpr bool kUnderAsan = false;
#endif

namespace hilvan::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct CliResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// A fresh folder per test: the working folder of the program, with HOME and XDG_CONFIG_HOME inside it.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& ch : name)
      if (ch == '/') ch = '_';
    char pattern[] = "/tmp/hilvan-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = fs::path(pattern) / name;
    fs::create_directories(dir_ / "home");
    fs::create_directories(ConfigDir());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_.parent_path(), ec);
  }

  const fs::path& Dir() const { return dir_; }
  fs::path ConfigDir() const { return dir_ / "config"; }
  fs::path SettingsFile() const { return ConfigDir() / "HILVAN.ini"; }

  // Runs hilvan-cli with `args` in Dir(), the C locale (unless `env` says otherwise), and standard
  // error not a terminal.
  CliResult Cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) const {
    return Spawn(HILVAN_CLI_PATH, args, extraEnv);
  }

  // Runs `program` as Cli runs hilvan-cli.
  CliResult Spawn(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extraEnv = {}) const {
    const fs::path outFile = dir_ / ".stdout", errFile = dir_ / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = (dir_ / "home").string();
    env["XDG_CONFIG_HOME"] = ConfigDir().string();
    env["LC_ALL"] = "C";
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The child starts in Dir(): change there around the spawn.
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    fs::current_path(before);
    posix_spawn_file_actions_destroy(&actions);
    CliResult result;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(outFile);
    result.err = ReadFile(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return result;
  }

  // The environment of a locale whose decimal separator is a comma: an installed one, else a minimal
  // one made with localedef in Dir(). Empty when neither is to be had.
  std::map<std::string, std::string> DecimalCommaLocale() const {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
      if (locale_t l = newlocale(LC_ALL_MASK, name, nullptr)) {
        freelocale(l);
        return {{"LC_ALL", name}};
      }
    }
    WriteFile(dir_ / "comma.src",
              "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\nLC_NUMERIC\ndecimal_point \",\"\nthousands_sep \"\"\n"
              "grouping -1\nEND LC_NUMERIC\n");
    const std::string cmd = "localedef -c -i '" + (dir_ / "comma.src").string() +
                            "' -f /usr/share/i18n/charmaps/ANSI_X3.4-1968.gz '" + (dir_ / "xx_COMMA").string() +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == -1 || !fs::exists(dir_ / "xx_COMMA")) return {};
    return {{"LOCPATH", dir_.string()}, {"LC_ALL", ""}, {"LC_NUMERIC", "xx_COMMA"}};
  }

  // Writes a small terrain pair with `hilvan-cli generate`.
  void Generate(int rows, int cols, const std::string& dem, const std::string& parcels, int seed = 1) const {
    const auto r = Cli({"generate", "--rows", std::to_string(rows), "--cols", std::to_string(cols), "--dem", dem,
                        "--parcels", parcels, "--seed", std::to_string(seed)});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }

 private:
  fs::path dir_;
};

inline fs::path GoldenDir() { return fs::path(HILVAN_GOLDEN_DIR); }

}  // namespace hilvan::testing
