// The settings file: any content is read, and saving over it must give back exactly the values
// saved, whatever else the file holds. Byte 0 chooses the flags and TFCA to save; the rest is the
// file as it was before.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "raster/error.h"
#include "terrain/model_options.h"

using namespace hilvan;
using namespace hilvan::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = bytes[0];
  const std::filesystem::path file =
      WriteScratchFile("HILVAN.ini", std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1));
  try {
    LoadOptions(file);
  } catch (const Error& e) {
    // The only complaint a load has is a TFCA that is not an integer (the value may hold NUL bytes,
    // which end what() early, so only the start is compared).
    if (e.what()[0] != '\'') Fault("load message");
  }

  OptionsToSave v;
  v.TFCA = std::to_string(static_cast<int>(pick) - 100);
  v.SD = (pick & 3) == 0;
  v.FD = (pick & 3) == 1;
  v.MF = (pick & 3) >= 2;
  v.WS78 = (pick & 12) == 0;
  v.MC89 = (pick & 12) == 4;
  v.GO91 = (pick & 12) == 8;
  v.NE97 = (pick & 12) == 12;
  v.NESEWS78 = (pick & 16) != 0;
  v.NESEMC89 = !v.NESEWS78;
  v.BETA1 = (pick & 96) == 0;
  v.BETA2 = (pick & 96) == 32;
  v.BETA3 = (pick & 96) >= 64;
  v.PIT = (pick & 128) != 0;
  SaveOptions(file, v);

  const ModelOptions o = LoadOptions(file);
  if (o.TFCA != static_cast<int>(pick) - 100 || o.SD != v.SD || o.FD != v.FD || o.MF != v.MF || o.WS78 != v.WS78 ||
      o.MC89 != v.MC89 || o.GO91 != v.GO91 || o.NE97 != v.NE97 || o.NESEWS78 != v.NESEWS78 ||
      o.NESEMC89 != v.NESEMC89 || o.BETA1 != v.BETA1 || o.BETA2 != v.BETA2 || o.BETA3 != v.BETA3 || o.PIT != v.PIT)
    Fault("saved options do not read back");
  return 0;
}
