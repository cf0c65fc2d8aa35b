#pragma once
// Made-up but plausible terrain for examples, tests and benchmarks: the same seed and size always give
// the same grids, bit for bit, on every machine.
//
// The DEM falls gently towards the south-east (about 4 % southwards and 3 % eastwards) with rolling
// undulations of value noise on top, heights rounded to 1 cm so that equal elevations occur. Every cell
// has a strictly lower south-eastern neighbour, except:
//  - flats: rectangles in which the terrain below one level is raised to it, each draining over its
//    lower edge (so pit correction always finds an outlet), one per 160 x 160 cells;
//  - hollows: single cells below all eight neighbours, one per 100 x 100 cells.
// The parcel map is a mosaic of irregular fields (a Voronoi pattern of jittered points), crossed by
// road strips of parcel 0 two cells wide; some fields are parcel 0 as well, so that about a tenth of
// the cells lie outside every parcel.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "raster/project_state.h"
#include "raster/status.h"
#include "raster/windows.h"

namespace hilvan {

struct SyntheticTerrainSize {
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  double resolution = 10.0;  // cell size in metres, at least 1
  std::uint32_t seed = 1;
};

// Throws Error for a size without cells or a cell size below 1.
void CheckSyntheticSize(const SyntheticTerrainSize& size);

// The cells of a window of the grid of `size` (inside it), row by row with `stride` cells from the
// start of one row to the next: the same values as the whole grid holds there, so that a grid of any
// size is made a window at a time.
void SyntheticDemWindow(const SyntheticTerrainSize& size, const Window& w, float* z, std::size_t stride);
void SyntheticParcelWindow(const SyntheticTerrainSize& size, const Window& w, std::int16_t* parcels,
                           std::size_t stride);

// Sets Rows, Cols, Resolution and the edges of `s` (west edge at x = 100000, south edge at y = 200000)
// without touching its grids.
void SetSyntheticGeoreference(ProjectState& s, const SyntheticTerrainSize& size);

// Allocate `dem` / `parcels` at the Rows and Cols of `s` and fill them (FillBorder / ZeroBorder).
void MakeSyntheticDem(const ProjectState& s, std::uint32_t seed, Rraster& dem);
void MakeSyntheticParcels(const ProjectState& s, std::uint32_t seed, Graster& parcels);

// All of the above into s.Dem and s.Parcels.
void MakeSyntheticTerrain(ProjectState& s, const SyntheticTerrainSize& size);

// The DEM (float) and parcel map (16-bit) of `size` as tiled, compressed GeoTIFFs (see GeoTiffOutput),
// made and written a strip of 256 rows at a time on both cores: the memory of a strip whatever the
// size of the grid. An empty name skips that grid. Progress is reported as WritingOutput.
void WriteSyntheticGeoTiffs(const SyntheticTerrainSize& size, const std::filesystem::path& dem,
                            const std::filesystem::path& parcels, StatusSink& status);

}  // namespace hilvan
