/*
 * Turns progress reports into flushed terminal output: dropped, printed as lines, or drawn as a
 * bar that is redrawn in place. openBar_ holds the stage whose line still lacks its newline, and
 * Finish ends that line before other text or another stage's bar.
 */
#include "cli/progress.h"

#include <string_view>

namespace hilvan::cli {

void ProgressPrinter::Report(const Progress& progress) {
  if (mode_ == Mode::Quiet) return;
  if (last_ == progress) return;
  last_ = progress;

  if (mode_ == Mode::Lines) {
    PrintLine(StatusText(progress));
    return;
  }
  if (progress.stage == Stage::StepEnded) return;
  if (progress.Counted()) {
    Draw(progress);
    return;
  }
  Finish();
  PrintLine(StatusText(progress));
}

void ProgressPrinter::PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressPrinter::Draw(const Progress& progress) {
  if (openBar_ && *openBar_ != progress.stage) Finish();
  constexpr int kWidth = 40;
  // Above 100 the count of blanks would go negative and turn into a huge size_t; the number
  // printed stays unclamped.
  const int clamped = progress.percent > 100 ? 100 : progress.percent;
  // 37 percent gives 37 * 40 / 100 = 14 marks and 26 blanks.
  const int filled = clamped * kWidth / 100;
  // Goes back to the line's start and erases it, so a shorter text leaves no remains.
  std::string line = "\r\033[K";
  line += StageLabel(progress.stage);
  line += " [";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kWidth - filled), ' ');
  line += "] ";
  line += std::to_string(progress.percent);
  line += '%';
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  openBar_ = progress.stage;
}

void ProgressPrinter::Finish() {
  if (!openBar_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  openBar_.reset();
}

void PrintMessage(const std::string& message) {
  std::string text = message;
  for (char& ch : text)
    if (ch == '\r') ch = '\n';
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace hilvan::cli
