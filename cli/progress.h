#pragma once
// Progress of a run on standard error: a progress bar on a terminal, plain lines otherwise.
#include <cstdio>
#include <optional>
#include <string>

#include "raster/status.h"

namespace hilvan::cli {

class ProgressPrinter final : public StatusSink {
 public:
  enum class Mode { Quiet, Lines, Bar };
  ProgressPrinter(std::FILE* out, Mode mode) : out_(out), mode_(mode) {}
  ~ProgressPrinter() override { Finish(); }

  // Lines: the status text of every distinct report as a line of its own (StepEnded as an empty
  // line). Bar: a counted stage drawn as a bar on one line, each other text on a line of its own;
  // StepEnded draws nothing.
  void Report(const Progress& progress) override;
  // Ends an open terminal line, so what follows starts on a fresh one.
  void Finish();

 private:
  void Draw(const Progress& progress);
  void PrintLine(const std::string& text);

  std::FILE* out_;
  Mode mode_;
  std::optional<Progress> last_;
  std::optional<Stage> openBar_;  // stage of the terminal line being redrawn
};

// A message on standard error, its lines apart: messages use "\r" between lines, as the message
// boxes of the desktop program do.
void PrintMessage(const std::string& message);

}  // namespace hilvan::cli
