#pragma once
// The five conversions between the raster formats: one read, one write, one grid.
#include <filesystem>
#include <string>

#include "raster/formats.h"
#include "raster/project_state.h"

namespace hilvan {

enum class ConversionType {
  Idrisi16ToIdrisi32 = 0,
  Idrisi32ToIdrisi16 = 1,
  IdrisiToSurfer = 2,
  SurferToIdrisi32 = 3,
  IdrisiBinaryToAscii = 4,
};

// The format whose file names the conversion writes (the text Idrisi32 pair is named as Idrisi32).
RasterFormat ConversionOutputFormat(ConversionType type);

// Reads `input` with the reader of the conversion (Surfer reader for SurferToIdrisi32, the DEM
// reader otherwise, refusing a file of another format) into `grid` and `state`, then writes it to
// `output` with the writer of the conversion. Throws Rejection or Error as the reader and writer do.
void ReadForConversion(ConversionType type, const std::filesystem::path& input, ProjectState& state, Rraster& grid);
void WriteConverted(ConversionType type, const std::string& output, const ProjectState& state, const Rraster& grid);
void Convert(ConversionType type, const std::filesystem::path& input, const std::string& output, ProjectState& state,
             Rraster& grid);

}  // namespace hilvan
