#pragma once
// The two text forms of real numbers in the raster files, and the header number parsers.
// Nothing here depends on the C library's locale functions for the digits themselves; the
// decimal separator of Idrisi header reals is passed in explicitly.
#include <cstdint>
#include <string>
#include <string_view>

namespace hilvan {

// The decimal separator of the user's regional settings (LC_NUMERIC), used for Idrisi header
// reals when reading and writing.
char RegionalDecimalSeparator();

// Shortest text with at most 15 significant digits; plain form for exponents -3..15 of
// 0.d1d2.. x 10^e, otherwise "dE-n" form. E.g. 0.5 -> "0.5", 0.00005 -> "5E-5".
std::string GeneralNumberText(double value, char decimalSeparator);
// Always 23 characters: " 1.50000000000000E+0000".
std::string NumberText23(double value);

}  // namespace hilvan
