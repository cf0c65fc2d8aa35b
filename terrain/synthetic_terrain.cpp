#include "terrain/synthetic_terrain.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "raster/error.h"
#include "raster/gdal_windows.h"
#include "raster/windows.h"

namespace hilvan {

namespace {

// Everything random comes from this integer hash, so no floating-point library function decides a value.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t Hash(std::uint32_t seed, std::uint64_t stream, std::int64_t a, std::int64_t b) {
  std::uint64_t h = Mix(seed ^ (stream << 32));
  h = Mix(h ^ static_cast<std::uint64_t>(a));
  return Mix(h ^ static_cast<std::uint64_t>(b));
}

// In [-1, 1], exactly representable.
double Unit(std::uint64_t h) { return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0; }

std::int64_t Below(std::uint64_t h, std::int64_t n) { return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(n)); }

double Smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Value noise on a lattice of `spacing` cells; its change from one cell to the next is at most
// 3 / spacing in either direction.
double ValueNoise(std::uint32_t seed, std::uint64_t octave, std::int64_t r, std::int64_t c, std::int64_t spacing) {
  const std::int64_t ir = r / spacing, ic = c / spacing;
  const double tr = Smooth(static_cast<double>(r % spacing) / static_cast<double>(spacing));
  const double tc = Smooth(static_cast<double>(c % spacing) / static_cast<double>(spacing));
  const double v00 = Unit(Hash(seed, octave, ir, ic));
  const double v01 = Unit(Hash(seed, octave, ir, ic + 1));
  const double v10 = Unit(Hash(seed, octave, ir + 1, ic));
  const double v11 = Unit(Hash(seed, octave, ir + 1, ic + 1));
  const double top = v00 + (v01 - v00) * tc;
  const double bottom = v10 + (v11 - v10) * tc;
  return top + (bottom - top) * tr;
}

double Centimetres(double z) { return std::floor(z * 100.0 + 0.5) / 100.0; }

struct Rect {
  std::int64_t r0, c0, r1, c1;  // inclusive, rows and columns counted from 1
  bool Near(std::int64_t r, std::int64_t c, std::int64_t margin) const {
    return r >= r0 - margin && r <= r1 + margin && c >= c0 - margin && c <= c1 + margin;
  }
  bool Meets(const Rect& o) const { return r0 <= o.r1 && o.r0 <= r1 && c0 <= o.c1 && o.c0 <= c1; }
};

// Places one item of size h x w (at least) two cells inside each block of `block` cells that has
// room for it, and inside rows 2..rows-2 and columns 2..cols-2; visits those that meet `area`.
template <typename Visit>
void PlaceInBlocks(const SyntheticTerrainSize& size, std::uint32_t seed, std::uint64_t stream, std::int32_t block,
                   std::int32_t minSize, std::int32_t maxSize, const Rect& area, Visit visit) {
  // An item lies inside its block, so only the blocks that meet the area can place one there.
  const auto firstBlock = [block](std::int64_t from) { return std::max<std::int64_t>(from, 0) / block * block; };
  for (std::int64_t b0 = firstBlock(area.r0); b0 < size.rows && b0 <= area.r1; b0 += block) {
    for (std::int64_t b1 = firstBlock(area.c0); b1 < size.cols && b1 <= area.c1; b1 += block) {
      const std::uint64_t h = Hash(seed, stream, b0, b1);
      const std::int64_t height = minSize + Below(Mix(h), maxSize - minSize + 1);
      const std::int64_t width = minSize + Below(Mix(h + 1), maxSize - minSize + 1);
      const std::int64_t top = std::max<std::int64_t>(b0 + 2, 2);
      const std::int64_t left = std::max<std::int64_t>(b1 + 2, 2);
      const std::int64_t bottom = std::min<std::int64_t>(b0 + block - 2, size.rows - 2);  // last row allowed
      const std::int64_t right = std::min<std::int64_t>(b1 + block - 2, size.cols - 2);
      const std::int64_t roomR = bottom - top + 1 - height, roomC = right - left + 1 - width;
      if (roomR < 0 || roomC < 0) continue;
      const std::int64_t r0 = top + Below(Mix(h + 2), roomR + 1);
      const std::int64_t c0 = left + Below(Mix(h + 3), roomC + 1);
      const Rect item{r0, c0, r0 + height - 1, c0 + width - 1};
      if (item.Meets(area)) visit(item);
    }
  }
}

constexpr std::int32_t kFlatBlock = 160;
constexpr std::int32_t kHollowBlock = 100;

