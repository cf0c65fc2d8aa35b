#pragma once
// Writers of the three raster formats. Each writes the data cells of a grid of rows x cols with
// the georeference given, and throws Error with a user-facing message when a file cannot be
// created or written.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "raster/error.h"
#include "raster/project_state.h"

namespace hilvan {

// The cells a writer puts down as nodata, told by the georeference's flags and never by their
// values: a nodata value of 0 is common, and 0 is also a real result outside the parcels.
class NoDataCells {
 public:
  NoDataCells(const Georeference& geo, std::int32_t rows, std::int32_t cols) : flags_(geo.NoDataCells) {
    if (flags_.empty()) return;
    if (rows < 0 || cols < 0 || flags_.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) {
      throw Error("The nodata cells do not match a raster of " + std::to_string(rows) + " rows and " +
                  std::to_string(cols) + " columns");
    }
    cols_ = static_cast<std::size_t>(cols);
    value_ = SingleOf(geo.NoData);
    for (const std::uint8_t f : flags_) any_ = any_ || f != 0;
  }
  bool Any() const { return any_; }
  // Whether data cell (r, c), counted from 1, is nodata.
  bool At(std::int32_t r, std::int32_t c) const {
    return any_ && flags_[static_cast<std::size_t>(r - 1) * cols_ + static_cast<std::size_t>(c - 1)] != 0;
  }
  // The value a float file holds in those cells: the nodata value, NaN when there is none.
  float Value() const { return value_; }

  // A nodata value as a float file holds it: beyond the single range the nearest finite single
  // stands in, and NaN stands for none.
  static float SingleOf(std::optional<double> nodata) {
    const double v = nodata ? *nodata : std::numeric_limits<double>::quiet_NaN();
    constexpr double largest = std::numeric_limits<float>::max();
    return std::isfinite(v) && std::fabs(v) > largest ? static_cast<float>(std::copysign(largest, v))
                                                       : static_cast<float>(v);
  }

 private:
  std::span<const std::uint8_t> flags_;
  std::size_t cols_ = 0;
  float value_ = 0;
  bool any_ = false;
};

// The Idrisi files of a raster with nodata cells hold the nodata value there and name it in the
// header's flag lines; without such cells the header says "none".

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
// Surfer ASCII grid. A name without extension gets ".GRD". Nodata cells hold Surfer's blank value.
constexpr double kSurferBlank = 1.70141e38;
void WriteSurferGrid(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                     const Georeference& geo);

}  // namespace hilvan
