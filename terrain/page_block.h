#pragma once
// A block of whole 2 MiB pages that one stage of a run can hand to the next. A page written once
// costs next to nothing to write again, while a fresh page must first be faulted in and cleared
// by the kernel, which on a virtual machine can take longer than the pass that fills it.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "raster/grid.h"
#include "raster/huge_pages.h"

namespace hilvan::detail {

class PageBlock {
 public:
  static constexpr std::size_t kPage = std::size_t{1} << 21;

  static std::size_t RoundUp(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

  PageBlock() = default;
  // At least `bytes` (> 0), advised for huge pages; throws std::bad_alloc when memory runs out.
  explicit PageBlock(std::size_t bytes) : bytes_(RoundUp(bytes)) {
    data_.reset(static_cast<std::byte*>(std::aligned_alloc(kPage, bytes_)));
    if (!data_) throw std::bad_alloc();
    AdviseHugePages(data_.get(), bytes_);
  }

  std::byte* data() const { return data_.get(); }
  std::size_t size() const { return data_ ? bytes_ : 0; }

  // Gives the memory back to the system now, keeping the block: the whole pages among the first
  // `bytes` read as zero afterwards.
  void Discard(std::size_t bytes) {
#if defined(__linux__)
    if (data_ && bytes >= kPage) madvise(data_.get(), std::min(bytes, bytes_) / kPage * kPage, MADV_DONTNEED);
#else
    (void)bytes;
#endif
  }

  // The block for an owner of its own, freed with std::free; this one is empty afterwards.
  std::byte* Take() {
    bytes_ = 0;
    return data_.release();
  }

 private:
  std::unique_ptr<std::byte[], FreeDeleter> data_;
  std::size_t bytes_ = 0;
};

}  // namespace hilvan::detail
