#pragma once
// Writers of the three raster formats. Each writes the data cells of a grid of rows x cols with
// the georeference given, and throws Error with a user-facing message when a file cannot be
// created or written.
#include <cstdint>
#include <string>

#include "raster/project_state.h"

namespace hilvan {

// Binary singles + 21-line header "<name>.DOC". A name without extension gets ".img".
void WriteIdrisi16(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                   const Georeference& geo);
// Binary singles + 24-line header "<name>.rdc". A name without extension gets ".rst".
void WriteIdrisi32(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                   const Georeference& geo);
// As WriteIdrisi32 with text data, one 23-character number per line.
void WriteIdrisi32Ascii(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                        const Georeference& geo);
// A parcel map: 2-byte integers + 24-line header "<name>.rdc" with "data type   : integer", the form
// the parcel reader takes. A name without extension gets ".rst".
void WriteIdrisi32Integer(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Graster& grid,
                          const Georeference& geo);
// Surfer ASCII grid. A name without extension gets ".GRD".
void WriteSurferGrid(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                     const Georeference& geo);

// The file formats a run can write, numbered as the entries of the save dialog's filter.
enum class OutputFormat { Idrisi16 = 1, Idrisi32 = 2, Surfer = 3 };
void WriteRaster(OutputFormat format, std::int32_t cols, std::int32_t rows, const std::string& fileName,
                 const Rraster& grid, const Georeference& geo);

}  // namespace hilvan
