#include "terrain/model_options.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "raster/error.h"

namespace hilvan {

namespace {

constexpr std::string_view kRA = "RA";
constexpr std::string_view kLS = "LS";

std::string_view Trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The section name of a header line ("[RA]"), or nothing for any other line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

// The key of a "key=value" line, or nothing.
std::optional<std::string_view> KeyOf(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(0, eq));
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A settings file is a few hundred bytes; far more is not one.
constexpr std::size_t kLargestSettingsFile = 1 << 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Index of the line that holds `key` in `section`: the first such line in the file.
std::optional<std::size_t> FindKey(const std::vector<std::string>& lines, std::string_view section,
                                   std::string_view key) {
  bool inSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const auto s = SectionOf(lines[i])) {
      inSection = EqualNoCase(*s, section);
      continue;
    }
    if (!inSection) continue;
    if (const auto k = KeyOf(lines[i]); k && EqualNoCase(*k, key)) return i;
  }
  return std::nullopt;
}

std::optional<std::string_view> ValueOf(const std::vector<std::string>& lines, std::string_view section,
                                        std::string_view key) {
  const auto at = FindKey(lines, section, key);
  if (!at) return std::nullopt;
  const std::string_view line = lines[*at];
  return Trim(line.substr(line.find('=') + 1));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> ReadSettingsFile(const std::filesystem::path& file) {
  // Non-blocking, so that opening a FIFO cannot hang; fstat then refuses it.
  const FileDescriptor fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error("Cannot read the settings file " + file.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("The settings file " + file.string() + " is not a regular file");
  }
  const auto tooLarge = [&] {
    return Error("The settings file " + file.string() + " is larger than 1 MB; it cannot be a settings file");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kLargestSettingsFile) throw tooLarge();
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("Cannot read the settings file " + file.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kLargestSettingsFile) throw tooLarge();  // it grew while being read
  }
  return text;
}

std::string VisibleValue(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += static_cast<char>(byte);
    }
  }
  if (text.size() > kShown) out += "...";
  return out;
}

// Decimal with an optional sign in the 32-bit range, or "$"/"0x"/"0X" hexadecimal of at most 32 bits whose
// value wraps to the signed range ("$FFFFFFFF" is -1).
std::optional<std::int32_t> ParseSettingsInteger(std::string_view text) {
  text = Trim(text);
  std::string_view digits;
  if (text.starts_with('$')) {
    digits = text.substr(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    digits = text.substr(2);
  } else {
    bool negative = false;
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > std::int64_t{1} << 31) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::filesystem::path DefaultSettingsPath() {
  std::filesystem::path folder;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    folder = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/";
    }
    folder = std::filesystem::path(home) / ".config";
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows later as "Unable to write to ..."
  return folder / "HILVAN.ini";
}

ModelOptions LoadOptions(const std::filesystem::path& settingsFile, std::vector<std::string>* warnings) {
  std::vector<std::string> lines;
  if (auto text = ReadSettingsFile(settingsFile)) lines = SplitLines(*text);

  const auto flag = [&](std::string_view section, std::string_view key, bool fallback) {
    const auto value = ValueOf(lines, section, key);
    if (!value) return fallback;
    const auto n = ParseSettingsInteger(*value);
    if (!n && warnings) {
      warnings->push_back(settingsFile.filename().string() + ": " + std::string(key) + "=" + VisibleValue(*value) +
                          " is not a number; the default " + (fallback ? "1" : "0") + " applies");
    }
    return n ? *n != 0 : fallback;
  };

  ModelOptions o;
  if (const auto tfca = ValueOf(lines, kRA, "TFCA")) {
    const auto n = ParseSettingsInteger(*tfca);
    if (!n) throw Error("'" + VisibleValue(*tfca) + "' is not a valid integer value");
    o.TFCA = *n;
  }
  o.SD = flag(kRA, "SD", false);
  o.FD = flag(kRA, "FD", true);
  o.MF = flag(kRA, "MF", false);
  o.WS78 = flag(kLS, "WS78", false);
  o.MC89 = flag(kLS, "MC89", false);
  o.GO91 = flag(kLS, "GO91", false);
  o.NE97 = flag(kLS, "NE97", false);
  o.NESEWS78 = flag(kLS, "NESEWS78", false);
  o.NESEMC89 = flag(kLS, "NESEMC89", false);
  o.BETA1 = flag(kLS, "BETA1", false);
  o.BETA2 = flag(kLS, "BETA2", false);
  o.BETA3 = flag(kLS, "BETA3", false);
  o.PIT = flag(kRA, "PIT", false);
  o.FILL = flag(kRA, "FILL", false);
  return o;
}

namespace {

// Sets one key as a profile-file write does: the first line holding the key in its section is replaced;
// a new key goes after the last non-blank line of the section's first block; a missing section is
// appended at the end of the file.
void SetKey(std::vector<std::string>& lines, std::string_view section, std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  if (const auto at = FindKey(lines, section, key)) {
    lines[*at] = std::move(entry);
    return;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto s = SectionOf(lines[i]);
    if (!s || !EqualNoCase(*s, section)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !SectionOf(lines[end])) ++end;
    std::size_t insertAt = end;
    while (insertAt > i + 1 && Trim(lines[insertAt - 1]).empty()) --insertAt;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(entry));
    return;
  }
  if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
  std::string header(1, '[');
  header.append(section);
  header.push_back(']');
  lines.push_back(std::move(header));
  lines.push_back(std::move(entry));
}

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return fsync(fd) == 0;
}

