#include "terrain/ls_factor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "raster/error.h"
#include "terrain/row_blocks.h"

namespace hilvan {

namespace {

// b^e: exponent 0 gives 1, base 0 gives 0, otherwise exp(e ln b). A negative base has no power
// with a fractional exponent; it is flagged and ends the step.
inline double Power(double b, double e, bool& invalid) {
  if (e == 0.0) return 1.0;
  if (b == 0.0) return 0.0;
  if (b < 0.0) invalid = true;
  return std::exp(e * std::log(b));
}

// The exponent classes compare a = arctan(theta) with fixed bounds. Away from tan(bound) the
// side is plain from theta itself (arctan is increasing and its error is far below the margin),
// so arctan is evaluated only for theta right at a bound, with the comparison as written.
struct AtanBound {
  double bound;
  double below;  // theta under this: arctan(theta) < bound
  double above;  // theta over this: arctan(theta) > bound
  explicit AtanBound(double b) : bound(b), below(std::tan(b) * (1.0 - 1e-9)), above(std::tan(b) * (1.0 + 1e-9)) {}
  bool AtLeast(double theta) const {
    if (theta < below) return false;
    if (theta > above) return true;
    return std::atan(theta) >= bound;
  }
  bool Over(double theta) const {
    if (theta < below) return false;
    if (theta > above) return true;
    return std::atan(theta) > bound;
  }
};

enum class Equation { WischmeierSmith, McCool, Govers, Nearing };

struct Inputs {
  const ProjectState& s;
  const ModelOptions& o;
  const Rraster& area;
  Rraster& ls;
};

// Slope-length factor for the exponent m; D^(m+2) and 22.13^m depend on m alone and come cached
// when m is one of the fixed class values.
struct LengthTerms {
  double dPow;
  double plotPow;
};

inline LengthTerms TermsFor(double d, double m, bool& invalid) {
  return {Power(d, m + 2.0, invalid), Power(22.13, m, invalid)};
}

inline double SlopeLength(double a, double d, double x, double m, const LengthTerms& t, bool& invalid) {
  const double numerator = Power(a + d * d, m + 1.0, invalid) - Power(a, m + 1.0, invalid);
  const double denominator = t.dPow * Power(x, m, invalid) * t.plotPow;
  return numerator / denominator;
}

inline double McCoolBeta(double sinT, bool& invalid) {
  return (sinT / 0.0896) / (3.0 * Power(sinT, 0.8, invalid) + 0.56);
}

template <Equation Eq>
void ComputeRows(const Inputs& in, std::int32_t first, std::int32_t last, std::atomic<bool>& failed) {
  const double d = in.s.Resolution;
  bool invalid = false;
  // The exponent classes of the Wischmeier & Smith and Nearing tables and Govers' fixed exponent.
  const LengthTerms t05 = TermsFor(d, 0.5, invalid);
  const LengthTerms t04 = TermsFor(d, 0.4, invalid);
  const LengthTerms t03 = TermsFor(d, 0.3, invalid);
  const LengthTerms t02 = TermsFor(d, 0.2, invalid);
  const LengthTerms tGovers = TermsFor(d, 0.755, invalid);
  const bool low = in.o.BETA1;
  const bool high = in.o.BETA3;
  const bool nearingClasses = in.o.NESEWS78;
  const AtanBound a050(0.05);
  const AtanBound a035(0.035);
  const AtanBound a030(0.03);
  const AtanBound a010(0.01);
  for (std::int32_t r = first; r <= last; ++r) {
    const std::int16_t* parcel = in.s.Parcels[r];
    const float* slope = in.s.Slope[r];
    const float* aspect = in.s.Aspect[r];
    const float* area = in.area[r];
    float* out = in.ls[r];
    for (std::int32_t c = 1; c <= in.s.Cols; ++c) {
      if (parcel[c] == 0) continue;
      const double theta = slope[c];
      const double alpha = aspect[c];
      const double a = area[c];
      const double x = std::fabs(std::sin(alpha)) + std::fabs(std::cos(alpha));
      const double sinT = std::sin(theta);
      double s;
      double l;
      if constexpr (Eq == Equation::WischmeierSmith) {
        s = 65.41 * (sinT * sinT) + 4.56 * sinT + 0.065;
        if (a050.AtLeast(theta)) {
          l = SlopeLength(a, d, x, 0.5, t05, invalid);
        } else if (a035.AtLeast(theta)) {
          l = SlopeLength(a, d, x, 0.4, t04, invalid);
        } else if (a010.AtLeast(theta)) {
          l = SlopeLength(a, d, x, 0.3, t03, invalid);
        } else {
          l = SlopeLength(a, d, x, 0.2, t02, invalid);
        }
      } else if constexpr (Eq == Equation::McCool) {
        double beta = McCoolBeta(sinT, invalid);
        if (low) beta = beta * 0.5;
        if (high) beta = beta * 2.0;
        const double m = beta / (1.0 + beta);
        if (a / (x * d) >= 5.0) {
          s = 100.0 * std::tan(theta) >= 9.0 ? 16.8 * sinT - 0.5 : 10.8 * sinT + 0.03;
        } else {
          s = 3.0 * Power(sinT, 0.8, invalid) + 0.56;
        }
        l = SlopeLength(a, d, x, m, TermsFor(d, m, invalid), invalid);
      } else if constexpr (Eq == Equation::Govers) {
        s = Power(std::tan(theta) / 0.09, 1.45, invalid);
        l = SlopeLength(a, d, x, 0.755, tGovers, invalid);
      } else {
        if (nearingClasses) {
          // A value of exactly 0.05 joins the steeper class.
          if (a050.AtLeast(theta)) {
            l = SlopeLength(a, d, x, 0.5, t05, invalid);
          } else if (a030.Over(theta)) {
            l = SlopeLength(a, d, x, 0.4, t04, invalid);
          } else if (a010.AtLeast(theta)) {
            l = SlopeLength(a, d, x, 0.3, t03, invalid);
          } else {
            l = SlopeLength(a, d, x, 0.2, t02, invalid);
          }
        } else {
          const double beta = McCoolBeta(sinT, invalid);
          const double m = beta / (1.0 + beta);
          l = SlopeLength(a, d, x, m, TermsFor(d, m, invalid), invalid);
        }
        s = 17.0 / (1.0 + Power(2.718281828, 2.3 - 6.1 * sinT, invalid)) - 1.5;
      }
      out[c] = static_cast<float>(s * l);
    }
  }
  if (invalid) failed.store(true, std::memory_order_relaxed);
}

void ShowPercent(StatusSink& status, std::int64_t percent) {
  char text[48] = "Calculating LS: ";
  constexpr std::size_t prefix = sizeof("Calculating LS: ") - 1;
  char* end = std::to_chars(text + prefix, text + sizeof(text), percent).ptr;
  for (char ch : std::string_view("% done")) *end++ = ch;
  status.SetStatus(std::string_view(text, static_cast<std::size_t>(end - text)));
}

// One equation over the whole grid. Rows are computed in blocks on all cores; after each block
// its rows' progress texts and message processing follow in row order, so the caller sees the
// same sequence as from a row-by-row loop.
template <Equation Eq>
void RunEquation(const Inputs& in, StatusSink& status) {
  const std::int32_t rows = in.s.Rows;
  const std::int32_t block = std::max<std::int32_t>(16, rows / 50);
  std::int64_t shown = -1;
  std::atomic<bool> failed{false};
  for (std::int32_t first = 1; first <= rows; first += block) {
    const std::int32_t last = std::min(rows, first + block - 1);
    detail::ForRowRanges(first, last, in.s.Cols, [&](std::int32_t a, std::int32_t b) {
      ComputeRows<Eq>(in, a, b, failed);
    });
    if (failed.load()) throw Error("Invalid floating point operation");
    for (std::int32_t row = first; row <= last; ++row) {
      const double fraction = static_cast<double>(rows - row) / static_cast<double>(rows);
      const auto percent = static_cast<std::int64_t>(std::nearbyint(100.0 * (1.0 - fraction)));
      if (percent != shown) {
        ShowPercent(status, percent);
        shown = percent;
      }
      status.ProcessMessages();
    }
  }
}

}  // namespace

void CalcLS(const ProjectState& s, const ModelOptions& options, const Rraster& area, Rraster& ls,
            StatusSink& status) {
  const auto fits = [&s](const auto& g) { return !g.empty() && g.rows() == s.Rows && g.cols() == s.Cols; };
  if (!fits(s.Parcels) || !fits(s.Slope) || !fits(s.Aspect) || !fits(area) || !fits(ls)) {
    throw Error("The grids of the run do not match " + std::to_string(s.Rows) + " rows and " +
                std::to_string(s.Cols) + " columns");
  }
  const Inputs in{s, options, area, ls};
  if (options.WS78) RunEquation<Equation::WischmeierSmith>(in, status);
  if (options.MC89) RunEquation<Equation::McCool>(in, status);
  if (options.GO91) RunEquation<Equation::Govers>(in, status);
  if (options.NE97) RunEquation<Equation::Nearing>(in, status);
  status.SetStatus("");
}

}  // namespace hilvan
