// Integer Idrisi rasters through the parcel reader: 2-byte or byte values, binary or text data, as
// the header says. Byte 0 picks the pair (even: Idrisi16, odd: Idrisi32); the rest is the header,
// the separator and the data file.
#include <cstddef>
#include <cstdint>

#include "idrisi_checks.h"

using namespace hilvan;
using namespace hilvan::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const bool idrisi32 = (bytes[0] & 1) != 0;
  const Parts parts = SplitInput(std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1));
  RemoveScratchFile("p.doc");
  RemoveScratchFile("p.rdc");
  WriteScratchFile(idrisi32 ? "p.rdc" : "p.doc", parts.header);
  const std::filesystem::path chosen = WriteScratchFile(idrisi32 ? "p.rst" : "p.img", parts.data);

  const AskedFor asked = WhatHeaderAsks(chosen);
  if (asked.known && !asked.binary && asked.cells > kMaxTextCells) return 0;

  ProjectState state;
  Rraster dem;
  Graster grid;
  Preload(state, dem, grid);
  try {
    const std::string result = LoadParcelsFile(chosen, state, grid);
    if (result != (idrisi32 ? "p.rst" : "p.img")) Fault("parcel result text");
    if (state.Resolution != 7) Fault("parcel read changed the resolution");
    if (asked.binary && asked.cells > parts.data.size()) Fault("binary parcels read past their data");
    CheckParcelRead(state, grid);
  } catch (const Rejection&) {
    if (!StillPreloaded(state, dem, grid)) Fault("refused parcel map changed the state");
  } catch (const Error& e) {
    if (e.what()[0] == '\0') Fault("empty message");
  }
  return 0;
}
