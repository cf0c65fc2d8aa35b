#include "raster/conversion.h"

#include "raster/error.h"
#include "raster/readers.h"
#include "raster/writers.h"

namespace hilvan {

void ReadForConversion(ConversionType type, const std::filesystem::path& input, ProjectState& state, Rraster& grid) {
  if (type == ConversionType::SurferToIdrisi32)
    LoadSurferGridFile(input, state, grid);
  else
    LoadDemFile(input, state, grid);
}

void WriteConverted(ConversionType type, const std::string& output, const ProjectState& state, const Rraster& grid) {
  const Georeference geo = Georeference::Of(state);
  switch (type) {
    case ConversionType::Idrisi16ToIdrisi32:
    case ConversionType::SurferToIdrisi32:
      return WriteIdrisi32(state.Cols, state.Rows, output, grid, geo);
    case ConversionType::Idrisi32ToIdrisi16:
      return WriteIdrisi16(state.Cols, state.Rows, output, grid, geo);
    case ConversionType::IdrisiToSurfer:
      return WriteSurferGrid(state.Cols, state.Rows, output, grid, geo);
    case ConversionType::IdrisiBinaryToAscii:
      return WriteIdrisi32Ascii(state.Cols, state.Rows, output, grid, geo);
  }
  throw Error("Unknown conversion type " + std::to_string(static_cast<int>(type)));
}

void Convert(ConversionType type, const std::filesystem::path& input, const std::string& output, ProjectState& state,
             Rraster& grid) {
  ReadForConversion(type, input, state, grid);
  WriteConverted(type, output, state, grid);
}

}  // namespace hilvan
