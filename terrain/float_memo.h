#pragma once
// Values that depend on one stored float alone (a slope, an aspect), kept per exact input bits.
// Slope and aspect grids hold few distinct values, since they come from differences of
// neighbouring heights, while each value costs one or more library calls. A hit returns the bits
// the same expression gave before, so no result changes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hilvan::detail {

template <typename Value>
class FloatMemo {
 public:
  // Room for up to 2^15 values, fewer for a small grid of `cells` cells.
  explicit FloatMemo(std::int64_t cells) : bits_(SlotBitsFor(cells)), slots_(std::size_t{1} << bits_) {}

  // The value for `v`, from `compute(Value&)` the first time and after a collision.
  template <typename Compute>
  const Value& Get(float v, Compute&& compute) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Slot& slot = slots_[(bits * 0x9E3779B1u) >> (32 - bits_)];
    if (!slot.used || slot.bits != bits) {
      compute(slot.value);
      slot.bits = bits;
      slot.used = true;
    }
    return slot.value;
  }

 private:
  static int SlotBitsFor(std::int64_t cells) {
    int bits = 4;
    while (bits < 15 && (std::int64_t{1} << bits) < cells) ++bits;
    return bits;
  }
  struct Slot {
    std::uint32_t bits = 0;
    bool used = false;
    Value value{};
  };
  int bits_;
  std::vector<Slot> slots_;
};

}  // namespace hilvan::detail
