#pragma once
// What the tests of runs tile by tile share: processes as threads of one test, exchanging through
// shared memory, and a comparison of results bit for bit.
#include <barrier>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "raster/error.h"
#include "raster/grid.h"
#include "terrain/run.h"
#include "terrain/synthetic_terrain.h"
#include "terrain/tiled_run.h"

namespace hilvan::test {

class ThreadGroup {
 public:
  explicit ThreadGroup(int size) : size_(size), barrier_(size), boxes_(static_cast<std::size_t>(size * size)),
                                   failures_(static_cast<std::size_t>(size)), queues_(static_cast<std::size_t>(size)) {}

  class Member final : public tiled::Exchange {
   public:
    Member(ThreadGroup& g, int rank) : g_(g), rank_(rank) {}
    int Rank() const override { return rank_; }
    int Size() const override { return g_.size_; }
    std::vector<std::vector<std::byte>> AllToAll(std::vector<std::vector<std::byte>> out) override {
      for (int p = 0; p < g_.size_; ++p) g_.boxes_[static_cast<std::size_t>(rank_ * g_.size_ + p)] = std::move(out[static_cast<std::size_t>(p)]);
      g_.barrier_.arrive_and_wait();
      std::vector<std::vector<std::byte>> in(static_cast<std::size_t>(g_.size_));
      for (int p = 0; p < g_.size_; ++p) in[static_cast<std::size_t>(p)] = g_.boxes_[static_cast<std::size_t>(p * g_.size_ + rank_)];
      g_.barrier_.arrive_and_wait();
      return in;
    }
    void Agree(const std::string& failure) override {
      g_.failures_[static_cast<std::size_t>(rank_)] = failure;
      g_.barrier_.arrive_and_wait();
      std::string first;
      for (const auto& f : g_.failures_)
        if (first.empty()) first = f;
      g_.barrier_.arrive_and_wait();
      if (!first.empty()) throw Error(first);
    }
    // As MPI's synchronous send: back once the receiver has taken the message.
    void Send(int to, const std::vector<std::byte>& bytes) override {
      Mailbox& box = g_.mail_[static_cast<std::size_t>(to)];
      std::unique_lock<std::mutex> lock(box.mutex);
      box.waiting.push_back({rank_, bytes});
      const std::uint64_t mine = ++box.sent;
      box.changed.notify_all();
      box.changed.wait(lock, [&] { return box.taken >= mine; });
    }
    std::optional<Message> Receive(std::chrono::milliseconds wait) override {
      Mailbox& box = g_.mail_[static_cast<std::size_t>(rank_)];
      std::unique_lock<std::mutex> lock(box.mutex);
      if (!box.changed.wait_for(lock, wait, [&] { return !box.waiting.empty(); })) return std::nullopt;
      Message m = std::move(box.waiting.front());
      box.waiting.pop_front();
      ++box.taken;
      box.changed.notify_all();
      return m;
    }
    void Post(int to, std::vector<std::byte> bytes) override {
      const std::lock_guard lock(g_.m_);
      g_.queues_[static_cast<std::size_t>(to)].emplace_back(rank_, std::move(bytes));
      ++posted_;
      g_.cv_.notify_all();
    }
    bool Take(int& from, std::vector<std::byte>& bytes) override {
      const std::lock_guard lock(g_.m_);
      auto& queue = g_.queues_[static_cast<std::size_t>(rank_)];
      if (queue.empty()) return false;
      from = queue.front().first;
      bytes = std::move(queue.front().second);
      queue.pop_front();
      return true;
    }
    // Under one lock the state of every member is seen at once: the work apart is over when every
    // member waits here and no queue holds a message.
    Idle AwaitMessage(bool done) override {
      std::unique_lock lock(g_.m_);
      const auto& mine = g_.queues_[static_cast<std::size_t>(rank_)];
      if (!mine.empty()) return Idle::Message;
      const std::uint64_t epoch = g_.epoch_;
      ++g_.idle_;
      g_.notDone_ += done ? 0 : 1;
      for (;;) {
        if (g_.epoch_ != epoch) return g_.over_;
        if (!mine.empty()) {
          --g_.idle_;
          g_.notDone_ -= done ? 0 : 1;
          return Idle::Message;
        }
        bool empty = true;
        for (const auto& q : g_.queues_) empty = empty && q.empty();
        if (g_.idle_ == g_.size_ && empty) {
          g_.over_ = g_.notDone_ == 0 ? Idle::AllDone : Idle::AllWaiting;
          g_.idle_ = g_.notDone_ = 0;
          ++g_.epoch_;
          g_.cv_.notify_all();
          return g_.over_;
        }
        g_.cv_.wait(lock);
      }
    }
    std::uint64_t Posted() const override { return posted_; }

