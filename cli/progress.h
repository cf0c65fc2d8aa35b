#pragma once
// Status texts of a run on standard error: a progress bar on a terminal, plain lines otherwise.
#include <cstdio>
#include <string>

#include "raster/status.h"

namespace hilvan::cli {

class ProgressPrinter final : public StatusSink {
 public:
  enum class Mode { Quiet, Lines, Bar };
  ProgressPrinter(std::FILE* out, Mode mode) : out_(out), mode_(mode) {}
  ~ProgressPrinter() override { Finish(); }

  // Lines: every distinct text as a line of its own, the empty text as an empty line.
  // Bar: "Calculating LS: 42% done" drawn as a bar on one line, each other text on a line of its own;
  // the empty text (a step ending) draws nothing.
  void SetStatus(std::string_view text) override;
  // Ends an open terminal line, so what follows starts on a fresh one.
  void Finish();

 private:
  void Draw(std::string_view label, int percent);

  std::FILE* out_;
  Mode mode_;
  std::string last_;
  bool first_ = true;
  std::string openLine_;  // label of the terminal line being redrawn, empty when none is open
  bool lineOpen_ = false;
};

}  // namespace hilvan::cli
