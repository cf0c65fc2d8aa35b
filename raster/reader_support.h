#pragma once
// Small steps every reader takes before it commits a raster.
#include <cstdint>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/grid.h"

namespace hilvan {

// A binary data file must hold every cell; checked before allocating, so a forged header cannot
// make us reserve memory for data that is not there.
inline void RequireBytes(const InputFile& data, std::int32_t rows, std::int32_t cols, std::size_t cellBytes) {
  const std::uint64_t needed = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * cellBytes;
  if (data.Size() < needed) throw Error("Read beyond end of file");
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
