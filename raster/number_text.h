#pragma once
// The two text forms of real numbers in the raster files, and the header number parsers.
// Nothing here depends on the C library's locale functions for the digits themselves; the
// decimal separator of Idrisi header reals is passed in explicitly.
#include <cstdint>
#include <optional>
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
// Writes the 23 characters of NumberText23 to out (no terminator); for the writers' hot loops.
void WriteNumberText23(double value, char* out);

// The value of a header line: its text from the 15th character on, white space around it removed.
std::string_view HeaderValueText(std::string_view line);

// Header numbers. `text` is the value text; throw Error "'<text>' is not a valid integer value"
// or "'<text>' is not a valid floating point value".
std::int32_t ParseHeaderInteger(std::string_view text);
double ParseHeaderReal(std::string_view text, char decimalSeparator);

// Data items of the text formats ("." separator). Empty when the item is not a number of the
// required syntax. A real beyond the single range becomes an infinity; a parcel item keeps the
// low 16 bits of its 32-bit value.
std::optional<float> ParseDataReal(std::string_view item);
std::optional<std::int16_t> ParseDataParcel(std::string_view item);

}  // namespace hilvan
