// Surfer ASCII grid: node-centred ranges, then one value per line from the southern row up.
#include <string>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/formats.h"
#include "raster/number_text.h"
#include "raster/writer_support.h"
#include "raster/writers.h"

namespace hilvan {

void WriteSurferGrid(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                     const Georeference& geo) {
  const std::string name = DataFileName(RasterFormat::Surfer, fileName).string();
  CheckGridShape(grid, rows, cols);
  const NoDataCells nodata(geo, rows, cols);
  ValueRange range;  // of the cells with data only
  for (std::int32_t r = 1; r <= rows; ++r) {
    const float* row = grid[r];
    for (std::int32_t c = 1; c <= cols; ++c)
      if (!nodata.At(r, c)) range.Add(row[c]);
  }

  // Moves the outer edges in to the node centres, the reverse of what the reader does: edges 0 and
  // 100 with cells of 25 are written as 12.5 and 87.5.
  const double half = geo.Resolution / 2;
  auto pair = [](double a, double b) { return NumberText23(a) + " " + NumberText23(b) + "\r\n"; };
  OutputFile out(name);
  out.Write("DSAA\r\n" + std::to_string(cols) + " " + std::to_string(rows) + "\r\n" +
            pair(geo.MinX + half, geo.MaxX - half) + pair(geo.MinY + half, geo.MaxY - half) +
            pair(range.min, range.max));
  for (std::int32_t r = rows; r >= 1; --r) {
    const float* row = grid[r];
    for (std::int32_t c = 1; c <= cols; ++c) {
      // Each value takes exactly 25 bytes, 23 for the number and two for the line end, so Reserve
      // and Advance must agree on that figure.
      char* p = out.Reserve(25);
      // Cells without data get the blank value, which the z range in the header leaves out.
      WriteNumberText23(nodata.At(r, c) ? kSurferBlank : row[c], p);
      p[23] = '\r';
      p[24] = '\n';
      out.Advance(25);
    }
  }
  // Reached only after each row has been written; an exception before this point skips Commit.
  out.Finish();
  out.Commit();
}

}  // namespace hilvan
