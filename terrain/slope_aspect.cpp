#include "terrain/slope_aspect.h"

#include <cmath>
#include <cstddef>

#include "terrain/huge_pages.h"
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

}  // namespace

double CellSlope(const ProjectState& s, std::int32_t row, std::int32_t col) {
  return SlopeAt(&s.Dem[row][col], s.Dem.stride(), s.Resolution);
}

double CellAspect(const ProjectState& s, std::int32_t row, std::int32_t col) {
  return AspectAt(&s.Dem[row][col], s.Dem.stride(), s.Resolution);
}

void ComputeSlopeAspect(ProjectState& s) {
  AllocRraster(s, s.Slope);
  AllocRraster(s, s.Aspect);
  detail::AdviseHugePages(s.Slope);
  detail::AdviseHugePages(s.Aspect);
  const std::ptrdiff_t stride = s.Dem.stride();
  const double res = s.Resolution;
  const std::int32_t cols = s.Cols;
  const Rraster& dem = s.Dem;
  detail::ForRowRanges(1, s.Rows, cols, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t r = first; r <= last; ++r) {
      const float* z = dem[r];
      float* slope = s.Slope[r];
      float* aspect = s.Aspect[r];
      for (std::int32_t c = 1; c <= cols; ++c) {
        slope[c] = static_cast<float>(SlopeAt(z + c, stride, res));
        aspect[c] = static_cast<float>(AspectAt(z + c, stride, res));
      }
    }
  });
}

}  // namespace hilvan
