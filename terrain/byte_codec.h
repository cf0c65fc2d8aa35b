#pragma once
// Bytes between the processes of a run tile by tile: plain records in the machine's order, written
// and read by the same program on every process of one architecture.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "raster/error.h"

namespace hilvan::tiled {

class Writer {
 public:
  template <typename T>
  void Put(const T& v) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &v, sizeof(T));
  }
  // The count, then the records.
  template <typename T>
  void PutVector(const std::vector<T>& v) {
    Put(static_cast<std::uint64_t>(v.size()));
    if (v.empty()) return;
    const std::size_t at = bytes.size();
    bytes.resize(at + v.size() * sizeof(T));
    std::memcpy(bytes.data() + at, static_cast<const void*>(v.data()), v.size() * sizeof(T));
  }
  std::vector<std::byte> Take() { return std::move(bytes); }
  std::vector<std::byte> bytes;
};

// Throws Error with `cutShort` when the bytes end before what is read.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> b, std::string cutShort = "A message between processes is cut short")
      : b_(b), cutShort_(std::move(cutShort)) {}
  bool More() const { return at_ < b_.size(); }
  std::size_t Left() const { return b_.size() - at_; }
  template <typename T>
  T Get() {
    T v;
    Need(sizeof(T));
    std::memcpy(&v, b_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  bool GetBool() {
    const auto b = Get<std::uint8_t>();
    if (b > 1) throw Error(cutShort_);
    return b == 1;
  }
  template <typename T>
  std::vector<T> GetVector() {
    const auto count = Get<std::uint64_t>();
    if (count > Left() / sizeof(T)) throw Error(cutShort_);
    std::vector<T> v(static_cast<std::size_t>(count));
    if (count > 0) std::memcpy(static_cast<void*>(v.data()), b_.data() + at_, v.size() * sizeof(T));
    at_ += v.size() * sizeof(T);
    return v;
  }

 private:
  void Need(std::size_t n) const {
    if (Left() < n) throw Error(cutShort_);
  }
  std::span<const std::byte> b_;
  std::string cutShort_;
  std::size_t at_ = 0;
};

}  // namespace hilvan::tiled
