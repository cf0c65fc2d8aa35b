// Idrisi16 and Idrisi32 rasters: real-valued DEMs and integer parcel maps, binary or text data.
#include <cstring>
#include <string_view>
#include <vector>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/idrisi_header.h"
#include "raster/input_checks.h"
#include "raster/number_text.h"
#include "raster/readers.h"
#include "raster/reader_support.h"

namespace hilvan {

namespace {

// Reads straight into the grid, one row at a time, because the border ring separates the rows:
// with 3 columns a row takes 12 bytes of the file, but rows start 20 bytes apart in memory. The +
// 1 skips the western border cell.
void ReadBinaryRows(InputFile& in, Rraster& g, std::int32_t rows, std::int32_t cols) {
  const std::size_t rowBytes = static_cast<std::size_t>(cols) * sizeof(float);
  for (std::int32_t r = 1; r <= rows; ++r)
    if (!in.ReadExact(g[r] + 1, rowBytes)) throw Error("Read beyond end of file");
}

// Text data may end early, unlike binary data: for 2 rows of 3 columns, four items fill row 1 and
// the first cell of row 2, and the last two cells keep the zeros they came with. An item that does
// not parse ends the load.
void ReadTextRows(InputFile& in, Rraster& g, std::int32_t rows, std::int32_t cols) {
  std::string_view item;
  for (std::int32_t r = 1; r <= rows; ++r) {
    float* row = g[r];
    for (std::int32_t c = 1; c <= cols; ++c) {
      if (!in.NextItem(item)) return;  // the rest stays 0
      const auto v = ParseDataReal(item);
      if (!v) throw Error("Invalid numeric input");
      row[c] = *v;
    }
  }
}

// Size and edges of a raster that has been read in full.
void CommitGeometry(const IdrisiGeometry& geo, ProjectState& state) {
  // Leaves Resolution alone because parcel maps come through here too; LoadDemFile sets it itself.
  state.Rows = geo.rows;
  state.Cols = geo.cols;
  state.MinX = geo.minX;
  state.MaxX = geo.maxX;
  state.MinY = geo.minY;
  state.MaxY = geo.maxY;
}

}  // namespace

// Checks what the header says, reads the cells into a separate grid, checks those, and only then
// assigns the geometry and the grid. Keep new checks that can throw ahead of CommitGeometry, or a
// refused file could leave the state describing a raster that was not loaded.
std::string LoadDemFile(const std::filesystem::path& chosen, ProjectState& state, Rraster& grid) {
  const IdrisiPair pair = IdrisiPairOf(chosen);
  const IdrisiHeaderLines header(FindIdrisiHeader(chosen), pair.idrisi32);
  const std::string_view dataType = header.Value(2);
  if (dataType == "integer" || dataType == "byte") throw Rejection("Data type must be real !!\rPlease Re-enter data");
  // Anything but exactly "binary", a missing line included, is read as text.
  const bool binary = header.Value(3) == "binary";
  const IdrisiGeometry geo = ReadIdrisiGeometry(header, true);
  CheckRasterSize(geo.rows, geo.cols, pair.header);
  CheckHeaderSize(state, grid, geo.rows, geo.cols, chosen);
  // Settled once, before the state changes, because it governs two checks: the cell size before
  // reading and the elevations afterwards.
  const bool forRun = IsRunDem(state, grid);
  if (forRun) CheckCellArea(geo.resolution, geo.rows, geo.cols, chosen);

  InputFile data(pair.data);
  // Only binary data has a size that follows from the header: 100 rows of 200 columns need 80,000
  // bytes. Text items vary in width.
  if (binary) RequireBytes(data, geo.rows, geo.cols, sizeof(float));
  RequireMemory(state, grid, geo.rows, geo.cols, chosen);
  Rraster fresh = FreshGrid(geo.rows, geo.cols, grid);
  if (binary)
    ReadBinaryRows(data, fresh, geo.rows, geo.cols);
  else
    ReadTextRows(data, fresh, geo.rows, geo.cols);
  if (forRun) CheckElevations(fresh, geo.rows, geo.cols, geo.resolution, {}, chosen);

  CommitGeometry(geo, state);
  state.Resolution = geo.resolution;
  state.ClearDemMetadata();  // a native DEM has no nodata cells and no coordinate system
  grid = std::move(fresh);
  // Takes both the state and the grid, so it comes after both hold the new raster.
  FillBorder(state, grid);
  return chosen.string();
}

// Reads the header alone, without opening the data file. Refusing sizes below 1 is left to the
// loaders.
RasterSize IdrisiRasterSize(const std::filesystem::path& chosen) {
  const IdrisiHeaderLines header(FindIdrisiHeader(chosen), IdrisiPairOf(chosen).idrisi32);
  return {ParseHeaderInteger(header.Value(5)), ParseHeaderInteger(header.Value(4))};
}

std::string LoadParcelsFile(const std::filesystem::path& chosen, ProjectState& state, Graster& grid) {
  const IdrisiPair pair = IdrisiPairOf(chosen);
  const IdrisiHeaderLines header(FindIdrisiHeader(chosen), pair.idrisi32);
  const std::string_view dataType = header.Value(2);
  if (dataType == "real") throw Rejection("File type must be integer !!\rPlease Re-enter data");
  // "byte" means one byte per cell; every type other than "byte" and the refused "real" is read as
  // 16-bit integers.
  const bool bytes = dataType == "byte";
  const bool binary = header.Value(3) == "binary";
  const IdrisiGeometry geo = ReadIdrisiGeometry(header, false);
  CheckRasterSize(geo.rows, geo.cols, pair.header);
  CheckHeaderSize(state, grid, geo.rows, geo.cols, chosen);
  // Decided against the state as it was before this map, and acted on only after the cells have
  // been read.
  const bool takeEdges = ParcelEdgesApply(
      state, grid, {.minX = geo.minX, .maxX = geo.maxX, .minY = geo.minY, .maxY = geo.maxY}, geo.rows, geo.cols, chosen);

  InputFile data(pair.data);
  if (binary) RequireBytes(data, geo.rows, geo.cols, bytes ? 1 : sizeof(std::int16_t));
  RequireMemory(state, grid, geo.rows, geo.cols, chosen);
  Graster fresh = FreshGrid(geo.rows, geo.cols, grid);
  const std::size_t cols = static_cast<std::size_t>(geo.cols);
  if (binary && bytes) {
    // One-byte cells are widened through a line buffer. It is unsigned so that parcel 200 stays
    // 200 instead of turning into -56.
    std::vector<unsigned char> line(cols);
    for (std::int32_t r = 1; r <= geo.rows; ++r) {
      if (!data.ReadExact(line.data(), cols)) throw Error("Read beyond end of file");
      std::int16_t* row = fresh[r] + 1;
      for (std::size_t c = 0; c < cols; ++c) row[c] = static_cast<std::int16_t>(line[c]);
    }
  } else if (binary) {
    for (std::int32_t r = 1; r <= geo.rows; ++r)
      if (!data.ReadExact(fresh[r] + 1, cols * sizeof(std::int16_t))) throw Error("Read beyond end of file");
  } else {
    std::string_view item;
    bool more = true;
    // The inner break leaves only the current row; `more` stops the outer loop as well.
    for (std::int32_t r = 1; more && r <= geo.rows; ++r) {
      for (std::int32_t c = 1; c <= geo.cols; ++c) {
        if (!data.NextItem(item)) {
          more = false;
          break;
        }
        const auto v = ParseDataParcel(item);
        if (!v) throw Error("Invalid numeric input");
        fresh[r][c] = *v;
      }
    }
  }

  // A parcel map never sets the cell size, and never the edges of a DEM with a coordinate system.
  if (takeEdges) {
    CommitGeometry(geo, state);
  } else {
    // The size is still taken over, while the edges already in the state stay.
    state.Rows = geo.rows;
    state.Cols = geo.cols;
  }
  grid = std::move(fresh);
  ZeroBorder(state, grid);
  // Gives the bare name of the data file, so choosing "maps/p.rdc" returns "p.rst", whereas
  // LoadDemFile returns the chosen path itself.
  return pair.data.filename().string();
}

}  // namespace hilvan
