#pragma once
// What the Idrisi readers share: the names of a pair and the reading of its header by line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hilvan {

struct IdrisiPair {
  std::filesystem::path header;  // derived name, before any case fallback
  std::filesystem::path data;
  bool idrisi32 = false;  // the header has one extra first line
};

// ".img" exactly gives the "doc"/"img" pair, any other name the "rdc"/"rst" pair; the last
// three characters of the name are replaced. When that data file does not exist but the chosen
// one does, with ".img" or ".rst" in another case, the chosen file is the data file of its pair.
IdrisiPair IdrisiPairOf(const std::filesystem::path& chosen);

// The header lines by their Idrisi16 number (1-based); for an Idrisi32 header every number is
// one line further down. Lines missing at the end read as empty.
class IdrisiHeaderLines {
 public:
  IdrisiHeaderLines(const std::filesystem::path& header, bool idrisi32);
  std::string_view Value(int line) const;  // text from the 15th character, trimmed

 private:
  std::vector<std::string> lines_;
  int offset_ = 0;
};

// Cols (line 4), Rows (5), the edges (9..12) and Resolution (14), converted in that order so
// the first bad value is the one reported. Resolution is left 0 unless asked for.
struct IdrisiGeometry {
  std::int32_t cols = 0;
  std::int32_t rows = 0;
  double minX = 0, maxX = 0, minY = 0, maxY = 0, resolution = 0;
};
IdrisiGeometry ReadIdrisiGeometry(const IdrisiHeaderLines& header, bool withResolution);

// The value an Idrisi header's flag lines mark as background or missing data ("flag value" with
// "flag def" "background" or "missing data"); none when the header marks no such value or cannot
// be read.
std::optional<float> IdrisiBackgroundValue(const std::filesystem::path& header);

// Refuses (Rejection) a raster without rows or columns before anything is allocated.
void CheckRasterSize(std::int32_t rows, std::int32_t cols, const std::filesystem::path& file);

}  // namespace hilvan
