#pragma once
// The one way the engine shares work between threads: OnWorkers starts and joins them and passes
// on the first exception; rows are shared through a counter the workers take from. Each row's
// cells depend only on their own inputs, so the split never changes a result. The cell sort and
// the routing pipeline run their own schedules on OnWorkers.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "raster/cores.h"

namespace hilvan::detail {

// Threads that work started on this thread may share: 0 for as many as the cores. A run that
// shares tiles among workers already gives each worker its part of the cores, so that tiles and
// the threads inside them never ask for more cores than the run was given.
inline thread_local unsigned tThreadsHere = 0;

inline unsigned WorkerCount() {
  const unsigned hw = std::clamp(Cores(), 1u, 8u);
  return tThreadsHere > 0 ? std::min(hw, tThreadsHere) : hw;
}

// Limits the threads of work started on this thread to `threads` while it lives.
class ThreadsHere {
 public:
  explicit ThreadsHere(unsigned threads) : before_(std::exchange(tThreadsHere, std::max(1u, threads))) {}
  ~ThreadsHere() { tThreadsHere = before_; }
  ThreadsHere(const ThreadsHere&) = delete;
  ThreadsHere& operator=(const ThreadsHere&) = delete;

 private:
  unsigned before_;
};

// A thread that keeps the exception its body ends with: Join() waits for it and rethrows that
// exception. The destructor waits too, so the thread never outlives what its body uses.
class Worker {
 public:
  template <typename Body>
  explicit Worker(Body&& body)
      : thread_([this, body = std::forward<Body>(body)]() mutable {
          try {
            body();
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  ~Worker() {
    if (thread_.joinable()) thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Join() {
    thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  std::exception_ptr failure_;
  std::thread thread_;  // last, so that failure_ exists before the body runs
};

// Calls body(w) for w = 0 .. workers - 1, each on a thread of its own (0 on this one), and
// rethrows the first exception of any of them (in the order of w) once all have ended.
template <typename Body>
void OnWorkers(unsigned workers, Body&& body) {
  std::vector<std::optional<Worker>> others(workers > 1 ? workers - 1 : 0);
  for (unsigned w = 1; w < workers; ++w) others[w - 1].emplace([&body, w] { body(w); });
  std::exception_ptr first;
  try {
    body(0u);
  } catch (...) {
    first = std::current_exception();
  }
  for (auto& other : others) {
    try {
      other->Join();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// How many workers `rows` rows of `cellsPerRow` cells are worth when each takes `take` rows at a
// time: one for little work, else no more than there are takes.
inline unsigned WorkersFor(std::int64_t rows, std::int64_t cellsPerRow, std::int64_t take) {
  if (rows * cellsPerRow < (1 << 15)) return 1;
  return static_cast<unsigned>(std::clamp<std::int64_t>((rows + take - 1) / take, 1, WorkerCount()));
}

// Runs work(next) on as many workers as the rows [first, last] are worth (see WorkersFor); the
// workers take `take` rows at a time from `next`, which starts at `first`, until it passes
// `last`. Rethrows the first exception of any worker.
template <typename Work>
void ShareRows(std::int32_t first, std::int32_t last, std::int64_t cellsPerRow, std::int32_t take, Work&& work) {
  std::atomic<std::int32_t> next{first};
  const unsigned workers = WorkersFor(static_cast<std::int64_t>(last) - first + 1, cellsPerRow, take);
  if (workers <= 1) {
    work(next);
    return;
  }
  OnWorkers(workers, [&](unsigned) { work(next); });
}

// Calls body(first, last) on disjoint row ranges covering [first, last], one even share per
// worker, in parallel when the range holds enough cells to be worth a thread. Rethrows the first
// exception of any part.
template <typename Body>
void ForRowRanges(std::int32_t first, std::int32_t last, std::int64_t cellsPerRow, Body&& body) {
  if (last < first) return;
  const std::int64_t rows = static_cast<std::int64_t>(last) - first + 1;
  const std::int64_t parts = WorkersFor(rows, cellsPerRow, 1);
  const auto take = static_cast<std::int32_t>((rows + parts - 1) / parts);
  ShareRows(first, last, cellsPerRow, take, [&](std::atomic<std::int32_t>& next) {
    for (std::int32_t a; (a = next.fetch_add(take)) <= last;) body(a, std::min(last, a + take - 1));
  });
}

}  // namespace hilvan::detail

