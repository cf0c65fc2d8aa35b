#pragma once
// The palettes rasters are shown with, numbered 1..kPaletteCount in the order of their names: the
// seven classic ones, then the perceptually uniform viridis and cividis, and a terrain palette. Colours
// are 0xRRGGBB, lowest value first. The desktop viewer and the pictures of the command line
// share these tables, so a raster looks the same in both.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hilvan {

constexpr int kPaletteCount = 10;
constexpr int kViridis = 8;
constexpr int kCividis = 9;
constexpr int kTerrain = 10;

// "Grey 256", "Grey 16", "Alt 256", "Composit", "Idrisi 256", "Idrisi 16", "IBM 16", "Viridis",
// "Cividis", "Terrain".
const std::array<std::string_view, kPaletteCount>& PaletteNames();

// The colours of palette `number` (1..kPaletteCount): 256 or 16 entries. An unknown number gives the first
// palette.
const std::vector<std::uint32_t>& PaletteColours(int number);

// The palette a user means by `text`: its number ("5"), or its name in any case with blanks or
// hyphens between the words ("Idrisi 256", "idrisi-256"). Nothing for anything else.
std::optional<int> PaletteNumberOf(std::string_view text);

// The names for a message: "Grey 256, Grey 16, ..., IBM 16".
std::string PaletteNameList();

}  // namespace hilvan