// The rolling slope alone, in cell (r, c) counted from 1. Heights in units of the cell size: a fall
// of 0.04 per row plus 0.03 per column (0.07 towards the south-eastern neighbour) against noise that
// changes by at most 3 x 0.6 / 96 + 3 x 0.03 / 16 < 0.0244 per row or column step (0.0488
// diagonally), so that neighbour is always lower by more than 0.02 cell sizes: more than the 1 cm
// rounding for any cell size of 1 or more.
float Slope(const SyntheticTerrainSize& size, std::int64_t r, std::int64_t c) {
  const double noise = 0.6 * ValueNoise(size.seed, 1, r, c, 96) + 0.03 * ValueNoise(size.seed, 2, r, c, 16);
  const double units = 0.04 * static_cast<double>(size.rows - r) + 0.03 * static_cast<double>(size.cols - c) + noise + 0.5;
  return static_cast<float>(Centimetres(100.0 + size.resolution * units));
}

// The cells of a window, counted from 1, as a Rect.
Rect CellsOf(const Window& w) { return {w.row + 1, w.col + 1, w.row + w.rows, w.col + w.cols}; }

}  // namespace

void SetSyntheticGeoreference(ProjectState& s, const SyntheticTerrainSize& size) {
  CheckSyntheticSize(size);
  s.Rows = size.rows;
  s.Cols = size.cols;
  s.Resolution = size.resolution;
  s.MinX = 100000.0;
  s.MaxX = s.MinX + size.resolution * size.cols;
  s.MinY = 200000.0;
  s.MaxY = s.MinY + size.resolution * size.rows;
}

void CheckSyntheticSize(const SyntheticTerrainSize& size) {
  if (size.rows < 1 || size.cols < 1) throw Error("The terrain needs at least one row and one column");
  if (!(size.resolution >= 1.0) || !std::isfinite(size.resolution)) throw Error("The cell size must be at least 1");
}

void SyntheticDemWindow(const SyntheticTerrainSize& size, const Window& w, float* z, std::size_t stride) {
  CheckSyntheticSize(size);
  CheckInside(w, size.rows, size.cols);
  const Rect area = CellsOf(w);
  auto at = [&](std::int64_t r, std::int64_t c) -> float& {
    return z[static_cast<std::size_t>(r - area.r0) * stride + static_cast<std::size_t>(c - area.c0)];
  };
  for (std::int64_t r = area.r0; r <= area.r1; ++r)
    for (std::int64_t c = area.c0; c <= area.c1; ++c) at(r, c) = Slope(size, r, c);

  // Flats: the whole rectangle lowered to its lowest cell. That cell lies on the southern or eastern
  // edge (every cell has a lower south-eastern neighbour), so the flat drains over that edge. Flats
  // lie in blocks of their own, so each one's level comes from the slope alone.
  PlaceInBlocks(size, size.seed, 3, kFlatBlock, 6, 20, area, [&](const Rect& f) {
    float level = Slope(size, f.r0, f.c0);
    for (std::int64_t r = f.r0; r <= f.r1; ++r)
      for (std::int64_t c = f.c0; c <= f.c1; ++c) level = std::min(level, Slope(size, r, c));
    for (std::int64_t r = std::max(f.r0, area.r0); r <= std::min(f.r1, area.r1); ++r)
      for (std::int64_t c = std::max(f.c0, area.c0); c <= std::min(f.c1, area.c1); ++c) at(r, c) = level;
  });

  // Hollows: one cell 30 cm below the lowest of its neighbours, away from the flats. Hollows lie at
  // least four cells apart and more than two from any flat, so their neighbours hold the slope alone.
  PlaceInBlocks(size, size.seed, 4, kHollowBlock, 1, 1, area, [&](const Rect& h) {
    bool nearFlat = false;
    const Rect around{h.r0 - 2, h.c0 - 2, h.r0 + 2, h.c0 + 2};
    PlaceInBlocks(size, size.seed, 3, kFlatBlock, 6, 20, around, [&](const Rect&) { nearFlat = true; });
    if (nearFlat) return;
    float lowest = Slope(size, h.r0 - 1, h.c0 - 1);
    for (int dr = -1; dr <= 1; ++dr)
      for (int dc = -1; dc <= 1; ++dc)
        if (dr != 0 || dc != 0) lowest = std::min(lowest, Slope(size, h.r0 + dr, h.c0 + dc));
    at(h.r0, h.c0) = static_cast<float>(Centimetres(static_cast<double>(lowest) - 0.3));
  });
}

void MakeSyntheticDem(const ProjectState& s, std::uint32_t seed, Rraster& dem) {
  AllocRraster(s, dem);
  const SyntheticTerrainSize size{s.Rows, s.Cols, s.Resolution, seed};
  SyntheticDemWindow(size, {0, 0, s.Rows, s.Cols}, dem[1] + 1, static_cast<std::size_t>(dem.stride()));
  FillBorder(s, dem);
}

