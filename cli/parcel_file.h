#pragma once
// Writing a parcel map as an Idrisi32 pair of 2-byte integers, the form the parcel reader takes.
#include <string>

#include "raster/project_state.h"

namespace hilvan {

// Writes the data cells of `parcels` (Rows x Cols of `s`) to `fileName` (".rst" appended when the name
// has no extension) and the 24-line header "<name>.rdc" with "data type   : integer", the edges and
// resolution of `s`. Both files are written under temporary names and renamed into place only when
// complete. Throws Error naming the file on failure.
void WriteParcelsIdrisi32(const std::string& fileName, const ProjectState& s, const Graster& parcels);

}  // namespace hilvan
