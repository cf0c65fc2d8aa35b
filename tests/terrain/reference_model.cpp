/*
 * Computes upslope areas and LS factors one cell at a time, with plain loops and double arithmetic
 * stored as float. The cells are sorted by elevation and visited from highest to lowest; each
 * passes its gathered area plus its own to lower neighbours under one of three routing methods,
 * optionally sending flow around flat pits to their outlets. The LS part then combines that area
 * with slope and aspect through the chosen equation. Both results are flat row-major arrays that
 * include the border ring, so the areas can be handed straight to the LS step.
 */
#include "reference_model.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "terrain/pit_correction.h"

namespace hilvan::reference {

// Sorts k[lo..hi] ascending, both ends included, and moves r and c along. The sort is not stable,
// and its exact swaps decide the routing order of level cells: keys 3, 3, 1, 1 for (1,1), (1,2),
// (2,1), (2,2) end as (2,1), (2,2), (1,1), (1,2). Another sort, even a stable one, can change the
// areas. The range must not be empty, since the pivot is read at once.
void QuickSortCells(std::vector<float>& k, std::vector<std::int16_t>& r, std::vector<std::int16_t>& c,
                    std::int64_t lo, std::int64_t hi) {
  std::int64_t i = lo, j = hi;
  // Copied by value, because the swaps below may move the pivot element.
  const float pivot = k[(lo + hi) / 2];
  do {
    while (k[i] < pivot) i = i + 1;
    while (k[j] > pivot) j = j - 1;
    if (i <= j) {
      std::swap(k[i], k[j]);
      std::swap(r[i], r[j]);
      std::swap(c[i], c[j]);
      i = i + 1;
      j = j - 1;
    }
  } while (!(i > j));
  if (lo < j) QuickSortCells(k, r, c, lo, j);
  if (i < hi) QuickSortCells(k, r, c, i, hi);
}

namespace {

// Neighbour n = 0..7: row offset -1, 0, +1 outside, column offset -1, 0, +1 inside, centre skipped.
constexpr int kRowOffset[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
constexpr int kColOffset[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

bool IsDiagonal(int n) { return kRowOffset[n] != 0 && kColOffset[n] != 0; }

// One routing call: the grids of the state addressed by (row, col), border ring included.
class Router {
 public:
  Router(const ProjectState& s, RoutingMethod method, std::int32_t connectivity, bool pit)
      : s_(s), method_(method), p_(connectivity), pit_(pit),
        area_(Size(), 0.0f), processed_(Size(), 0) {}

  // Works once per Router, as areas, processed marks and pit inflows accumulate in the members.
  // Going from high to low means a cell has normally gathered its inflow before it sends anything
  // on.
  Areas Run() {
    const std::int64_t n = static_cast<std::int64_t>(s_.Rows) * s_.Cols;
    if (pit_) {
      // Pits are found by the engine's detection, which is a direct transcription already.
      pits_ = DetectPits(s_, pitGrid_);
      // The false flag tells the caller that nothing was routed; the areas are then all zero.
      if (AnyPitWithoutOutlet(pits_)) return {std::vector<float>(Size(), 0.0f), false};
    }
    // The cells in ascending order of elevation, from row-major order.
    std::vector<float> keys(static_cast<std::size_t>(n) + 1);
    // Index 0 stays unused, so the cells occupy 1..n as the sort call expects.
    std::vector<std::int16_t> rows(keys.size()), cols(keys.size());
    std::int64_t i = 0;
    for (std::int32_t r = 1; r <= s_.Rows; ++r) {
      for (std::int32_t c = 1; c <= s_.Cols; ++c) {
        i = i + 1;
        keys[i] = s_.Dem[r][c];
        rows[i] = static_cast<std::int16_t>(r);
        cols[i] = static_cast<std::int16_t>(c);
      }
    }
    if (n >= 1) QuickSortCells(keys, rows, cols, 1, n);

    for (std::int64_t k = n; k >= 1; --k) {
      const int r = rows[k], c = cols[k];
      // Parcel 0 cells are skipped before being marked, so they can still receive flow but pass
      // none on.
      if (Parcel(r, c) == 0) continue;
      const double res = s_.Resolution;
      // With pits the plan area counts, otherwise the area along the slope: for 10 m cells and a
      // slope of 0.0996687 rad, 100 / cos gives about 100.5.
      own_ = pit_ ? res * res : res * res / std::cos(static_cast<double>(s_.Slope[r][c]));
      bool half = true;
      switch (method_) {
        case RoutingMethod::SteepestDescent:
          SteepestDescent(r, c);
          break;
        case RoutingMethod::MultipleFlow:
          MultipleFlow(r, c);
          break;
        default:
          half = FluxDecomposition(r, c);
          break;
      }
      // Marked only after routing; from here on steepest descent and multiple flow no longer
      // choose this cell, so level cells cannot send flow back and forth.
      Processed(r, c) = 1;
      // Added after the outflow was taken, so the half cell shows in the cell's own result but is
      // not passed downhill.
      if (half) Add(r, c, res * res / 2.0);
    }
    if (pit_) {
      for (std::int32_t r = 1; r <= s_.Rows; ++r) {
        for (std::int32_t c = 1; c <= s_.Cols; ++c) {
          if (const std::int32_t k = pitGrid_[r][c]; k != 0) {
            // Replaces whatever the pit cell gathered by itself: an inflow of 5 into a pit of four
            // cells gives 1.25 in each.
            Area(r, c) = static_cast<float>(pits_[k].Inflow / static_cast<double>(pits_[k].CellCount));
          }
        }
      }
    }
    return {area_, true};
  }

 private:
  std::size_t Size() const { return static_cast<std::size_t>(s_.Rows + 2) * static_cast<std::size_t>(s_.Cols + 2); }
  // The stride is Cols + 2 because of the border ring; with 5 columns, (2, 3) is at 2 * 7 + 3 =
  // 17.
  std::size_t At(int r, int c) const { return static_cast<std::size_t>(r) * (s_.Cols + 2) + c; }
  float& Area(int r, int c) { return area_[At(r, c)]; }
  std::int16_t& Processed(int r, int c) { return processed_[At(r, c)]; }
  double Z(int r, int c) const { return s_.Dem[r][c]; }
  std::int16_t Parcel(int r, int c) const { return s_.Parcels[r][c]; }
  double Outflow(int r, int c) { return static_cast<double>(Area(r, c)) + own_; }
  std::int32_t Pit(int r, int c) const { return pit_ ? pitGrid_[r][c] : 0; }

  // Rounds to float after every addition, so the order in which amounts arrive can affect the last
  // digits.
  void Add(int r, int c, double amount) { Area(r, c) = static_cast<float>(static_cast<double>(Area(r, c)) + amount); }

  // An amount passing from (r, c) into (nr, nc): whole within a parcel, P % across a border.
  double Passing(int r, int c, int nr, int nc, double x) const {
    return Parcel(nr, nc) == Parcel(r, c) ? x : p_ * x / 100.0;
  }
  void Transfer(int r, int c, int nr, int nc, double x) { Add(nr, nc, Passing(r, c, nr, nc, x)); }

  // What would enter a cell of pit k goes to the pit's outlet and counts as the pit's inflow.
  void RedirectToOutlet(int r, int c, std::int32_t k, double x, bool inflowBeforeBorder) {
    // The parcel border that counts is the one between the sender and the outlet, not the pit
    // cell. Steepest descent and multiple flow book the whole amount as inflow, flux decomposition
    // only what arrives: at 50 % across a border, 1 is booked as 1 or as 0.5.
    const int orow = pits_[k].OutletRow, ocol = pits_[k].OutletCol;
    const double arrives = Passing(r, c, orow, ocol, x);
    pits_[k].Inflow += inflowBeforeBorder ? x : arrives;
    Add(orow, ocol, arrives);
  }

  void SteepestDescent(int r, int c) {
    const double o = Outflow(r, c);
    double m = 9999999.0;
    int best = -1;
    for (int n = 0; n < 8; ++n) {
      const int nr = r + kRowOffset[n], nc = c + kColOffset[n];
      const bool low = pit_ ? Z(nr, nc) <= Z(r, c) : Z(nr, nc) < Z(r, c);
      // Strictly lower than the best so far, so the first of equal neighbours in offset order
      // wins.
      if (Z(nr, nc) < m && low && Processed(nr, nc) == 0) {
        m = Z(nr, nc);
        best = n;
      }
    }
    // Without a target the outflow goes nowhere.
    if (best < 0) return;
    const int br = r + kRowOffset[best], bc = c + kColOffset[best];
    if (const std::int32_t k = Pit(br, bc); k != 0) {
      RedirectToOutlet(r, c, k, o, true);
    } else {
      Transfer(r, c, br, bc, o);
    }
  }

  void MultipleFlow(int r, int c) {
    const double res = s_.Resolution;
    double share[8];
    double sum = 0.0;
    for (int n = 0; n < 8; ++n) {
      const int nr = r + kRowOffset[n], nc = c + kColOffset[n];
      const double distance = IsDiagonal(n) ? res * std::sqrt(2.0) : res;
      const double weight = IsDiagonal(n) ? std::sqrt(2.0) / 4.0 : 0.5;
      if (Z(nr, nc) >= Z(r, c)) {
        share[n] = 0.0;
      } else if (Processed(nr, nc) == 1) {
        share[n] = 0.0;
      } else {
        share[n] = (Z(r, c) - Z(nr, nc)) / distance;
        // Blocked neighbours stay out of the sum, so the others share the whole outflow. For equal
        // drops a straight neighbour gets twice the share of a diagonal one: drop / (2 res)
        // against drop / (4 res).
        sum = sum + share[n] * weight;
      }
    }
    for (int n = 0; n < 8; ++n) {
      // Also keeps the division below away from a zero sum, since a positive share implies a
      // positive sum.
      if (!(share[n] > 0.0)) continue;
      const int nr = r + kRowOffset[n], nc = c + kColOffset[n];
      const double weight = IsDiagonal(n) ? std::sqrt(2.0) / 4.0 : 0.5;
      const double x = (static_cast<double>(Area(r, c)) + own_) * share[n] * weight / sum;
      if (const std::int32_t k = Pit(nr, nc); k != 0) {
        RedirectToOutlet(r, c, k, x, true);
      } else {
        Transfer(r, c, nr, nc, x);
      }
    }
  }

  // Returns whether the cell gets its half cell area.
  bool FluxDecomposition(int r, int c) {
    const double o = Outflow(r, c);
    const double a = s_.Aspect[r][c];
    const double cs = std::fabs(std::cos(a));
    const double sn = std::fabs(std::sin(a));
    // The two fractions add up to 1; an aspect of 2.0 sends about 0.69 east and 0.31 south.
    const double fNS = cs / (sn + cs);
    const double fEW = sn / (sn + cs);
    const double pi = 3.14159265358979323846;
    int t1r, t1c, t2r, t2c;
    double f1, f2;
    if (0.0 <= a && a <= pi / 2.0) {
      t1r = r - 1, t1c = c, f1 = o * fNS, t2r = r, t2c = c + 1, f2 = o * fEW;
    } else if (pi / 2.0 < a && a < pi) {
      t1r = r, t1c = c + 1, f1 = o * fEW, t2r = r + 1, t2c = c, f2 = o * fNS;
    } else if (pi <= a && a <= 3.0 * pi / 2.0) {
      t1r = r + 1, t1c = c, f1 = o * fNS, t2r = r, t2c = c - 1, f2 = o * fEW;
    } else {
      t1r = r, t1c = c - 1, f1 = o * fEW, t2r = r - 1, t2c = c, f2 = o * fNS;
    }

    // A target in a pit: the whole outflow goes to the pit's outlet, and no half cell area.
    if (pit_ && (Pit(t1r, t1c) != 0 || Pit(t2r, t2c) != 0)) {
      // Tested before elevation and processed marks, which therefore play no part here; if both
      // targets lie in pits, the first one's pit takes everything.
      const std::int32_t k = Pit(t1r, t1c) != 0 ? Pit(t1r, t1c) : Pit(t2r, t2c);
      RedirectToOutlet(r, c, k, o, false);
      return false;
    }

    if (Processed(t1r, t1c) == 1) {
      if (Processed(t2r, t2c) == 1) {
        f1 = 0.0;
        f2 = 0.0;
      } else {
        f2 = f2 + f1;
        f1 = 0.0;
      }
    } else if (Processed(t2r, t2c) == 1) {
      f1 = f1 + f2;
      f2 = 0.0;
    }

    // Level targets receive too, unlike in the fallback at the end, which wants strictly lower
    // ground.
    const bool receives1 = Z(t1r, t1c) <= Z(r, c);
    const bool receives2 = Z(t2r, t2c) <= Z(r, c);
    const bool same1 = Parcel(t1r, t1c) == Parcel(r, c);
    const bool same2 = Parcel(t2r, t2c) == Parcel(r, c);
    if (!receives1 && !receives2) {
      f1 = 0.0;
      f2 = 0.0;
    } else if (!receives1) {
      // One target receives: both shares go to it, P % of them across a parcel border.
      f2 = same2 ? f2 + f1 : p_ * (f1 + f2) / 100.0;
      f1 = 0.0;
      Add(t2r, t2c, f2);
    } else if (!receives2) {
      f1 = same1 ? f1 + f2 : p_ * (f1 + f2) / 100.0;
      f2 = 0.0;
      Add(t1r, t1c, f1);
    } else {
      if (!same1) f1 = p_ * f1 / 100.0;
      if (!same2) f2 = p_ * f2 / 100.0;
      Add(t1r, t1c, f1);
      Add(t2r, t2c, f2);
    }

    // Neither target took anything: the lowest unprocessed lower neighbour, whatever its parcel.
    if (f1 == 0.0 && f2 == 0.0) {
      double m = 99999.0;
      int best = -1;
      for (int n = 0; n < 8; ++n) {
        const int nr = r + kRowOffset[n], nc = c + kColOffset[n];
        if (Z(nr, nc) < m && Z(nr, nc) < Z(r, c) && Processed(nr, nc) == 0) {
          m = Z(nr, nc);
          best = n;
        }
      }
      // Sends the full outflow o, since f1 and f2 have been zeroed by now.
      if (best >= 0) Transfer(r, c, r + kRowOffset[best], c + kColOffset[best], o);
    }
    return true;
  }

  const ProjectState& s_;
  RoutingMethod method_;
  double p_;
  bool pit_;
  std::vector<float> area_;
  std::vector<std::int16_t> processed_;
  // Own area of the cell being routed, set by Run before each routing call.
  double own_ = 0.0;
  PitGrid pitGrid_;
  std::vector<PitRecord> pits_;
};

// b to the power e: 1 for e = 0, 0 for b = 0, else exp(e ln b).
double Power(double b, double e) {
  // Tested first, so 0 to the power 0 is 1. Zero bases are caught next because their logarithm is
  // infinite; a negative base yields NaN.
  if (e == 0.0) return 1.0;
  if (b == 0.0) return 0.0;
  return std::exp(e * std::log(b));
}

// For a 10 % gradient (sine 0.0995) beta is about 1.07, giving exponents near 0.52, or 0.35 for
// Low and 0.68 for High. On flat ground beta and the exponent are 0, which makes the length factor
// 1.
double McCoolExponent(double sinTheta, RillRatio ratio) {
  double beta = (sinTheta / 0.0896) / (3.0 * Power(sinTheta, 0.8) + 0.56);
  if (ratio == RillRatio::Low) beta = beta * 0.5;
  if (ratio == RillRatio::High) beta = beta * 2.0;
  return beta / (1.0 + beta);
}

double CellLs(const LsChoice& choice, double theta, double alpha, double a, double d) {
  const double x = std::fabs(std::sin(alpha)) + std::fabs(std::cos(alpha));
  const double at = std::atan(theta);
  const double sinTheta = std::sin(theta);
  double m = 0.0, s = 0.0;
  switch (choice.equation) {
    case Equation::WischmeierSmith:
      m = at >= 0.05 ? 0.5 : at >= 0.035 ? 0.4 : at >= 0.01 ? 0.3 : 0.2;
      s = 65.41 * (sinTheta * sinTheta) + 4.56 * sinTheta + 0.065;
      break;
    case Equation::McCool:
      m = McCoolExponent(sinTheta, choice.ratio);
      // The steepness formula depends on slope length: with d = 10 and x = 1, an area of 50 gives
      // exactly 5 and the long-slope branch, 40 gives 4 and the short one.
      if (a / (x * d) >= 5.0) {
        s = 100.0 * std::tan(theta) >= 9.0 ? 16.8 * sinTheta - 0.5 : 10.8 * sinTheta + 0.03;
      } else {
        s = 3.0 * Power(sinTheta, 0.8) + 0.56;
      }
      break;
    case Equation::Govers:
      m = 0.755;
      s = Power(std::tan(theta) / 0.09, 1.45);
      break;
    case Equation::Nearing:
      if (choice.nearingWithWischmeierExponent) {
        // Exactly 0.05 matches none of the ranges and reaches the final 0.5. The 0.4 class starts
        // above 0.03 here, so 0.032 gives 0.4 where Wischmeier-Smith gives 0.3.
        m = at > 0.05 ? 0.5 : at > 0.03 && at < 0.05 ? 0.4 : at >= 0.01 && at <= 0.03 ? 0.3 : at < 0.01 ? 0.2 : 0.5;
      } else {
        m = McCoolExponent(sinTheta, RillRatio::Moderate);
      }
      s = 17.0 / (1.0 + Power(2.718281828, 2.3 - 6.1 * sinTheta)) - 1.5;
      break;
  }
  // With a = 500, d = 10, x = 1.4142 and m = 0.5 this is 3516.6 / 1769.1, about 1.988; times a
  // steepness of 1.1664 the LS is 2.3185.
  const double l = (Power(a + d * d, m + 1.0) - Power(a, m + 1.0)) / (Power(d, m + 2.0) * Power(x, m) * Power(22.13, m));
  return s * l;
}

}  // namespace

Areas UpslopeArea(const ProjectState& s, RoutingMethod method, std::int32_t connectivity, bool pit) {
  return Router(s, method, connectivity, pit).Run();
}

// The area array must use the bordered layout of UpslopeArea. Parcel 0 cells and the border ring
// keep 0.
std::vector<float> LsFactor(const ProjectState& s, const LsChoice& choice, const std::vector<float>& area) {
  std::vector<float> ls(area.size(), 0.0f);
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    for (std::int32_t c = 1; c <= s.Cols; ++c) {
      if (s.Parcels[r][c] == 0) continue;
      const std::size_t i = static_cast<std::size_t>(r) * (s.Cols + 2) + c;
      ls[i] = static_cast<float>(CellLs(choice, s.Slope[r][c], s.Aspect[r][c], area[i], s.Resolution));
    }
  }
  return ls;
}

}  // namespace hilvan::reference
