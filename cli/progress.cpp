#include "cli/progress.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace hilvan::cli {

namespace {

struct Progress {
  std::string_view label;
  int percent;
};

// "Calculating Upslope Area: 42% done" -> {"Calculating Upslope Area", 42}.
std::optional<Progress> ParseProgress(std::string_view text) {
  constexpr std::string_view kTail = "% done";
  if (!text.ends_with(kTail)) return std::nullopt;
  const auto colon = text.rfind(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(colon + 2, text.size() - kTail.size() - colon - 2);
  int percent = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), percent);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return Progress{text.substr(0, colon), percent};
}

}  // namespace

void ProgressPrinter::SetStatus(std::string_view text) {
  if (mode_ == Mode::Quiet) return;
  if (!first_ && text == last_) return;
  first_ = false;
  last_ = std::string(text);

  if (mode_ == Mode::Lines) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
    return;
  }
  if (text.empty()) return;
  if (const auto p = ParseProgress(text)) {
    Draw(p->label, p->percent);
    return;
  }
  Finish();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressPrinter::Draw(std::string_view label, int percent) {
  if (lineOpen_ && openLine_ != label) Finish();
  constexpr int kWidth = 40;
  const int clamped = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
  const int filled = clamped * kWidth / 100;
  std::string line = "\r\033[K";
  line += label;
  line += " [";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kWidth - filled), ' ');
  line += "] ";
  line += std::to_string(percent);
  line += '%';
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  openLine_ = std::string(label);
  lineOpen_ = true;
}

void ProgressPrinter::Finish() {
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
  openLine_.clear();
}

}  // namespace hilvan::cli
