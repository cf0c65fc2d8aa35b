#include "terrain/ls_factor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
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

// Power(b, e) with ln b already known: the same checks and the same exp argument, so the same bits.
inline double PowerOfLog(double b, double logB, double e, bool& invalid) {
  if (e == 0.0) return 1.0;
  if (b == 0.0) return 0.0;
  if (b < 0.0) invalid = true;
  return std::exp(e * logB);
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

// How the exponent m is found: from a fixed table of classes of the slope (Wischmeier & Smith,
// Govers, Nearing with those classes), or from beta of the slope (McCool, Nearing otherwise).
enum class Kind { WischmeierSmith, McCool, Govers, NearingClasses, NearingBeta };

constexpr bool HasClasses(Kind k) { return k != Kind::McCool && k != Kind::NearingBeta; }

struct Inputs {
  const ProjectState& s;
  const LsChoice& choice;
  const Rraster& area;
  Rraster& ls;
};

// D^(m+2) and 22.13^m: depend on m alone.
struct LengthTerms {
  double dPow;
  double plotPow;
};

inline LengthTerms TermsFor(double d, double m, bool& invalid) {
  return {Power(d, m + 2.0, invalid), Power(22.13, m, invalid)};
}

inline double McCoolBeta(double sinT, bool& invalid) {
  return (sinT / 0.0896) / (3.0 * Power(sinT, 0.8, invalid) + 0.56);
}

// The fixed exponents: the four classes of the Wischmeier & Smith and Nearing tables, and Govers'.
constexpr double kFixedExponent[5] = {0.5, 0.4, 0.3, 0.2, 0.755};
constexpr std::int8_t kGovers = 4;

// Per-thread tables (see DirectMemo). Few distinct (slope, aspect) pairs occur (on the bench
// terrain about 86 000 pairs in 14 million cells), while each costs several library calls.
using detail::BitsOf;
using detail::DirectMemo;

// Slope with a fixed exponent class: steepness and class.
struct ClassSlopeSlot {
  std::uint64_t key = 0;
  double s = 0.0;
  std::int8_t fixed = 0;
  bool invalid = false;
  bool used = false;
};

// Aspect and class: the denominator of L, D^(m+2) * x^m * 22.13^m.
struct ClassAspectSlot {
  std::uint64_t key = 0;
  double denominator = 0.0;
  bool invalid = false;
  bool used = false;
};

// (slope, aspect) with a fixed exponent class: all that a cell needs besides its area.
struct ClassPairSlot {
  std::uint64_t key = 0;
  double s = 0.0;
  double denominator = 0.0;
  std::int8_t fixed = 0;
  bool invalid = false;
  bool used = false;
};

// Slope with the exponent from beta.
struct BetaSlopeSlot {
  std::uint64_t key = 0;
  double s = 0.0;       // steepness (McCool: for a long slope)
  double sShort = 0.0;  // McCool: for a slope shorter than 5 map units
  double m = 0.0;
  LengthTerms t{};
  bool invalid = false;
  bool used = false;
};

// Aspect with the exponent from beta: the inlet width and its logarithm.
struct BetaAspectSlot {
  std::uint64_t key = 0;
  double x = 0.0;
  double logX = 0.0;
  bool invalid = false;
  bool used = false;
};

// (slope, aspect) with the exponent from beta.
struct BetaPairSlot {
  std::uint64_t key = 0;
  double s = 0.0;
  double sShort = 0.0;
  double xd = 0.0;  // x * D, which the slope length a / (x * D) of McCool divides by
  double denominator = 0.0;
  double exponent = 0.0;  // m + 1
  bool invalid = false;
  bool used = false;
};

// Pairs are looked up for every cell, the single values only when a pair is new, so the pair
// table gets the room.
constexpr int kPairBits = 16;
constexpr int kSingleBits = 14;

template <Kind K>
struct Memos {
  using SlopeSlot = std::conditional_t<HasClasses(K), ClassSlopeSlot, BetaSlopeSlot>;
  using AspectSlot = std::conditional_t<HasClasses(K), ClassAspectSlot, BetaAspectSlot>;
  using PairSlot = std::conditional_t<HasClasses(K), ClassPairSlot, BetaPairSlot>;
  explicit Memos(std::int64_t cells) : slope(cells), aspect(cells), pair(cells) {}
  DirectMemo<SlopeSlot, kSingleBits> slope;
  DirectMemo<AspectSlot, kSingleBits> aspect;
  DirectMemo<PairSlot, kPairBits> pair;
};

// Everything of one equation that is fixed for the whole run.
struct Constants {
  double d = 0.0;
  LengthTerms fixedTerms[5]{};
  double fixedExponentPlusOne[5]{};
  bool low = false;
  bool high = false;
  bool invalid = false;
  AtanBound a050{0.05};
  AtanBound a035{0.035};
  AtanBound a030{0.03};
  AtanBound a010{0.01};
  Constants(const ProjectState& s, const LsChoice& c)
      : d(s.Resolution), low(c.ratio == McCoolRatio::Low), high(c.ratio == McCoolRatio::High) {
    for (int i = 0; i < 5; ++i) {
      fixedTerms[i] = TermsFor(d, kFixedExponent[i], invalid);
      fixedExponentPlusOne[i] = kFixedExponent[i] + 1.0;
    }
  }
};

template <Kind K>
void FillSlope(const Constants& k, double theta, ClassSlopeSlot& e) {
  const double sinT = std::sin(theta);
  bool invalid = false;
  if constexpr (K == Kind::WischmeierSmith) {
    e.s = 65.41 * (sinT * sinT) + 4.56 * sinT + 0.065;
    e.fixed = k.a050.AtLeast(theta) ? 0 : k.a035.AtLeast(theta) ? 1 : k.a010.AtLeast(theta) ? 2 : 3;
  } else if constexpr (K == Kind::Govers) {
    e.s = Power(std::tan(theta) / 0.09, 1.45, invalid);
    e.fixed = kGovers;
  } else {
    // A value of exactly 0.05 joins the steeper class.
    e.fixed = k.a050.AtLeast(theta) ? 0 : k.a030.Over(theta) ? 1 : k.a010.AtLeast(theta) ? 2 : 3;
    e.s = 17.0 / (1.0 + Power(2.718281828, 2.3 - 6.1 * sinT, invalid)) - 1.5;
  }
  e.invalid = invalid;
}

template <Kind K>
void FillSlope(const Constants& k, double theta, BetaSlopeSlot& e) {
  const double sinT = std::sin(theta);
  bool invalid = false;
  if constexpr (K == Kind::McCool) {
    double beta = McCoolBeta(sinT, invalid);
    if (k.low) beta = beta * 0.5;
    if (k.high) beta = beta * 2.0;
    e.m = beta / (1.0 + beta);
    e.s = 100.0 * std::tan(theta) >= 9.0 ? 16.8 * sinT - 0.5 : 10.8 * sinT + 0.03;
    e.sShort = 3.0 * Power(sinT, 0.8, invalid) + 0.56;
    e.t = TermsFor(k.d, e.m, invalid);
  } else {
    const double beta = McCoolBeta(sinT, invalid);
    e.m = beta / (1.0 + beta);
    e.t = TermsFor(k.d, e.m, invalid);
    e.s = 17.0 / (1.0 + Power(2.718281828, 2.3 - 6.1 * sinT, invalid)) - 1.5;
  }
  e.invalid = invalid;
}

inline double InletWidth(double alpha) { return std::fabs(std::sin(alpha)) + std::fabs(std::cos(alpha)); }

template <Kind K>
const typename Memos<K>::SlopeSlot& SlopeOf(const Constants& k, Memos<K>& memo, float theta) {
  return memo.slope.Get(BitsOf(theta), [&](auto& e) { FillSlope<K>(k, theta, e); });
}

// A (slope, aspect) pair seen for the first time: from the tables of the single values.
template <Kind K>
void FillPair(const Constants& k, Memos<K>& memo, float theta, float alpha, ClassPairSlot& e) {
  const ClassSlopeSlot& st = SlopeOf<K>(k, memo, theta);
  const std::int8_t fixed = st.fixed;
  const std::uint64_t key = std::uint64_t{BitsOf(alpha)} | std::uint64_t(fixed) << 32;
  const ClassAspectSlot& at = memo.aspect.Get(key, [&](ClassAspectSlot& a) {
    bool invalid = false;
    const LengthTerms& t = k.fixedTerms[fixed];
    a.denominator = t.dPow * Power(InletWidth(alpha), kFixedExponent[fixed], invalid) * t.plotPow;
    // Any power of x fails only for x < 0, so the flag does not depend on the class.
    a.invalid = invalid;
  });
  e.s = st.s;
  e.fixed = fixed;
  e.denominator = at.denominator;
  e.invalid = st.invalid || at.invalid;
}

template <Kind K>
void FillPair(const Constants& k, Memos<K>& memo, float theta, float alpha, BetaPairSlot& e) {
  const BetaSlopeSlot& st = SlopeOf<K>(k, memo, theta);
  const BetaAspectSlot& at = memo.aspect.Get(BitsOf(alpha), [&](BetaAspectSlot& a) {
    a.x = InletWidth(alpha);
    // Power(x, e) takes the logarithm only where it gets to: x > 0, or x < 0 (flagged).
    a.invalid = a.x < 0.0;
    a.logX = a.x == 0.0 ? 0.0 : std::log(a.x);
  });
  bool invalid = st.invalid || at.invalid;
  e.s = st.s;
  e.sShort = st.sShort;
  e.xd = at.x * k.d;
  e.denominator = st.t.dPow * PowerOfLog(at.x, at.logX, st.m, invalid) * st.t.plotPow;
  e.exponent = st.m + 1.0;
  e.invalid = invalid;
}

// The pair slots are mostly outside the core's nearest caches: each cell asks for the slot of a
// cell this far ahead, which its library calls leave ample time to arrive.
constexpr std::int32_t kAhead = 8;

inline std::uint64_t PairKey(float theta, float alpha) {
  return std::uint64_t{BitsOf(theta)} << 32 | BitsOf(alpha);
}

template <Kind K>
void ComputeRows(const Inputs& in, const Constants& k, Memos<K>& memo, std::int32_t first, std::int32_t last,
                 std::atomic<bool>& failed) {
  bool invalid = k.invalid;
  const double dd = k.d * k.d;
  const std::int32_t cols = in.s.Cols;
  for (std::int32_t r = first; r <= last; ++r) {
    const std::int16_t* parcel = in.s.Parcels[r];
    const float* slope = in.s.Slope[r];
    const float* aspect = in.s.Aspect[r];
    const float* area = in.area[r];
    float* out = in.ls[r];
    for (std::int32_t c = 1; c <= cols; ++c) {
      if (c + kAhead <= cols) memo.pair.Prefetch(PairKey(slope[c + kAhead], aspect[c + kAhead]));
      if (parcel[c] == 0) {
        out[c] = 0.0f;
        continue;
      }
      const auto& e =
          memo.pair.Get(PairKey(slope[c], aspect[c]), [&](auto& p) { FillPair<K>(k, memo, slope[c], aspect[c], p); });
      invalid = invalid || e.invalid;
      const double a = area[c];
      double s = e.s;
      double exponent;
      if constexpr (HasClasses(K)) {
        exponent = k.fixedExponentPlusOne[e.fixed];
      } else {
        exponent = e.exponent;
        if constexpr (K == Kind::McCool) {
          if (!(a / e.xd >= 5.0)) s = e.sShort;
        }
      }
      const double numerator = Power(a + dd, exponent, invalid) - Power(a, exponent, invalid);
      out[c] = static_cast<float>(s * (numerator / e.denominator));
    }
  }
  if (invalid) failed.store(true, std::memory_order_relaxed);
}

// One set of tables per part of the grid that runs at the same time; kept over the whole equation.
template <Kind K>
class MemoPool {
 public:
  explicit MemoPool(std::int64_t cells) : cells_(cells) {}
  std::unique_ptr<Memos<K>> Take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<Memos<K>>(cells_);
    std::unique_ptr<Memos<K>> m = std::move(free_.back());
    free_.pop_back();
    return m;
  }
  void Give(std::unique_ptr<Memos<K>> m) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(m));
  }

 private:
  std::int64_t cells_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Memos<K>>> free_;
};

