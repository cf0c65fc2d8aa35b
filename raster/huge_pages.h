#pragma once
// Large grids are walked in elevation order, which jumps across the whole block: with 4 KiB
// pages almost every access misses the address translation cache. Asking for transparent huge
// pages before a block is first written lets the kernel back it with 2 MiB pages.
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace hilvan::detail {

inline void AdviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (!data || bytes < 4 * kHuge) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  // Only advice: where the kernel declines, the block works as before.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

template <typename G>
void AdviseHugePages(const G& grid) {
  AdviseHugePages(grid.data(), grid.size() * sizeof(*grid.data()));
}

}  // namespace hilvan::detail
