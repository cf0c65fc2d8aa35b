#pragma once
// How long work tells the outside world what it is doing, and hears that it should stop, without
// knowing about windows. Work reports numbers (a stage and how far it is); the words a user sees
// are made from them by StatusText alone.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "raster/error.h"

namespace hilvan {

enum class Stage : std::uint8_t {
  Data,            // the input files are being chosen and read
  PleaseWait,      // a run has started
  PitCorrections,  // pits are being found
  UpslopeArea,     // routing, with a percentage
  LS,              // the LS equation, with a percentage
  StepEnded,       // a counted step has ended; its text is cleared
  WritingOutput,
  Done,
  Cancelled,
};

struct Progress {
  Stage stage = Stage::PleaseWait;
  std::int32_t percent = -1;  // 0..100 for the counted stages, -1 for the others

  bool Counted() const { return percent >= 0; }
  // How far the stage is, 0..1; 0 for a stage that is not counted.
  double Fraction() const { return Counted() ? percent / 100.0 : 0.0; }
  friend bool operator==(const Progress&, const Progress&) = default;
};

// "Calculating LS" for a counted stage, the whole text for the others ("Please wait...", "" for
// StepEnded).
std::string_view StageLabel(Stage stage);
// The text a user sees: "Calculating Upslope Area: 42% done", "Writing output", ...
std::string StatusText(const Progress& progress);

// A run stopped at the user's request. Nothing has been written when this is thrown.
class Cancelled : public Error {
 public:
  Cancelled() : Error("Cancelled") {}
};

// Set from any thread (a Cancel button, a progress callback that failed); work reads it between
// rows or blocks of cells and stops there. Reading is a relaxed load: free next to a row of work.
class CancelFlag {
 public:
  void Request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  void Clear() noexcept { requested_.store(false, std::memory_order_relaxed); }
  bool Requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  void ThrowIfRequested() const {
    if (Requested()) throw Cancelled();
  }
  // A flag nobody sets, for work that cannot be stopped from outside.
  static const CancelFlag& Never() {
    static const CancelFlag never;
    return never;
  }

 private:
  std::atomic<bool> requested_{false};
};

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // Called only when the progress changes. May be called from a thread other than the caller's
  // of the run; it must not throw (to stop a run, request a cancel).
  virtual void Report(const Progress& progress) = 0;
  // A chance to keep a user interface responsive; called between rows of long loops.
  virtual void ProcessMessages() {}

  CancelFlag& cancel() { return cancel_; }
  const CancelFlag& cancel() const { return cancel_; }

 private:
  CancelFlag cancel_;
};

// Discards everything; for callers that do not show progress.
class NullStatusSink final : public StatusSink {
 public:
  void Report(const Progress&) override {}
};

}  // namespace hilvan
