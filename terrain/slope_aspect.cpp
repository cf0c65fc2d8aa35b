#include "terrain/slope_aspect.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "raster/huge_pages.h"
#include "terrain/row_blocks.h"

namespace hilvan {

namespace {

// Both read the four cardinal neighbours of the cell at `z`; the border ring supplies them at
// the edges.
double SlopeAt(const float* z, std::ptrdiff_t stride, double res) {
  const double dNS = std::fabs(static_cast<double>(z[-stride]) - static_cast<double>(z[stride])) / (2.0 * res);
  const double dEW = std::fabs(static_cast<double>(z[-1]) - static_cast<double>(z[1])) / (2.0 * res);
  return std::atan(std::sqrt(dNS * dNS + dEW * dEW));
}

double AspectAt(const float* z, std::ptrdiff_t stride, double res) {
  const double a = static_cast<double>(z[-stride]) - static_cast<double>(z[stride]);  // north - south
  const double b = static_cast<double>(z[-1]) - static_cast<double>(z[1]);            // west - east
  const double gNS = a / res;
  const double gEW = b / res;
  double h = 0.0;
  if (gNS == 0.0) {
    if (b > 0.0) {
      h = 90.0;
    } else if (b < 0.0) {
      h = 270.0;
    }
  } else if (gEW == 0.0) {
    if (a > 0.0) {
      h = 180.0;
    } else if (a < 0.0) {
      h = 0.0;
    }
  } else {
    const double t = -std::atan(gNS / gEW) * 57.29577951308232;
    if (a > 0.0 && b > 0.0) {
      h = std::fabs(t) + 90.0;
    } else if (a > 0.0 && b < 0.0) {
      h = 270.0 - t;
    } else if (a < 0.0 && b < 0.0) {
      h = 270.0 - t;
    } else {
      h = 90.0 - t;
    }
  }
  return h * 0.017453292519943295;
}

// Slope and aspect depend only on the two central differences, and on a DEM of heights in fixed
// steps few pairs of differences occur, while each cell costs an arctangent for each. The stored
// floats are kept per pair of exact difference bits in a small direct-mapped table; a hit returns
// what the same expressions gave before.
template <bool Slope, bool Aspect>
class DifferenceMemo {
 public:
  // Room for up to 2^15 pairs, fewer for a small grid.
  explicit DifferenceMemo(std::int64_t cells) : bits_(4), slots_() {
    while (bits_ < 15 && (std::int64_t{1} << bits_) < cells) ++bits_;
    slots_.resize(std::size_t{1} << bits_);
  }

  // Slope and aspect of the cell at `z`, as stored; only those asked for are written.
  void At(const float* z, std::ptrdiff_t stride, double res, float* slope, float* aspect) {
    const double a = static_cast<double>(z[-stride]) - static_cast<double>(z[stride]);
    const double b = static_cast<double>(z[-1]) - static_cast<double>(z[1]);
    std::uint64_t ka;
    std::uint64_t kb;
    std::memcpy(&ka, &a, sizeof ka);
    std::memcpy(&kb, &b, sizeof kb);
    const std::uint64_t h = (ka * 0x9E3779B97F4A7C15ull) ^ (kb * 0xC2B2AE3D27D4EB4Full);
    Slot& slot = slots_[(h ^ (h >> 29)) >> (64 - bits_)];
    if (!slot.used || slot.a != ka || slot.b != kb) {
      if constexpr (Slope) slot.slope = static_cast<float>(SlopeAt(z, stride, res));
      if constexpr (Aspect) slot.aspect = static_cast<float>(AspectAt(z, stride, res));
      slot.a = ka;
      slot.b = kb;
      slot.used = true;
    }
    if constexpr (Slope) *slope = slot.slope;
    if constexpr (Aspect) *aspect = slot.aspect;
  }

 private:
  struct Slot {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    float slope = 0.0f;
    float aspect = 0.0f;
    bool used = false;
  };
  int bits_;
  std::vector<Slot> slots_;
};

// Fills the data cells of the grids asked for, rows shared among the cores.
template <bool Slope, bool Aspect>
void FillFromDem(ProjectState& s, const CancelFlag& cancel) {
  const std::ptrdiff_t stride = s.Dem.stride();
  const double res = s.Resolution;
  const std::int32_t cols = s.Cols;
  const Rraster& dem = s.Dem;
  detail::ForRowRanges(1, s.Rows, cols, [&](std::int32_t first, std::int32_t last) {
    DifferenceMemo<Slope, Aspect> memo(static_cast<std::int64_t>(last - first + 1) * cols);
    for (std::int32_t r = first; r <= last; ++r) {
      cancel.ThrowIfRequested();
      const float* z = dem[r];
      float* slope = Slope ? s.Slope[r] : nullptr;
      float* aspect = Aspect ? s.Aspect[r] : nullptr;
      for (std::int32_t c = 1; c <= cols; ++c) {
        memo.At(z + c, stride, res, Slope ? slope + c : nullptr, Aspect ? aspect + c : nullptr);
      }
    }
  });
}

void AllocSlopeAspect(ProjectState& s) {
  AllocRraster(s, s.Slope);
  AllocRraster(s, s.Aspect);
  detail::AdviseHugePages(s.Slope);
  detail::AdviseHugePages(s.Aspect);
}

}  // namespace

double CellSlope(const ProjectState& s, std::int32_t row, std::int32_t col) {
  return SlopeAt(&s.Dem[row][col], s.Dem.stride(), s.Resolution);
}

double CellAspect(const ProjectState& s, std::int32_t row, std::int32_t col) {
  return AspectAt(&s.Dem[row][col], s.Dem.stride(), s.Resolution);
}

void ComputeSlopeAspect(ProjectState& s, const CancelFlag& cancel) {
  AllocSlopeAspect(s);
  FillFromDem<true, true>(s, cancel);
}

void ComputeSlope(ProjectState& s, const CancelFlag& cancel) {
  AllocSlopeAspect(s);
  FillFromDem<true, false>(s, cancel);
}

void ComputeAspect(ProjectState& s, const CancelFlag& cancel) { FillFromDem<false, true>(s, cancel); }

}  // namespace hilvan