// Rows a worker takes at a time: few enough that a core slowed by other work holds up the block
// only briefly, enough that the shared counter is rarely touched.
constexpr std::int32_t kRowsPerTake = 4;

// One equation over the whole grid. Rows are computed in blocks on all cores; after each block
// its rows' progress texts and message processing follow in row order, so the caller sees the
// same sequence as from a row-by-row loop.
template <Kind K>
void RunEquation(const Inputs& in, StatusSink& status) {
  const std::int32_t rows = in.s.Rows;
  const std::int32_t block = std::max<std::int32_t>(16, rows / 50);
  std::int32_t shown = -1;
  std::atomic<bool> failed{false};
  const Constants constants(in.s, in.choice);
  MemoPool<K> memos(static_cast<std::int64_t>(rows) * in.s.Cols);
  for (std::int32_t first = 1; first <= rows; first += block) {
    status.cancel().ThrowIfRequested();
    const std::int32_t last = std::min(rows, first + block - 1);
    detail::ShareRows(first, last, in.s.Cols, kRowsPerTake, [&](std::atomic<std::int32_t>& next) {
      std::unique_ptr<Memos<K>> memo = memos.Take();
      for (std::int32_t a; (a = next.fetch_add(kRowsPerTake)) <= last;) {
        ComputeRows<K>(in, constants, *memo, a, std::min(last, a + kRowsPerTake - 1), failed);
      }
      memos.Give(std::move(memo));
    });
    if (failed.load()) throw Error("Invalid floating point operation");
    for (std::int32_t row = first; row <= last; ++row) {
      const double fraction = static_cast<double>(rows - row) / static_cast<double>(rows);
      const auto percent = static_cast<std::int32_t>(std::nearbyint(100.0 * (1.0 - fraction)));
      if (percent != shown) {
        status.Report({Stage::LS, percent});
        shown = percent;
      }
      status.ProcessMessages();
    }
  }
}

}  // namespace

void CalcLS(const ProjectState& s, const LsChoice& choice, const Rraster& area, Rraster& ls, StatusSink& status) {
  const auto fits = [&s](const auto& g) { return !g.empty() && g.rows() == s.Rows && g.cols() == s.Cols; };
  if (!fits(s.Parcels) || !fits(s.Slope) || !fits(s.Aspect) || !fits(area) || !fits(ls)) {
    throw Error("The grids of the run do not match " + std::to_string(s.Rows) + " rows and " +
                std::to_string(s.Cols) + " columns");
  }
  const Inputs in{s, choice, area, ls};
  switch (choice.equation) {
    case LsEquation::WischmeierSmith:
      RunEquation<Kind::WischmeierSmith>(in, status);
      break;
    case LsEquation::McCool:
      RunEquation<Kind::McCool>(in, status);
      break;
    case LsEquation::Govers:
      RunEquation<Kind::Govers>(in, status);
      break;
    case LsEquation::Nearing:
      if (choice.nearingExponent == NearingExponent::WischmeierSmith) {
        RunEquation<Kind::NearingClasses>(in, status);
      } else {
        RunEquation<Kind::NearingBeta>(in, status);
      }
      break;
  }
  status.Report({Stage::StepEnded});
}

}  // namespace hilvan
