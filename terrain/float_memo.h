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
    const std::uint32_t bits = BitsOf(v);
    Slot& slot = slots_[SlotOf(bits)];
    if (!slot.used || slot.bits != bits) {
      compute(slot.value);
      slot.bits = bits;
      slot.used = true;
    }
    return slot.value;
  }

  // Requests the slot of `v` ahead of a Get.
  void Prefetch(float v) const { __builtin_prefetch(&slots_[SlotOf(BitsOf(v))]); }

 private:
  static std::uint32_t BitsOf(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
  }
  std::size_t SlotOf(std::uint32_t bits) const { return (bits * 0x9E3779B1u) >> (32 - bits_); }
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
