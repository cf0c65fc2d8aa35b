#pragma once
// Splits independent per-row work over the cores. Each row's cells depend only on their own
// inputs, so the split never changes a result.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace hilvan::detail {

inline unsigned WorkerCount() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 1u, 8u);
}

// Calls body(w) for w = 0 .. workers - 1, each on a thread of its own (0 on this one), and
// rethrows the first exception of any of them once all have ended.
template <typename Body>
void OnWorkers(unsigned workers, Body&& body) {
  std::vector<std::exception_ptr> failures(workers);
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  auto run = [&](unsigned w) {
    try {
      body(w);
    } catch (...) {
      failures[w] = std::current_exception();
    }
  };
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(run, w);
  run(0);
  for (auto& t : threads) t.join();
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

// Calls body(first, last) on disjoint row ranges covering [first, last], in parallel when the
// range holds enough cells to be worth a thread. Rethrows the first exception of any part.
template <typename Body>
void ForRowRanges(std::int32_t first, std::int32_t last, std::int64_t cellsPerRow, Body&& body) {
  if (last < first) return;
  const std::int64_t rows = static_cast<std::int64_t>(last) - first + 1;
  unsigned parts = WorkerCount();
  if (rows * cellsPerRow < (1 << 15)) parts = 1;
  parts = static_cast<unsigned>(std::min<std::int64_t>(parts, rows));
  if (parts <= 1) {
    body(first, last);
    return;
  }
  auto bounds = [&](unsigned p) { return first + static_cast<std::int32_t>(rows * p / parts); };
  OnWorkers(parts, [&](unsigned p) { body(bounds(p), bounds(p + 1) - 1); });
}

}  // namespace hilvan::detail
