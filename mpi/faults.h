#pragma once
// Faults on demand, for the tests of hilvan-mpi only (built into hilvan-mpi-faults, never into
// hilvan-mpi): HILVAN_TEST_MPI_FAULT="fail:R:N" makes process R report a failure at its N-th
// agreement (N = 1 is the check of the options and output, later ones fall inside the run);
// "post:R:N" makes process R fail alone as it sends its N-th message while the tiles are routed;
// "kill:R:N" kills process R with SIGKILL at its N-th exchange of buffers, in the middle of a run.
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "raster/error.h"
#include "terrain/tiled_run.h"

namespace hilvan::mpi {

// HILVAN_TEST_NODE_MEMORY="BYTES": the memory the node has available, in place of what it has.
inline std::optional<std::uint64_t> TestNodeMemory() {
  const char* given = std::getenv("HILVAN_TEST_NODE_MEMORY");
  std::uint64_t bytes = 0;
  if (!given || std::from_chars(given, given + std::strlen(given), bytes).ec != std::errc()) return std::nullopt;
  return bytes;
}

class FaultyExchange final : public tiled::Exchange {
 public:
  explicit FaultyExchange(tiled::Exchange& inner) : inner_(inner) {
    const char* given = std::getenv("HILVAN_TEST_MPI_FAULT");
    if (!given) return;
    const std::string s = given;
    const auto a = s.find(':'), b = s.rfind(':');
    if (a == std::string::npos || a == b) return;
    kind_ = s.substr(0, a);
    rank_ = std::atoi(s.substr(a + 1, b - a - 1).c_str());
    at_ = std::atoi(s.substr(b + 1).c_str());
  }
  int Rank() const override { return inner_.Rank(); }
  int Size() const override { return inner_.Size(); }
  std::vector<std::vector<std::byte>> AllToAll(std::vector<std::vector<std::byte>> outgoing) override {
    if (kind_ == "kill" && Rank() == rank_ && ++count_ == at_) std::raise(SIGKILL);
    return inner_.AllToAll(std::move(outgoing));
  }
  void Agree(const std::string& failure) override {
    if (kind_ == "fail" && Rank() == rank_ && ++count_ == at_ && failure.empty()) {
      inner_.Agree("Test failure on process " + std::to_string(rank_));
      return;
    }
    inner_.Agree(failure);
  }
  std::uint64_t ShareProgress(std::uint64_t done) override { return inner_.ShareProgress(done); }
  void EndProgress() override { inner_.EndProgress(); }
  void Send(int to, const std::vector<std::byte>& bytes) override { inner_.Send(to, bytes); }
  std::optional<Message> Receive(std::chrono::milliseconds wait) override { return inner_.Receive(wait); }
  void Post(int to, std::vector<std::byte> bytes) override {
    if (kind_ == "post" && Rank() == rank_ && ++count_ == at_) throw Error("Test failure on process " + std::to_string(rank_));
    inner_.Post(to, std::move(bytes));
  }
  bool Take(int& from, std::vector<std::byte>& bytes) override { return inner_.Take(from, bytes); }
  Idle AwaitMessage(bool done) override { return inner_.AwaitMessage(done); }
  std::uint64_t Posted() const override { return inner_.Posted(); }

 private:
  tiled::Exchange& inner_;
  std::string kind_;
  int rank_ = -1;
  int at_ = 0;
  int count_ = 0;
};

}  // namespace hilvan::mpi
