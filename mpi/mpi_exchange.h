#pragma once
// The processes of an MPI job as the tiled engine's exchange.
#include <mpi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "raster/error.h"
#include "terrain/tiled_run.h"

namespace hilvan::mpi {

// A failure every process of the job throws together, from MpiExchange::Agree. Any other
// exception is one process's own, which the others know nothing of.
class AgreedFailure : public Error {
 public:
  using Error::Error;
};

// MPI for as long as it lives: initialised (one thread calls MPI) and finalised.
class Session {
 public:
  Session(int* argc, char*** argv);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// The processes of the job that run on this node (this one included).
int ProcessesOnThisNode(MPI_Comm comm = MPI_COMM_WORLD);

class MpiExchange final : public tiled::Exchange {
 public:
  // MPI counts and offsets are ints: buffers go in rounds of at most `roundBytes` a process sends
  // (and receives), so that any total, beyond 2 GB too, passes. Tests pass a few bytes to see the
  // rounds at work on small buffers.
  static constexpr std::size_t kRoundBytes = std::size_t{1} << 30;
  explicit MpiExchange(MPI_Comm comm = MPI_COMM_WORLD, std::size_t roundBytes = kRoundBytes);

  int Rank() const override { return rank_; }
  int Size() const override { return size_; }
  std::vector<std::vector<std::byte>> AllToAll(std::vector<std::vector<std::byte>> outgoing) override;
  // Throws AgreedFailure.
  void Agree(const std::string& failure) override;
  // The others send their counts to process 0 a few times a second, each without waiting for it;
  // process 0 takes whatever has come each time it is asked.
  std::uint64_t ShareProgress(std::uint64_t done) override;
  void EndProgress() override;
  // Polled rather than blocking, so that a process waiting on another leaves its core to the
  // threads that make what it sends.
  void Send(int to, const std::vector<std::byte>& bytes) override;
  std::optional<Message> Receive(std::chrono::milliseconds wait) override;
  // Messages go by MPI_Isend under a tag of their own. A process that waits tests, between looks
  // for a message, a wave: a non-blocking sum over all processes of the messages each has posted
  // and taken, of those that took a message since the last wave, and of those not done.
  void Post(int to, std::vector<std::byte> bytes) override;
  bool Take(int& from, std::vector<std::byte>& bytes) override;
  Idle AwaitMessage(bool done) override;
  std::uint64_t Posted() const override { return posted_; }

 private:
  void TakeCount(int from);  // one count, on process 0
  void FreeSent();           // the buffers of messages that have gone

  MPI_Comm comm_;
  std::size_t roundBytes_;
  int rank_ = 0;
  int size_ = 1;
  // Progress. A count travels with its step (the steps ended so far): a process may send the
  // count of its next step before process 0 has ended the last. On process 0 the last count of
  // each process in this step and in the next, and how many it has taken in all; on the others the
  // count under way, how many were sent in all, and when the last one was.
  std::uint64_t step_ = 0;
  std::vector<std::uint64_t> heard_, early_, taken_;
  std::uint64_t sending_[2] = {0, 0}, sent_ = 0;
  MPI_Request request_ = MPI_REQUEST_NULL;
  std::chrono::steady_clock::time_point lastSent_{};
  // Messages: those on their way with their buffers, and the counts of the waves.
  struct Sending {
    MPI_Request request;
    std::vector<std::byte> bytes;
  };
  std::vector<Sending> onTheWay_;
  std::uint64_t posted_ = 0, received_ = 0;
  std::uint64_t receivedAtWave_ = 0;  // messages taken when this process last joined a wave
  bool joined_ = false;            // in a wave since the work apart began
  MPI_Request wave_ = MPI_REQUEST_NULL;
  std::uint64_t waveIn_[4] = {}, waveOut_[4] = {};
  bool crowded_ = false;  // more processes on the node than cores for them
};

}  // namespace hilvan::mpi
