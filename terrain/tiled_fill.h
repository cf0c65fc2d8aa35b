#pragma once
// Depression filling of grids that need not fit in memory: the fill of terrain/fill.h, tile by tile,
// on one process or spread over several, equal to the fill of the whole grid to the bit for any tile
// size and any number of processes.
//
// Each tile is flooded from its own outlets and from the filled elevations known so far on the
// edges of the tiles around it, and every tile's outer cells are kept (16 bytes per cell of a tile's
// side). Tiles whose neighbours' edges came down are flooded again, until no edge changes; processes
// exchange the edges that changed in rounds. Edges only ever come down towards the one solution, so
// the order of the floods does not matter. When all of a process's tiles fit its budget (9 bytes a
// cell) they stay in memory: a tile then floods again only from the edge cells that came down, and
// is written as it stands at the end; otherwise every flood starts from the DEM and every tile is
// flooded a last time to be written.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "raster/status.h"
#include "raster/windows.h"
#include "terrain/tiled_run.h"

namespace hilvan::tiled {

struct FillReport {
  std::int32_t tileSize = 0;
  std::int64_t tiles = 0;
  std::int64_t floods = 0;  // tiles flooded, on all processes, the last floods included
  std::int32_t rounds = 0;  // rounds of floods until no edge changed
};

struct FillOptions {
  std::int32_t tileSize = 0;      // rows and columns of a tile; 0: the largest (up to 4096) the memory allows
  std::uint64_t memoryBytes = 0;  // budget of this process; 0: what the machine has available
  std::int32_t threads = 0;       // tiles flooded at once; 0: one per core
  FillReport* report = nullptr;   // filled in on every process when given
  // Every process gets the whole filled DEM through its own `out`, not only process 0.
  bool toEveryProcess = false;
};

// Bytes one flood of a tile of `tileSize` rows and columns holds at most, and the largest tile size
// (a multiple of 256, at most 4096) of which `workers` floods fit `memoryBytes`; 0 when none does.
std::uint64_t FillTileBytes(std::int32_t tileSize);
std::int32_t FillTileSizeFor(std::uint64_t memoryBytes, std::int32_t workers);

// Fills the DEM of `in` (only its Rows, Cols, Georef and ReadDem are used) and writes the filled DEM
// to `out` on process 0 (other processes pass nullptr, unless options.toEveryProcess) without
// committing it; cells without data get the DEM's nodata value (NaN when it has none). Throws Error
// on any failure, on every process; Cancelled once the status sink's cancel is requested.
void FillTiled(InputRasters& in, OutputRaster* out, const FillOptions& options, Exchange& exchange,
               StatusSink& status);

class Scratch;

// The inputs of a run on the filled DEM, for runs tile by tile: the parcel map, georeference and
// nodata cells as `in` has them, the elevations filled. The constructor fills the DEM with FillTiled
// (options.toEveryProcess is set here) into a scratch file of this process in `scratchFolder`
// (empty: the system's temporary folder; 4 bytes a cell, gone when this is), and is collective like
// FillTiled. `in` must outlive this.
class FilledInputs final : public InputRasters {
 public:
  FilledInputs(InputRasters& in, const std::filesystem::path& scratchFolder, FillOptions options, Exchange& exchange,
               StatusSink& status);
  ~FilledInputs() override;
  std::int64_t Rows() const override { return in_.Rows(); }
  std::int64_t Cols() const override { return in_.Cols(); }
  double Resolution() const override { return in_.Resolution(); }
  Georeference Georef() const override { return in_.Georef(); }
  void ReadDem(const Window& w, float* z, std::uint8_t* noData) override;
  void ReadParcels(const Window& w, std::int16_t* parcel) override { in_.ReadParcels(w, parcel); }

 private:
  InputRasters& in_;
  std::unique_ptr<Scratch> filled_;
};

}  // namespace hilvan::tiled
