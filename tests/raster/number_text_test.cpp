/*
 * Pins down how numbers are written and read as text. Two writers round a double to 15 significant
 * digits, one in the shortest general form and one at a fixed width, and the fixed one is also
 * compared with an independent reference over random values. The header parsers throw an Error
 * quoting the refused text, while the data parsers return nullopt and let values beyond their
 * target type through in a defined way.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "raster/error.h"
#include "raster/number_text.h"

namespace hilvan {
namespace {

// Plain notation covers magnitudes from 0.0001 up to 15 integer digits; outside that an exponent
// without padding is used. The choice follows rounding: 999999999999999.5 becomes 1E15, not
// sixteen plain digits. Trailing zeros are dropped, and negative zero loses its sign.
TEST(NumberText, GeneralFormTable) {
  struct Case {
    double value;
    char separator;
    const char* text;
  };
  const Case cases[] = {
      {10, '.', "10"},
      {0.5, '.', "0.5"},
      {-2.25, '.', "-2.25"},
      {0.0001, '.', "0.0001"},
      {0.000123, '.', "0.000123"},
      {0.00005, '.', "5E-5"},
      {0.0000999, '.', "9.99E-5"},
      {1.5e-10, '.', "1.5E-10"},
      {1e20, '.', "1E20"},
      {-1e20, '.', "-1E20"},
      {1e15, '.', "1E15"},              // 0.1 x 10^16: past the plain range
      {123456789012345, '.', "123456789012345"},
      {100, '.', "100"},
      {999999999.99, '.', "999999999.99"},
      {-9999999999.99, '.', "-9999999999.99"},
      {static_cast<double>(0.1f), '.', "0.100000001490116"},
      {9.999999999999999, '.', "10"},   // rounding to 15 digits carries into a new digit
      // Exact halves of the 15th digit round away from zero.
      {static_cast<double>(118.0469970703125f), '.', "118.046997070313"},
      {100000000000000.5, '.', "100000000000001"},
      {-100000000000000.5, '.', "-100000000000001"},
      {999999999999999.5, '.', "1E15"},
      {100000000000000.49, '.', "100000000000000"},
      {0.9999999999999999, '.', "1"},
      {1.23456789012345678, '.', "1.23456789012346"},
      {0, '.', "0"},
      {-0.0, '.', "0"},
      {2.5, ',', "2,5"},
      {1.5e-5, ',', "1,5E-5"},
      {-1234.5, ',', "-1234,5"},
  };
  for (const Case& c : cases) EXPECT_EQ(GeneralNumberText(c.value, c.separator), c.text) << c.value;
}

// The width is a sign or blank, one digit, the separator, 14 decimals, E, the exponent's sign and
// four exponent digits: 1 + 1 + 1 + 14 + 1 + 1 + 4 = 23.
TEST(NumberText, TwentyThreeCharacterFormTable) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.5, " 1.50000000000000E+0000"},
      {-123.25, "-1.23250000000000E+0002"},
      {0, " 0.00000000000000E+0000"},
      {-0.0, " 0.00000000000000E+0000"},
      {0.5, " 5.00000000000000E-0001"},
      {9.999999999999999, " 1.00000000000000E+0001"},
      {118.0469970703125, " 1.18046997070313E+0002"},
      {-0.00000000000000125, "-1.25000000000000E-0015"},
      {static_cast<double>(0.1f), " 1.00000001490116E-0001"},
      {1e-300, " 1.00000000000000E-0300"},
      {-1.7976931348623157e308, "-1.79769313486232E+0308"},
  };
  for (const Case& c : cases) {
    const std::string text = NumberText23(c.value);
    EXPECT_EQ(text, c.text) << c.value;
    EXPECT_EQ(text.size(), 23u);
  }
  // For infinity only the width is pinned, not the text.
  EXPECT_EQ(NumberText23(std::numeric_limits<double>::infinity()).size(), 23u);
}

// The 15-digit form straight from the exact decimal expansion, rounded half away from zero.
std::string Reference23(double value) {
  // Catches negative zero as well, since it compares equal to 0.
  if (value == 0) return " 0.00000000000000E+0000";
  // No double needs more than 767 significant digits, so 800 decimals print it exactly and nothing
  // is rounded before the 15th digit is examined. The text has at most 807 characters, which fits.
  // Being static, the buffer is overwritten by each call.
  static char exact[1000];
  const auto res = std::to_chars(exact, exact + sizeof exact, std::fabs(value), std::chars_format::scientific, 800);
  const std::string text(exact, res.ptr);
  std::string digits = text.substr(0, 1) + text.substr(2, 14);
  int exponent = std::stoi(text.substr(text.find('e') + 1));
  // Index 16 is the 16th digit, as the point takes index 1. Because the expansion is exact, this
  // digit alone decides: 5 or more means at least half. 118.0469970703125 has a 5 there, so its
  // digits end in 313 instead of 312.
  if (exact[16] >= '5') {
    // Carries through trailing nines. For 9.999999999999999 all 15 kept digits are nines, so they
    // turn to zeros, k ends at -1, and the result is 1 followed by zeros with the exponent raised
    // from 0 to 1.
    int k = 14;
    while (k >= 0 && digits[static_cast<std::size_t>(k)] == '9') digits[static_cast<std::size_t>(k--)] = '0';
    if (k < 0) {
      digits[0] = '1';
      ++exponent;
    } else {
      ++digits[static_cast<std::size_t>(k)];
    }
  }
  // A double's decimal exponent has at most three digits, so the padding count below stays
  // positive.
  std::string e = std::to_string(std::abs(exponent));
  return std::string(value < 0 ? "-" : " ") + digits[0] + "." + digits.substr(1) + "E" + (exponent < 0 ? "-" : "+") +
         std::string(4 - e.size(), '0') + e;
}

TEST(NumberText, FifteenDigitRoundingMatchesExactExpansion) {
  // The fixed seed repeats the same values on every run, so a mismatch can be reproduced.
  std::mt19937_64 random(20261216);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    // Any finite single (their short expansions often end exactly on a half) ...
    std::uint32_t bits = static_cast<std::uint32_t>(random());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // Random bits can also form a NaN or an infinity, which have no digits to compare. Widening a
    // single to double is exact.
    if (std::isfinite(f)) values.push_back(f);
    // ... any finite double ...
    std::uint64_t wide = random();
    double d;
    std::memcpy(&d, &wide, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    // ... and values of the size of elevations, in steps that often hit ties.
    values.push_back(static_cast<float>(static_cast<double>(random() % 100000000) / 1024.0));
  }
  for (double v : values) ASSERT_EQ(NumberText23(v), Reference23(v)) << v;
}

TEST(NumberText, HeaderValueIsTextFromFifteenthCharacterTrimmed) {
  EXPECT_EQ(HeaderValueText("columns     :  40 \t"), "40");
  // This line has 13 characters and ends before the value would start, which gives an empty text
  // and no error.
  EXPECT_EQ(HeaderValueText("file title  :"), "");
  EXPECT_EQ(HeaderValueText("data type   : real"), "real");
  EXPECT_EQ(HeaderValueText(""), "");
}

TEST(NumberText, HeaderIntegers) {
  EXPECT_EQ(ParseHeaderInteger("12"), 12);
  EXPECT_EQ(ParseHeaderInteger("+12"), 12);
  EXPECT_EQ(ParseHeaderInteger("-5"), -5);
  EXPECT_EQ(ParseHeaderInteger("2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would give a
  // wider type.
  EXPECT_EQ(ParseHeaderInteger("-2147483648"), -2147483647 - 1);
  for (const char* bad : {"", "1.5", "12a", "2147483648", "-2147483649", "0x10", "$10", "+", "--1", "1 2"}) {
    try {
      ParseHeaderInteger(bad);
      // Records the failure without leaving the test, so the remaining texts are still tried.
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
}

TEST(NumberText, HeaderReals) {
  EXPECT_EQ(ParseHeaderReal("1.5", '.'), 1.5);
  EXPECT_EQ(ParseHeaderReal(".5", '.'), 0.5);
  EXPECT_EQ(ParseHeaderReal("5.", '.'), 5.0);
  EXPECT_EQ(ParseHeaderReal("-2.5E3", '.'), -2500.0);
  EXPECT_EQ(ParseHeaderReal("5E-5", '.'), 5e-5);
  EXPECT_EQ(ParseHeaderReal("+1", '.'), 1.0);
  EXPECT_EQ(ParseHeaderReal("2,5", ','), 2.5);
  // Too small for a double becomes zero, whereas 1e400 below, too large, is refused.
  EXPECT_EQ(ParseHeaderReal("1e-400", '.'), 0.0);
  for (const char* bad : {"", "INF", "NAN", "inf", "1,5", "1e", "e5", ".", "0x1p3", "1.5.2", "1e400", "- 1"}) {
    try {
      ParseHeaderReal(bad, '.');
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid floating point value");
    }
  }
  EXPECT_THROW(ParseHeaderReal("2.5", ','), Error);  // the regional separator only
}

// Text must round to single once. Read through a double, 1.0000000596046448 would become exactly 1
// + 2^-24, a tie that goes to the even neighbour 1.0; rounded directly it gives the next single
// above 1.
TEST(NumberText, DataReals) {
  EXPECT_EQ(ParseDataReal("1.5"), 1.5f);
  EXPECT_EQ(ParseDataReal("0.1"), 0.1f);
  EXPECT_EQ(ParseDataReal("+2"), 2.0f);
  EXPECT_EQ(ParseDataReal(" 1.00000001490116E-0001"), std::nullopt);  // items come without blanks
  EXPECT_EQ(ParseDataReal("1.00000001490116E-0001"), 0.1f);
  // Overflow gives a signed infinity, unlike in headers, yet the word "inf" is refused.
  EXPECT_EQ(ParseDataReal("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(ParseDataReal("-1e39"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(ParseDataReal("1e-50"), 0.0f);
  // Halfway between two singles as a double, just above it as decimal: one rounding goes up.
  EXPECT_EQ(ParseDataReal("1.0000000596046448"), std::nextafter(1.0f, 2.0f));
  for (const char* bad : {"inf", "nan", "1,5", "0x10", "1.5x", "", "e3"}) EXPECT_EQ(ParseDataReal(bad), std::nullopt) << bad;
}

// The text must first fit a 32-bit integer, which is then cut to a signed 16-bit value: 70000 -
// 65536 = 4464, and 40000 - 65536 = -25536. That is why 2147483648 is refused while 70000 wraps.
TEST(NumberText, DataParcelsKeepLowSixteenBits) {
  EXPECT_EQ(ParseDataParcel("70000"), 4464);
  EXPECT_EQ(ParseDataParcel("40000"), -25536);
  EXPECT_EQ(ParseDataParcel("65537"), 1);
  EXPECT_EQ(ParseDataParcel("-1"), -1);
  EXPECT_EQ(ParseDataParcel("+5"), 5);
  for (const char* bad : {"2147483648", "1.0", "7a", "", "-"}) EXPECT_EQ(ParseDataParcel(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace hilvan
