#pragma once
// How long work tells the outside world what it is doing, without knowing about windows.
#include <string_view>

namespace hilvan {

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // The single status text (status bar, progress line). Called only when the text changes.
  virtual void SetStatus(std::string_view text) = 0;
  // A chance to keep a user interface responsive; called between rows of long loops.
  virtual void ProcessMessages() {}
};

// Discards everything; for callers that do not show progress.
class NullStatusSink final : public StatusSink {
 public:
  void SetStatus(std::string_view) override {}
};

}  // namespace hilvan
