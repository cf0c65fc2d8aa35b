/*
 * Works out which two files make up an Idrisi raster and reads the plain-text header that
 * describes it. IdrisiPairOf derives both names from the chosen path, and FindIdrisiHeader starts
 * from that header name and tries other spellings on disk. IdrisiHeaderLines then holds the
 * opening lines, shifted by one for Idrisi32, and ReadIdrisiGeometry converts size, edges and cell
 * size from them. IdrisiBackgroundValue works apart from these: it scans a header by key instead
 * of by line number.
 */
#include "raster/idrisi_header.h"

#include <algorithm>
#include <system_error>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/formats.h"
#include "raster/number_text.h"
#include "raster/readers.h"

namespace hilvan {

namespace {

// ASCII letters only, so the result does not depend on the locale and the bytes of accented
// letters compare as they stand.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::filesystem::path WithLastThree(const std::filesystem::path& chosen, std::string_view ending) {
  std::string name = chosen.filename().string();
  // The dot is kept because only three characters go: "dem.rst" becomes "dem." and then "dem.rdc".
  // The min() keeps a name shorter than three characters from wrapping the unsigned size.
  name.resize(name.size() - std::min<std::size_t>(3, name.size()));
  name += ending;
  return chosen.parent_path() / name;
}

}  // namespace

IdrisiPair IdrisiPairOf(const std::filesystem::path& chosen) {
  const std::string name = chosen.filename().string();
  const std::size_t dot = name.rfind('.');
  IdrisiPair pair;
  // The comparison is case-sensitive: "x.img" gives Idrisi16, while "x.IMG" starts out as Idrisi32
  // and is put right below if "x.rst" does not exist.
  pair.idrisi32 = dot == std::string::npos || name.compare(dot, std::string::npos, ".img") != 0;
  pair.header = WithLastThree(chosen, pair.idrisi32 ? "rdc" : "doc");
  pair.data = WithLastThree(chosen, pair.idrisi32 ? "rst" : "img");
  // Our writers keep the case of the name they are given ("x.RST" with "x.RDC", "x.IMG" with
  // "x.doc"): when the derived data file is not there, such a data file is the chosen one itself.
  std::error_code ec;
  if (dot != std::string::npos && pair.data != chosen && !std::filesystem::exists(pair.data, ec) &&
      std::filesystem::exists(chosen, ec)) {
    const std::string_view ext = std::string_view(name).substr(dot);
    const bool img = SameIgnoringCase(ext, ".img");
    if (img || SameIgnoringCase(ext, ".rst")) {
      // The layout must change together with the names, since it decides the line offset used to
      // read the header.
      pair.idrisi32 = !img;
      pair.data = chosen;
      pair.header = IdrisiHeaderName(chosen, img);
    }
  }
  return pair;
}

std::filesystem::path FindIdrisiHeader(const std::filesystem::path& chosen) {
  const std::filesystem::path derived = IdrisiPairOf(chosen).header;
  std::error_code ec;
  if (std::filesystem::exists(derived, ec)) return derived;

  std::string name = derived.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    // Second try: only the extension in capitals, "dem.rdc" as "dem.RDC", which avoids listing the
    // folder.
    std::string upper = name;
    std::transform(upper.begin() + static_cast<std::ptrdiff_t>(dot), upper.end(),
                   upper.begin() + static_cast<std::ptrdiff_t>(dot), Upper);
    const std::filesystem::path candidate = derived.parent_path() / upper;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }

  // Any spelling of the name; the smallest in byte order wins so the choice is repeatable.
  const std::filesystem::path folder = derived.parent_path().empty() ? "." : derived.parent_path();
  std::string best;
  // An error while listing ends the loop through `ec` instead of throwing, and whatever matched so
  // far still counts.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (SameIgnoringCase(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  // Without a match the derived name comes back although no such file was found, so callers must
  // still expect opening it to fail.
  return best.empty() ? derived : derived.parent_path() / best;
}

IdrisiHeaderLines::IdrisiHeaderLines(const std::filesystem::path& header, bool idrisi32)
    : offset_(idrisi32 ? 1 : 0) {
  InputFile in(header);
  const std::size_t wanted = 14 + static_cast<std::size_t>(offset_);
  std::string line;
  while (lines_.size() < wanted && in.ReadLine(line)) lines_.push_back(line);
}

std::string_view IdrisiHeaderLines::Value(int line) const {
  const std::size_t index = static_cast<std::size_t>(line - 1 + offset_);
  return index < lines_.size() ? HeaderValueText(lines_[index]) : std::string_view();
}

IdrisiGeometry ReadIdrisiGeometry(const IdrisiHeaderLines& header, bool withResolution) {
  const char separator = RegionalDecimalSeparator();
  IdrisiGeometry g;
  g.cols = ParseHeaderInteger(header.Value(4));
  g.rows = ParseHeaderInteger(header.Value(5));
  g.minX = ParseHeaderReal(header.Value(9), separator);
  g.maxX = ParseHeaderReal(header.Value(10), separator);
  g.minY = ParseHeaderReal(header.Value(11), separator);
  g.maxY = ParseHeaderReal(header.Value(12), separator);
  // Skipped for parcel maps, so an unreadable resolution cannot make one fail.
  if (withResolution) g.resolution = ParseHeaderReal(header.Value(14), separator);
  return g;
}

std::optional<float> IdrisiBackgroundValue(const std::filesystem::path& header) {
  try {
    InputFile in(header);
    std::string line;
    std::string value;
    std::string definition;
    // The flag lines sit at different places in the two headers; a header is a few dozen lines.
    for (int n = 0; n < 64 && in.ReadLine(line); ++n) {
      // Copied into strings of their own because `line` is overwritten by the next read. If a key
      // occurs twice, the later line wins.
      if (line.starts_with("flag value")) value = HeaderValueText(line);
      if (line.starts_with("flag def")) definition = HeaderValueText(line);
    }
    if (definition != "background" && definition != "missing data") return std::nullopt;
    // Converted only once the definition has matched, so a "none" beside another definition is
    // never parsed. The float has the precision of the cells it is compared with.
    return static_cast<float>(ParseHeaderReal(value, RegionalDecimalSeparator()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void CheckRasterSize(std::int32_t rows, std::int32_t cols, const std::filesystem::path& file) {
  if (rows < 1 || cols < 1) {
    throw Rejection("The raster in " + file.string() + " has " + std::to_string(rows) + " rows and " +
                    std::to_string(cols) + " columns; it needs at least one of each");
  }
}

}  // namespace hilvan