// Gives the anonymous file `fd` a name beside `file` that did not exist yet; empty on failure.
std::string LinkBeside(int fd, const std::filesystem::path& file) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = file.string() + ".new" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) break;
  }
  return {};
}

// Writes `text` to a new file beside `file` and renames it into place, so a failed write never leaves
// a half-written settings file. The new file has no name until it is complete (O_TMPFILE), so even a
// writer killed on the way leaves nothing behind; where the file system cannot do that, a named
// temporary file is used.
bool ReplaceFile(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::string name;
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  const bool anonymous = fd >= 0;
  if (!anonymous) {
    std::string pattern = file.string() + ".XXXXXX";
    fd = mkstemp(pattern.data());
    if (fd < 0) return false;
    name = pattern;
  }
  // Keep the permissions of the file being replaced; a new one stays private to the user (0600).
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
  bool ok = WriteAll(fd, text);
  if (ok && anonymous) {
    name = LinkBeside(fd, file);
    ok = !name.empty();
  }
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(name.c_str(), file.c_str()) != 0) ok = false;
  if (!ok && !name.empty()) std::remove(name.c_str());
  return ok;
}

}  // namespace

void SaveOptions(const std::filesystem::path& settingsFile, const OptionsToSave& v) {
  std::vector<std::string> lines;
  try {
    if (auto text = ReadSettingsFile(settingsFile)) lines = SplitLines(*text);
  } catch (const Error&) {
    // Rewriting a file we cannot read would drop the lines we do not know.
    throw Error("Unable to write to " + settingsFile.string());
  }

  // A value is one line of the file: line breaks in the connectivity text cannot be stored.
  std::string tfca = v.TFCA;
  std::replace(tfca.begin(), tfca.end(), '\r', ' ');
  std::replace(tfca.begin(), tfca.end(), '\n', ' ');
  const auto b = [](bool x) { return x ? "1" : "0"; };
  SetKey(lines, kRA, "TFCA", tfca);
  SetKey(lines, kRA, "SD", b(v.SD));
  SetKey(lines, kRA, "FD", b(v.FD));
  SetKey(lines, kRA, "MF", b(v.MF));
  SetKey(lines, kLS, "WS78", b(v.WS78));
  SetKey(lines, kLS, "MC89", b(v.MC89));
  SetKey(lines, kLS, "GO91", b(v.GO91));
  SetKey(lines, kLS, "NE97", b(v.NE97));
  SetKey(lines, kLS, "NESEWS78", b(v.NESEWS78));
  SetKey(lines, kLS, "NESEMC89", b(v.NESEMC89));
  SetKey(lines, kLS, "BETA1", b(v.BETA1));
  SetKey(lines, kLS, "BETA2", b(v.BETA2));
  SetKey(lines, kLS, "BETA3", b(v.BETA3));
  SetKey(lines, kRA, "PIT", b(v.PIT));
  // Files that never asked for a fill stay as they always were.
  if (v.FILL || ValueOf(lines, kRA, "FILL")) SetKey(lines, kRA, "FILL", b(v.FILL));

  // The file is this program's own on Linux, so it is written with LF line ends (CR LF reads as well).
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  // A settings file that is a link (kept with other dotfiles, say) stays one: its target is replaced.
  std::error_code ec;
  std::filesystem::path target = settingsFile;
  if (std::filesystem::is_symlink(settingsFile, ec)) {
    const auto resolved = std::filesystem::weakly_canonical(settingsFile, ec);
    if (!ec) target = resolved;
  }
  if (!ReplaceFile(target, text)) throw Error("Unable to write to " + settingsFile.string());
}

