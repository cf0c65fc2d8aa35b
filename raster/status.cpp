/*
 * Turns a stage and its percentage into the words a user sees: StatusText starts from StageLabel
 * and adds the percentage only when the progress is counted.
 */
#include "raster/status.h"

#include <charconv>

namespace hilvan {

std::string_view StageLabel(Stage stage) {
  switch (stage) {
    case Stage::Data:
      return "Data...";
    case Stage::PleaseWait:
      return "Please wait...";
    case Stage::PitCorrections:
      return "Pit Corrections...";
    case Stage::UpslopeArea:
      return "Calculating Upslope Area";
    case Stage::LS:
      return "Calculating LS";
    case Stage::StepEnded:
      return "";
    case Stage::WritingOutput:
      return "Writing output";
    case Stage::Done:
      return "Done";
    case Stage::Cancelled:
      return "Cancelled";
  }
  return "";
}

std::string StatusText(const Progress& progress) {
  std::string text(StageLabel(progress.stage));
  if (!progress.Counted()) return text;
  // A 32-bit integer takes at most eleven characters with its sign, so the conversion always fits;
  // to_chars writes no terminating zero, hence the append up to end.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, progress.percent).ptr;
  text += ": ";
  text.append(digits, end);
  text += "% done";
  return text;
}

}  // namespace hilvan
