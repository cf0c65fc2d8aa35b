#pragma once
// Small steps every reader takes before it commits a raster.
#include <cstdint>
#include <string>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/grid.h"

namespace hilvan {

// A binary data file must hold exactly the cells its header names; checked before allocating, so
// a forged header cannot make us reserve memory for data that is not there, and a data file
// beside the header of another raster (a pair half replaced) is not read as a raster.
inline void RequireBytes(const InputFile& data, std::int32_t rows, std::int32_t cols, std::size_t cellBytes) {
  const std::uint64_t needed = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * cellBytes;
  if (data.Size() < needed) throw Error("Read beyond end of file");
  if (data.Size() > needed) {
    throw Error("The data file " + data.path().string() + " holds " + std::to_string(data.Size()) +
                " bytes, not the " + std::to_string(needed) + " of the " + std::to_string(rows) + " rows and " +
                std::to_string(cols) + " columns its header names: they do not belong together");
  }
}

// A zeroed grid for the new raster. The caller's grid stays as it is unless memory is short, in
// which case its cells are given up first to make room.
template <typename T>
Grid<T> FreshGrid(std::int32_t rows, std::int32_t cols, Grid<T>& previous) {
  Grid<T> fresh;
  try {
    fresh.Resize(rows, cols);
  } catch (const Error&) {
    if (previous.empty()) throw;
    previous.Release();
    fresh.Resize(rows, cols);
  }
  return fresh;
}

}  // namespace hilvan
