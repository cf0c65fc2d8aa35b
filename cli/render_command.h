#pragma once
// `hilvan-cli render`: a picture of a raster, coloured with one of the viewer's palettes, with a
// colour legend, written as PNG.
#include <string>

#include "cli/arguments.h"

namespace hilvan::cli {

// Reads the raster, draws it and writes the picture; throws Error with the message a user sees.
int Render(const RenderArgs& args);

// The colour range of `--range LOW,HIGH`: two finite numbers, "." as separator whatever the
// locale, LOW below HIGH. Throws UsageError otherwise.
ColourRange ColourRangeOf(const std::string& text);

// The text of `hilvan-cli render --help`.
std::string RenderHelpText();

}  // namespace hilvan::cli