void SyntheticParcelWindow(const SyntheticTerrainSize& size, const Window& w, std::int16_t* parcels,
                           std::size_t stride) {
  CheckSyntheticSize(size);
  CheckInside(w, size.rows, size.cols);
  const std::uint32_t seed = size.seed;
  constexpr std::int64_t kField = 24;  // mean field size in cells
  // Roads: two cells wide, every 64 rows and every 96 columns, starting at a place set by the seed.
  const std::int64_t roadRow = Below(Hash(seed, 5, 0, 0), 64);
  const std::int64_t roadCol = Below(Hash(seed, 5, 1, 0), 96);
  const Rect area = CellsOf(w);
  for (std::int64_t r = area.r0; r <= area.r1; ++r) {
    std::int16_t* out = parcels + static_cast<std::size_t>(r - area.r0) * stride - area.c0;
    const bool roadAlongRow = (r + roadRow) % 64 < 2;
    for (std::int64_t c = area.c0; c <= area.c1; ++c) {
      if (roadAlongRow || (c + roadCol) % 96 < 2) {
        out[c] = 0;
        continue;
      }
      // Nearest of the jittered field centres of the 3 x 3 lattice cells around.
      const std::int64_t lr = r / kField, lc = c / kField;
      std::int64_t best = INT64_MAX, bestR = 0, bestC = 0;
      for (std::int64_t i = lr - 1; i <= lr + 1; ++i) {
        for (std::int64_t j = lc - 1; j <= lc + 1; ++j) {
          const std::uint64_t h = Hash(seed, 6, i, j);
          const std::int64_t pr = i * kField + Below(h, kField);
          const std::int64_t pc = j * kField + Below(h >> 20, kField);
          const std::int64_t d = (pr - r) * (pr - r) + (pc - c) * (pc - c);
          if (d < best) best = d, bestR = i, bestC = j;
        }
      }
      const std::uint64_t id = Hash(seed, 7, bestR, bestC);
      // One field in twenty is not farmland (parcel 0).
      out[c] = Below(id, 20) == 0 ? std::int16_t{0} : static_cast<std::int16_t>(1 + Below(id >> 8, 32000));
    }
  }
}

void MakeSyntheticParcels(const ProjectState& s, std::uint32_t seed, Graster& parcels) {
  AllocGraster(s, parcels);
  const SyntheticTerrainSize size{s.Rows, s.Cols, s.Resolution, seed};
  SyntheticParcelWindow(size, {0, 0, s.Rows, s.Cols}, parcels[1] + 1, static_cast<std::size_t>(parcels.stride()));
  ZeroBorder(s, parcels);
}

void WriteSyntheticGeoTiffs(const SyntheticTerrainSize& size, const std::filesystem::path& dem,
                            const std::filesystem::path& parcels, StatusSink& status) {
  ProjectState state;
  SetSyntheticGeoreference(state, size);
  const Georeference geo = Georeference::Of(state);
  // Finished blocks wait in GDAL's cache until it is full.
  LimitGdalCache(kGdalCacheBytes);
  std::optional<GeoTiffOutput> demOut;
  std::optional<GeoTiffParcelOutput> parcelOut;
  if (!dem.empty()) demOut.emplace(dem, size.rows, size.cols, geo);
  if (!parcels.empty()) parcelOut.emplace(parcels, size.rows, size.cols, geo);
  // Both generators are evaluated cell by cell; the two halves of a strip go to both cores.
  constexpr std::int32_t kStripRows = 256;
  const std::int32_t cols = size.cols;
  const std::int32_t half = cols / 2;
  const std::size_t stripCells = static_cast<std::size_t>(kStripRows) * static_cast<std::size_t>(cols);
  std::vector<float> z(demOut ? stripCells : 0);
  std::vector<std::int16_t> p(parcelOut ? stripCells : 0);
  for (std::int64_t row = 0; row < size.rows; row += kStripRows) {
    status.Report({Stage::WritingOutput, static_cast<std::int32_t>(row * 100 / size.rows)});
    const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(kStripRows, size.rows - row));
    auto make = [&](std::int32_t col, std::int32_t width) {
      if (width == 0) return;
      const Window part{row, col, rows, width};
      if (demOut) SyntheticDemWindow(size, part, z.data() + col, static_cast<std::size_t>(cols));
      if (parcelOut) SyntheticParcelWindow(size, part, p.data() + col, static_cast<std::size_t>(cols));
    };
    std::exception_ptr failure;
    std::thread other([&] {
      try {
        make(half, cols - half);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    make(0, half);
    other.join();
    if (failure) std::rethrow_exception(failure);
    const Window strip{row, 0, rows, cols};
    if (demOut) demOut->Write(strip, z.data());
    if (parcelOut) parcelOut->Write(strip, p.data());
  }
  status.Report({Stage::WritingOutput, 100});
  if (demOut) demOut->Commit();
  if (parcelOut) parcelOut->Commit();
}

void MakeSyntheticTerrain(ProjectState& s, const SyntheticTerrainSize& size) {
  SetSyntheticGeoreference(s, size);
  MakeSyntheticDem(s, size.seed, s.Dem);
  MakeSyntheticParcels(s, size.seed, s.Parcels);
}

}  // namespace hilvan
