// The palette tables shared by the viewer and the pictures of the command line.
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "raster/palettes.h"

namespace hilvan {
namespace {

// data/viewer_palettes.txt holds the colours the desktop viewer showed before the tables moved
// out of it: one line per palette, its name, then 0xRRGGBB values in hexadecimal.
TEST(Palettes, AreTheColoursTheViewerHasAlwaysShown) {
  std::ifstream in(std::string(HILVAN_RASTER_TEST_DATA) + "/viewer_palettes.txt");
  ASSERT_TRUE(in) << "missing viewer_palettes.txt";
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    ASSERT_LE(number, kPaletteCount);
    SCOPED_TRACE(line.substr(0, 12));
    // The name is everything before the first six-digit hexadecimal word.
    std::istringstream words(line);
    std::string name, word;
    std::vector<std::uint32_t> colours;
    while (words >> word) {
      std::uint32_t rgb = 0;
      const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), rgb, 16);
      if (word.size() == 6 && ec == std::errc() && end == word.data() + word.size()) {
        colours.push_back(rgb);
      } else {
        ASSERT_TRUE(colours.empty()) << word;
        name += (name.empty() ? "" : " ") + word;
      }
    }
    EXPECT_EQ(PaletteNames()[static_cast<std::size_t>(number - 1)], name);
    EXPECT_EQ(PaletteColours(number), colours);
  }
  EXPECT_EQ(number, 7);  // the seven classic palettes; the newer ones follow them
  EXPECT_EQ(PaletteColours(0), PaletteColours(1));  // an unknown number gives the first palette
  EXPECT_EQ(PaletteColours(kPaletteCount + 1), PaletteColours(1));
}

TEST(Palettes, AreFoundByNameOrNumber) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"Idrisi 256", 5}, {"idrisi-256", 5}, {"IDRISI 16", 6}, {"idrisi16", 6}, {"ibm-16", 7},  {"Grey 16", 2},
      {"grey-256", 1},   {"Alt 256", 3},    {"composit", 4},  {"1", 1},        {"7", 7},       {"0", std::nullopt},
      {"11", std::nullopt}, {"-1", std::nullopt}, {"viridis", 8}, {"Cividis", 9}, {"10", 10}, {"", std::nullopt}, {"idrisi", std::nullopt},
      {"5x", std::nullopt}, {"Idrisi 2566", std::nullopt}, {"gray 256", std::nullopt}, {"- -", std::nullopt},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(PaletteNumberOf(text), number) << "'" << text << "'";
  EXPECT_EQ(PaletteNameList(),
            "Grey 256, Grey 16, Alt 256, Composit, Idrisi 256, Idrisi 16, IBM 16, Viridis, Cividis, Terrain");
}

}  // namespace
}  // namespace hilvan
