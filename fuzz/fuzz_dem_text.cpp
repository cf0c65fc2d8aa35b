// The text data of a real-valued Idrisi raster: a fixed, valid header whose size comes from the
// first two bytes (1..16 rows and columns), and the rest of the input as the data file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "idrisi_checks.h"

using namespace hilvan;
using namespace hilvan::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const int rows = 1 + (bytes[0] & 15);
  const int cols = 1 + (bytes[1] & 15);
  const std::string header = "file format : IDRISI Raster A.1\r\nfile title  :\r\ndatatype    : real\r\n"
                             "filetype    : ascii\r\ncolumns     : " + std::to_string(cols) +
                             "\r\nrows        : " + std::to_string(rows) +
                             "\r\nref. system : plane\r\nref. units  : m\r\nunit dist.  : 1\r\n"
                             "min. X      : 0\r\nmax. X      : 10\r\nmin. Y      : 0\r\nmax. Y      : 10\r\n"
                             "posnn error : unknown\r\nresolution  : 1\r\n";
  WriteScratchFile("t.rdc", header);
  const std::filesystem::path chosen =
      WriteScratchFile("t.rst", std::string_view(reinterpret_cast<const char*>(bytes) + 2, size - 2));

  ProjectState state;
  Rraster grid;
  Graster parcels;
  Preload(state, grid, parcels);
  try {
    LoadDemFile(chosen, state, grid);
    if (state.Rows != rows || state.Cols != cols || state.Resolution != 1) Fault("text DEM header values");
    CheckDemRead(state, grid);
  } catch (const Rejection&) {
    Fault("a valid header was refused");
  } catch (const Error& e) {
    if (std::string(e.what()).rfind("Invalid numeric input", 0) != 0) Fault("unexpected text data message");
  }
  return 0;
}
