#include "terrain/ls_factor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "raster/error.h"
#include "terrain/float_memo.h"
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

// L with x^m already worked out; the same operations in the same order as the formula.
inline double SlopeLength(double a, double d, double m, const LengthTerms& t, double xPow, bool& invalid) {
  const double numerator = Power(a + d * d, m + 1.0, invalid) - Power(a, m + 1.0, invalid);
  const double denominator = t.dPow * xPow * t.plotPow;
  return numerator / denominator;
}

inline double McCoolBeta(double sinT, bool& invalid) {
  return (sinT / 0.0896) / (3.0 * Power(sinT, 0.8, invalid) + 0.56);
}

// The fixed exponents: the four classes of the Wischmeier & Smith and Nearing tables, and Govers'.
constexpr double kFixedExponent[5] = {0.5, 0.4, 0.3, 0.2, 0.755};
constexpr int kGovers = 4;

// What depends on the slope alone.
struct SlopeTerms {
  double s = 0.0;       // steepness (McCool: for a long slope)
  double sShort = 0.0;  // McCool: for a slope shorter than 5 map units
  double m = 0.0;       // exponent where it is not one of the fixed ones
  LengthTerms t{};      // D^(m+2) and 22.13^m for that exponent
  int fixed = -1;       // index into kFixedExponent, or -1
  bool invalid = false;
};

// What depends on the aspect alone: the inlet width and its powers for the fixed exponents.
struct AspectTerms {
  double x = 0.0;
  double xPow[5] = {};
  bool invalid = false;
};

// Terms of the slope and the aspect kept per exact input (see FloatMemo).
struct Memos {
  explicit Memos(std::int64_t cells) : slope(cells), aspect(cells) {}
  detail::FloatMemo<SlopeTerms> slope;
  detail::FloatMemo<AspectTerms> aspect;
};

template <Equation Eq>
void ComputeRows(const Inputs& in, Memos& memo, std::int32_t first, std::int32_t last, std::atomic<bool>& failed) {
  const double d = in.s.Resolution;
  bool invalid = false;
  LengthTerms fixedTerms[5];
  for (int i = 0; i < 5; ++i) fixedTerms[i] = TermsFor(d, kFixedExponent[i], invalid);
  const bool low = in.o.BETA1;
  const bool high = in.o.BETA3;
  const bool nearingClasses = in.o.NESEWS78;
  const AtanBound a050(0.05);
  const AtanBound a035(0.035);
  const AtanBound a030(0.03);
  const AtanBound a010(0.01);
  const auto slopeTerms = [&](double theta) {
    return [&, theta](SlopeTerms& e) {
      e = SlopeTerms{};
      const double sinT = std::sin(theta);
      if constexpr (Eq == Equation::WischmeierSmith) {
        e.s = 65.41 * (sinT * sinT) + 4.56 * sinT + 0.065;
        e.fixed = a050.AtLeast(theta) ? 0 : a035.AtLeast(theta) ? 1 : a010.AtLeast(theta) ? 2 : 3;
      } else if constexpr (Eq == Equation::McCool) {
        double beta = McCoolBeta(sinT, e.invalid);
        if (low) beta = beta * 0.5;
        if (high) beta = beta * 2.0;
        e.m = beta / (1.0 + beta);
        e.s = 100.0 * std::tan(theta) >= 9.0 ? 16.8 * sinT - 0.5 : 10.8 * sinT + 0.03;
        e.sShort = 3.0 * Power(sinT, 0.8, e.invalid) + 0.56;
        e.t = TermsFor(d, e.m, e.invalid);
      } else if constexpr (Eq == Equation::Govers) {
        e.s = Power(std::tan(theta) / 0.09, 1.45, e.invalid);
        e.fixed = kGovers;
      } else {
        if (nearingClasses) {
          // A value of exactly 0.05 joins the steeper class.
          e.fixed = a050.AtLeast(theta) ? 0 : a030.Over(theta) ? 1 : a010.AtLeast(theta) ? 2 : 3;
        } else {
          const double beta = McCoolBeta(sinT, e.invalid);
          e.m = beta / (1.0 + beta);
          e.t = TermsFor(d, e.m, e.invalid);
        }
        e.s = 17.0 / (1.0 + Power(2.718281828, 2.3 - 6.1 * sinT, e.invalid)) - 1.5;
      }
    };
  };
  const auto aspectTerms = [&](double alpha) {
    return [alpha](AspectTerms& e) {
      e = AspectTerms{};
      e.x = std::fabs(std::sin(alpha)) + std::fabs(std::cos(alpha));
      for (int i = 0; i < 5; ++i) e.xPow[i] = Power(e.x, kFixedExponent[i], e.invalid);
    };
  };
  for (std::int32_t r = first; r <= last; ++r) {
    const std::int16_t* parcel = in.s.Parcels[r];
    const float* slope = in.s.Slope[r];
    const float* aspect = in.s.Aspect[r];
    const float* area = in.area[r];
    float* out = in.ls[r];
    for (std::int32_t c = 1; c <= in.s.Cols; ++c) {
      if (parcel[c] == 0) continue;
      const SlopeTerms& st = memo.slope.Get(slope[c], slopeTerms(slope[c]));
      const AspectTerms& at = memo.aspect.Get(aspect[c], aspectTerms(aspect[c]));
      invalid = invalid || st.invalid || at.invalid;
      const double a = area[c];
      double s = st.s;
      double l;
      if (st.fixed >= 0) {
        l = SlopeLength(a, d, kFixedExponent[st.fixed], fixedTerms[st.fixed], at.xPow[st.fixed], invalid);
      } else {
        if constexpr (Eq == Equation::McCool) {
          if (!(a / (at.x * d) >= 5.0)) s = st.sShort;
        }
        l = SlopeLength(a, d, st.m, st.t, Power(at.x, st.m, invalid), invalid);
      }
      out[c] = static_cast<float>(s * l);
    }
  }
  if (invalid) failed.store(true, std::memory_order_relaxed);
}

// One table pair per part of the grid that runs at the same time; kept over the whole equation.
class MemoPool {
 public:
  explicit MemoPool(std::int64_t cells) : cells_(cells) {}
  std::unique_ptr<Memos> Take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<Memos>(cells_);
    std::unique_ptr<Memos> m = std::move(free_.back());
    free_.pop_back();
    return m;
  }
  void Give(std::unique_ptr<Memos> m) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(m));
  }

 private:
  std::int64_t cells_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Memos>> free_;
};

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
  MemoPool memos(static_cast<std::int64_t>(rows) * in.s.Cols);
  for (std::int32_t first = 1; first <= rows; first += block) {
    const std::int32_t last = std::min(rows, first + block - 1);
    detail::ForRowRanges(first, last, in.s.Cols, [&](std::int32_t a, std::int32_t b) {
      std::unique_ptr<Memos> memo = memos.Take();
      ComputeRows<Eq>(in, *memo, a, b, failed);
      memos.Give(std::move(memo));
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
