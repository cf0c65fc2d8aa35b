// Real-valued Idrisi rasters through the DEM reader: header and data both come from the input.
// Byte 0 picks the pair (even: "x.img" with "x.doc", odd: "x.rst" with "x.rdc"); the rest is the
// header, then the separator, then the data file (binary or text as the header says).
#include <cstddef>
#include <cstdint>

#include "idrisi_checks.h"

using namespace hilvan;
using namespace hilvan::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const bool idrisi32 = (bytes[0] & 1) != 0;
  const Parts parts = SplitInput(std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1));
  RemoveScratchFile("x.doc");
  RemoveScratchFile("x.rdc");
  WriteScratchFile(idrisi32 ? "x.rdc" : "x.doc", parts.header);
  const std::filesystem::path chosen = WriteScratchFile(idrisi32 ? "x.rst" : "x.img", parts.data);

  const AskedFor asked = WhatHeaderAsks(chosen);
  if (asked.known && !asked.binary && asked.cells > kMaxTextCells) return 0;
  // A binary header is not capped: the reader must refuse sizes its data cannot back before it
  // allocates anything, and the fuzzer's malloc limit reports it when it does not.

  ProjectState state;
  Rraster grid;
  Graster parcels;
  Preload(state, grid, parcels);
  try {
    const std::string result = LoadDemFile(chosen, state, grid);
    if (result != chosen.string()) Fault("DEM result text");
    if (asked.binary && asked.cells * 4 > parts.data.size()) Fault("binary DEM read past its data");
    CheckDemRead(state, grid);
  } catch (const Rejection&) {
    if (!StillPreloaded(state, grid, parcels)) Fault("refused DEM changed the state");
  } catch (const Error& e) {
    if (e.what()[0] == '\0') Fault("empty message");
  }
  return 0;
}
