#pragma once
// Parcel numbers that arrive as reals (a GIS raster, an array): kept when they fit the parcel
// grid's integers, else renumbered.
#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace hilvan {

// The parcel numbers of a map read as reals. In the range of the grid's integers they are kept;
// otherwise all of them are renumbered 1..K in ascending order, 0 staying 0.
class ParcelNumbers {
 public:
  static constexpr std::size_t kMaxParcels = 32767;

  void Add(double v) {
    if (v >= -32768 && v <= 32767) {
      small_.set(static_cast<std::size_t>(static_cast<std::int32_t>(v) + 32768));
      return;
    }
    outOfRange_ = true;
    if (v == last_ || large_.size() > kMaxParcels) return;
    last_ = v;
    large_.insert(v);
  }
  bool NeedsRenumbering() const { return outOfRange_; }

  // The ascending list of the distinct non-zero numbers; empty optional when there are too many.
  std::optional<std::vector<double>> Distinct() const {
    std::vector<double> all;
    for (std::size_t i = 0; i < small_.size(); ++i)
      if (small_.test(i) && i != 32768) all.push_back(static_cast<double>(static_cast<std::int32_t>(i) - 32768));
    all.insert(all.end(), large_.begin(), large_.end());
    if (all.size() > kMaxParcels) return std::nullopt;
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  std::bitset<65536> small_;
  std::set<double> large_;
  double last_ = 0;  // 0 is never out of range, so it never matches a first large value
  bool outOfRange_ = false;
};

}  // namespace hilvan
