#pragma once
// Values that depend on stored floats alone (a slope, an aspect, a pair of them), kept per exact
// input bits. Slope and aspect grids hold few distinct values, since they come from differences
// of neighbouring heights, while each value costs one or more library calls. A hit returns the
// bits the same expression gave before, so no result changes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hilvan::detail {

// A direct-mapped table of slots. A Slot has a `key` (the input bits), a `used` flag and the
// values; a new key simply takes the place of the old one.
template <typename Slot, int MaxBits>
class DirectMemo {
 public:
  // Room for up to 2^MaxBits slots, fewer for a small grid of `cells` cells.
  explicit DirectMemo(std::int64_t cells) {
    int bits = 4;
    while (bits < MaxBits && (std::int64_t{1} << bits) < cells) ++bits;
    shift_ = 64 - bits;
    slots_.assign(std::size_t{1} << bits, Slot{});
  }

  // The slot of `key`, filled by fill(Slot&) the first time and after a collision.
  template <typename Fill>
  Slot& Get(std::uint64_t key, Fill&& fill) {
    Slot& slot = slots_[Index(key)];
    if (!slot.used || slot.key != key) {
      fill(slot);
      slot.key = static_cast<decltype(slot.key)>(key);
      slot.used = true;
    }
    return slot;
  }

  // Requests the slot of `key` ahead of a Get.
  void Prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[Index(key)]); }

 private:
  std::size_t Index(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> shift_);
  }
  int shift_ = 0;
  std::vector<Slot> slots_;
};

inline std::uint32_t BitsOf(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// One value per stored float.
template <typename Value>
class FloatMemo {
 public:
  explicit FloatMemo(std::int64_t cells) : slots_(cells) {}

  // The value for `v`, from `compute(Value&)` the first time and after a collision.
  template <typename Compute>
  const Value& Get(float v, Compute&& compute) {
    return slots_.Get(BitsOf(v), [&](Slot& slot) { compute(slot.value); }).value;
  }

  // Requests the slot of `v` ahead of a Get.
  void Prefetch(float v) const { slots_.Prefetch(BitsOf(v)); }

 private:
  struct Slot {
    std::uint32_t key = 0;
    bool used = false;
    Value value{};
  };
  DirectMemo<Slot, 15> slots_;
};

}  // namespace hilvan::detail
