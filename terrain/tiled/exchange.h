#pragma once
// The processes of a run tile by tile and what passes between them: one process, or MPI's.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
};

}  // namespace hilvan::tiled
