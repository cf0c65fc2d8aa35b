/*
 * Converts a raster file to another format by way of a table that gives each conversion its
 * reader, its output naming and its writer. Reading fills the grid and the project state, and
 * writing takes the size and georeference from that state, so reading must come first.
 */
#include "raster/conversion.h"

#include <array>
#include <system_error>

#include "raster/error.h"
#include "raster/readers.h"
#include "raster/writers.h"

namespace hilvan {

namespace {

struct ConversionInfo {
  ConversionType type;
  RasterFormat reads;   // Idrisi16 stands for either Idrisi pair: the reader tells them apart by name
  RasterFormat writes;  // the naming of the files written
  RasterWriter write;
};

// The binary and text Idrisi32 outputs share their file naming but not their writer, hence
// separate columns for the two.
constexpr std::array<ConversionInfo, 5> kConversions{{
    {ConversionType::Idrisi16ToIdrisi32, RasterFormat::Idrisi16, RasterFormat::Idrisi32, WriteIdrisi32},
    {ConversionType::Idrisi32ToIdrisi16, RasterFormat::Idrisi16, RasterFormat::Idrisi16, WriteIdrisi16},
    {ConversionType::IdrisiToSurfer, RasterFormat::Idrisi16, RasterFormat::Surfer, WriteSurferGrid},
    {ConversionType::SurferToIdrisi32, RasterFormat::Surfer, RasterFormat::Idrisi32, WriteIdrisi32},
    {ConversionType::IdrisiBinaryToAscii, RasterFormat::Idrisi16, RasterFormat::Idrisi32, WriteIdrisi32Ascii},
}};

const ConversionInfo& InfoOf(ConversionType type) {
  // Searched by type, so the order of the rows does not matter.
  for (const ConversionInfo& c : kConversions)
    if (c.type == type) return c;
  throw Error("Unknown conversion type " + std::to_string(static_cast<int>(type)));
}

}  // namespace

RasterFormat ConversionOutputFormat(ConversionType type) { return InfoOf(type).writes; }

void ReadForConversion(ConversionType type, const std::filesystem::path& input, ProjectState& state, Rraster& grid) {
  const ConversionInfo& c = InfoOf(type);
  if (c.reads == RasterFormat::Surfer) {
    LoadSurferGridFile(input, state, grid);
    return;
  }
  // A file of another format would be reported as a missing Idrisi header, which helps nobody.
  std::error_code ec;
  // With `ec` a missing path gives false instead of throwing, and the reader below reports it.
  if (std::filesystem::is_regular_file(input, ec) &&
      hilvan::InfoOf(ReadingFormatOf(input)).header == HeaderRule::None) {
    throw Rejection("This conversion reads Idrisi rasters (.img or .rst data with its .doc or .rdc header); " +
                    input.string() + " is not one");
  }
  // The argument is a RasterFormat, so this is the InfoOf of the formats, not the one above.
  InfoOf(c.reads).readDem(input, state, grid);
}

void WriteConverted(ConversionType type, const std::string& output, const ProjectState& state, const Rraster& grid) {
  InfoOf(type).write(state.Cols, state.Rows, output, grid, Georeference::Of(state));
}

void Convert(ConversionType type, const std::filesystem::path& input, const std::string& output, ProjectState& state,
             Rraster& grid) {
  ReadForConversion(type, input, state, grid);
  WriteConverted(type, output, state, grid);
}

}  // namespace hilvan
