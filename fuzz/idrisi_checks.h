#pragma once
// Checks shared by the Idrisi harnesses: what the header asks for, and what a finished read or a
// refused file must have left behind.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "raster/error.h"
#include "raster/idrisi_header.h"
#include "raster/project_state.h"
#include "raster/readers.h"

namespace hilvan::fuzz {

// Rows x cols and the file type as the header states them; nothing when the header does not read.
struct AskedFor {
  bool known = false;
  bool binary = false;
  std::uint64_t cells = 0;
};

inline AskedFor WhatHeaderAsks(const std::filesystem::path& chosen) {
  AskedFor a;
  try {
    const IdrisiPair pair = IdrisiPairOf(chosen);
    const IdrisiHeaderLines header(FindIdrisiHeader(chosen), pair.idrisi32);
    a.binary = header.Value(3) == "binary";
    const IdrisiGeometry g = ReadIdrisiGeometry(header, false);
    if (g.rows > 0 && g.cols > 0) a.cells = static_cast<std::uint64_t>(g.rows) * static_cast<std::uint64_t>(g.cols);
    a.known = true;
  } catch (const Error&) {
  }
  return a;
}

// A state and grid with recognisable contents, to see whether a refused read touched them.
inline void Preload(ProjectState& s, Rraster& dem, Graster& parcels) {
  s.Rows = 2;
  s.Cols = 3;
  s.Resolution = 7;
  s.MinX = 1;
  s.MaxX = 22;
  s.MinY = 3;
  s.MaxY = 17;
  dem.Resize(2, 3);
  parcels.Resize(2, 3);
  dem[1][1] = 42.0f;
  parcels[1][1] = 42;
}

inline bool StillPreloaded(const ProjectState& s, const Rraster& dem, const Graster& parcels) {
  return s.Rows == 2 && s.Cols == 3 && s.Resolution == 7 && s.MinX == 1 && s.MaxX == 22 && s.MinY == 3 &&
         s.MaxY == 17 && dem.rows() == 2 && dem.cols() == 3 && dem[1][1] == 42.0f && parcels.rows() == 2 &&
         parcels.cols() == 3 && parcels[1][1] == 42;
}

// Floats compared by their bits, so a NaN read from a file equals itself.
inline bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// After a DEM read: the grid has the state's shape and every border cell copies its nearest data cell.
inline void CheckDemRead(const ProjectState& s, const Rraster& g) {
  if (s.Rows < 1 || s.Cols < 1 || g.rows() != s.Rows || g.cols() != s.Cols) Fault("DEM shape");
  const std::int32_t R = s.Rows, C = s.Cols;
  for (std::int32_t c = 0; c <= C + 1; ++c) {
    const std::int32_t cc = c < 1 ? 1 : (c > C ? C : c);
    if (!SameBits(g[0][c], g[1][cc]) || !SameBits(g[R + 1][c], g[R][cc])) Fault("DEM border row");
  }
  for (std::int32_t r = 1; r <= R; ++r)
    if (!SameBits(g[r][0], g[r][1]) || !SameBits(g[r][C + 1], g[r][C])) Fault("DEM border column");
}

// After a parcel read: the grid has the state's shape and the border ring is 0.
inline void CheckParcelRead(const ProjectState& s, const Graster& g) {
  if (s.Rows < 1 || s.Cols < 1 || g.rows() != s.Rows || g.cols() != s.Cols) Fault("parcel shape");
  const std::int32_t R = s.Rows, C = s.Cols;
  for (std::int32_t c = 0; c <= C + 1; ++c)
    if (g[0][c] != 0 || g[R + 1][c] != 0) Fault("parcel border row");
  for (std::int32_t r = 0; r <= R + 1; ++r)
    if (g[r][0] != 0 || g[r][C + 1] != 0) Fault("parcel border column");
}

}  // namespace hilvan::fuzz