   private:
    ThreadGroup& g_;
    int rank_;
    std::uint64_t posted_ = 0;
  };

 private:
  int size_;
  std::barrier<> barrier_;
  std::vector<std::vector<std::byte>> boxes_;
  std::vector<std::string> failures_;
  struct Mailbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<tiled::Exchange::Message> waiting;
    std::uint64_t sent = 0, taken = 0;
  };
  std::vector<Mailbox> mail_ = std::vector<Mailbox>(static_cast<std::size_t>(size_));
  // Messages between the members, and the members that wait for one.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::deque<std::pair<int, std::vector<std::byte>>>> queues_;
  int idle_ = 0, notDone_ = 0;
  std::uint64_t epoch_ = 0;
  tiled::Exchange::Idle over_ = tiled::Exchange::Idle::AllDone;
};

// Cells whose bits differ, as "row,col: a vs b" for the first few.
inline std::string Differences(const Rraster& a, const Rraster& b) {
  std::string out;
  int count = 0;
  for (std::int32_t r = 1; r <= a.rows(); ++r) {
    for (std::int32_t c = 1; c <= a.cols(); ++c) {
      if (std::memcmp(&a[r][c], &b[r][c], sizeof(float)) == 0) continue;
      if (++count <= 5) out += std::to_string(r) + "," + std::to_string(c) + ": " + std::to_string(a[r][c]) + " vs " + std::to_string(b[r][c]) + "; ";
    }
  }
  return count == 0 ? std::string() : std::to_string(count) + " cells differ: " + out;
}

// The whole-grid run of a copy of `s` in the stable order.
inline Rraster InMemory(const ProjectState& original, RunCommand command, const ModelChoice& choice) {
  ProjectState s;
  s.Rows = original.Rows;
  s.Cols = original.Cols;
  s.Resolution = original.Resolution;
  s.DemNoData = original.DemNoData;
  s.NoDataValue = original.NoDataValue;
  s.Dem.Resize(s.Rows, s.Cols);
  s.Parcels.Resize(s.Rows, s.Cols);
  std::memcpy(s.Dem.data(), original.Dem.data(), s.Dem.size() * sizeof(float));
  std::memcpy(s.Parcels.data(), original.Parcels.data(), s.Parcels.size() * sizeof(std::int16_t));
  NullStatusSink quiet;
  Rraster result;
  EXPECT_EQ(ComputeModel(s, command, [&] { return choice; }, quiet, result), RunOutcome::Done);
  return result;
}

// Generated terrain with what a fill must handle: a flat-bottomed hollow inside, one cut into the
// grid's edge, a closed basin across a whole block, nodata along an edge and inside, a NaN cell.
inline ProjectState Hollowed(std::int32_t rows, std::int32_t cols, std::uint32_t seed) {
  ProjectState s;
  MakeSyntheticTerrain(s, {rows, cols, 10.0, seed});
  const auto carve = [&](std::int32_t r0, std::int32_t c0, std::int32_t r1, std::int32_t c1, float depth) {
    const float bottom = s.Dem[r0][c0] - depth;
    for (std::int32_t r = r0; r <= r1; ++r)
      for (std::int32_t c = c0; c <= c1; ++c) s.Dem[r][c] = bottom;
  };
  // Deeper than the terrain falls across them, so that no neighbour lies lower.
  carve(10, 10, 17, 22, 12.0f);
  carve(rows - 5, 30, rows, 41, 12.0f);  // reaches the southern edge
  carve(28, 3, 40, 25, 15.0f);
  s.DemNoData.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0);
  for (std::int32_t r = 1; r <= rows; ++r)
    for (std::int32_t c = cols - 3 + (r % 3); c <= cols; ++c) s.DemNoData[static_cast<std::size_t>(r - 1) * cols + (c - 1)] = 1;
  for (std::int32_t r = 45; r <= 48; ++r)
    for (std::int32_t c = 20; c <= 24; ++c) s.DemNoData[static_cast<std::size_t>(r - 1) * cols + (c - 1)] = 1;
  s.Dem[50][8] = std::numeric_limits<float>::quiet_NaN();
  s.NoDataValue = -9999.0;
  FillBorder(s, s.Dem);
  return s;
}

}  // namespace hilvan::test