ModelChoice ChoiceOf(const ModelOptions& f) {
  ModelChoice c;
  if (f.SD) c.routing = RoutingMethod::SteepestDescent;
  if (f.FD) c.routing = RoutingMethod::FluxDecomposition;
  if (f.MF) c.routing = RoutingMethod::MultipleFlow;
  c.connectivity = f.TFCA;
  c.pitCorrection = f.PIT;
  c.fill = f.FILL;
  if (f.WS78) c.ls.equation = LsEquation::WischmeierSmith;
  if (f.MC89) c.ls.equation = LsEquation::McCool;
  if (f.GO91) c.ls.equation = LsEquation::Govers;
  if (f.NE97) c.ls.equation = LsEquation::Nearing;
  if (f.BETA1 != f.BETA3) c.ls.ratio = f.BETA1 ? McCoolRatio::Low : McCoolRatio::High;
  c.ls.nearingExponent = f.NESEWS78 ? NearingExponent::WischmeierSmith : NearingExponent::McCool;
  return c;
}

std::vector<std::string> SeveralFlagWarnings(const ModelOptions& f, bool withLs) {
  const ModelChoice c = ChoiceOf(f);
  std::vector<std::string> lines;
  const auto check = [&](int trueFlags, std::string_view group, std::string_view used) {
    if (trueFlags > 1) lines.push_back("several " + std::string(group) + " flags are set; " + std::string(used) + " is used");
  };
  check(f.SD + f.FD + f.MF, "routing", RoutingName(c.routing));
  if (!withLs) return lines;
  check(f.WS78 + f.MC89 + f.GO91 + f.NE97, "LS equation", EquationName(c.ls.equation));
  constexpr std::string_view kRatio[] = {"the low ratio", "the moderate ratio", "the high ratio"};
  // A sub-option matters only with its equation.
  if (c.ls.equation == LsEquation::McCool) {
    check(f.BETA1 + f.BETA2 + f.BETA3, "McCool ratio", kRatio[static_cast<int>(c.ls.ratio)]);
  }
  if (c.ls.equation != LsEquation::Nearing) return lines;
  check(f.NESEWS78 + f.NESEMC89, "Nearing exponent",
        c.ls.nearingExponent == NearingExponent::WischmeierSmith ? "the Wischmeier & Smith exponent"
                                                                  : "the McCool exponent");
  return lines;
}

void CheckConnectivity(std::int32_t percent) {
  if (percent < 0 || percent > 100) {
    throw Error("Parcel connectivity is a percentage from 0 to 100, not " + std::to_string(percent));
  }
}

std::string_view RoutingName(RoutingMethod method) {
  switch (method) {
    case RoutingMethod::SteepestDescent:
      return "Steepest Descent";
    case RoutingMethod::MultipleFlow:
      return "Multiple Flow";
    case RoutingMethod::FluxDecomposition:
      break;
  }
  return "Flux Decomposition";
}

std::string_view EquationName(LsEquation equation) {
  switch (equation) {
    case LsEquation::McCool:
      return "McCool";
    case LsEquation::Govers:
      return "Govers";
    case LsEquation::Nearing:
      return "Nearing";
    case LsEquation::WischmeierSmith:
      break;
  }
  return "Wischmeier & Smith";
}

}  // namespace hilvan
