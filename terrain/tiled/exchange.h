#pragma once
// The processes of a run tile by tile and what passes between them: one process, or MPI's.
#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "terrain/byte_codec.h"

namespace hilvan::tiled {

// The processes of a run and what passes between them. Every call is collective: all processes make
// it in the same sequence.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual int Rank() const = 0;
  virtual int Size() const = 0;
  // outgoing[p] goes to process p; returns what each process addressed to this one, by sender.
  virtual std::vector<std::vector<std::byte>> AllToAll(std::vector<std::vector<std::byte>> outgoing) = 0;
  // Ends a step: when any process passes a failure message, every process throws Error with the
  // message of the lowest-ranked failing process; otherwise returns.
  virtual void Agree(const std::string& failure) = 0;
  // How much of a step this process has done, told as often as it likes (not collective, cheap):
  // returns what every process together has done as far as this one knows. Process 0 hears the
  // others' as they tell it, so its progress moves while the processes route apart.
  virtual std::uint64_t ShareProgress(std::uint64_t done) { return done; }
  // Collective, once a step whose progress was shared has ended on every process.
  virtual void EndProgress() {}

  // One process to another, not collective, so that one can stream to another while both work:
  // Send returns once `to` has taken the bytes, so that a sender never holds more than what it
  // sends; Receive gives the next message Send addressed to this process, from any sender, or
  // nothing when none came within `wait`. A run on one process sends nothing.
  struct Message {
    int from = 0;
    std::vector<std::byte> bytes;
  };
  virtual void Send(int /*to*/, const std::vector<std::byte>& /*bytes*/) {
    throw std::logic_error("A run on one process sends nothing");
  }
  virtual std::optional<Message> Receive(std::chrono::milliseconds /*wait*/) {
    throw std::logic_error("A run on one process receives nothing");
  }

  // Messages while the processes route apart, between collective calls: none of these is
  // collective. A message goes without waiting for its receiver, and those from one process to
  // another arrive in the order they were sent.
  virtual void Post(int to, std::vector<std::byte> bytes) = 0;
  // A message that has come for this process, if any: true with its sender and bytes.
  virtual bool Take(int& from, std::vector<std::byte>& bytes) = 0;
  // For a process that can do nothing more until a message comes (`done`: nothing more at all):
  // returns Message once one has come, to Take; or, once every process waits so and no message is
  // on its way, AllDone when every one was done and AllWaiting when not. Every process then gets
  // the same answer at the same point, and the work apart is over: collective calls may follow.
  enum class Idle { Message, AllDone, AllWaiting };
  virtual Idle AwaitMessage(bool done) = 0;
  // Messages this process has posted since the exchange began.
  virtual std::uint64_t Posted() const = 0;
};

// A run on one process.
class LocalExchange final : public Exchange {
 public:
  int Rank() const override { return 0; }
  int Size() const override { return 1; }
  std::vector<std::vector<std::byte>> AllToAll(std::vector<std::vector<std::byte>> outgoing) override {
    return outgoing;
  }
  void Agree(const std::string& failure) override;
  // Alone, a process has no one to send to, and waits on no one.
  void Post(int, std::vector<std::byte>) override;
  bool Take(int&, std::vector<std::byte>&) override { return false; }
  Idle AwaitMessage(bool done) override { return done ? Idle::AllDone : Idle::AllWaiting; }
  std::uint64_t Posted() const override { return 0; }
};

// The tile size of every process: when any refuses (`refusal` not empty), every one throws the
// refusal of the lowest-ranked; else the smallest size they chose, since each may have a budget of
// its own and their layouts must agree. Collective.
inline std::int32_t AgreedTileSize(Exchange& exchange, std::int32_t mine, const std::string& refusal) {
  exchange.Agree(refusal);
  if (exchange.Size() == 1) return mine;
  Writer w;
  w.Put(mine);
  std::int32_t least = mine;
  for (const std::vector<std::byte>& theirs :
       exchange.AllToAll(std::vector<std::vector<std::byte>>(static_cast<std::size_t>(exchange.Size()), w.bytes)))
    least = std::min(least, Reader(theirs).Get<std::int32_t>());
  return least;
}

}  // namespace hilvan::tiled
