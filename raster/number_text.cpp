#include "raster/number_text.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "raster/error.h"

namespace hilvan {

namespace {

// The 15 significant digits of |value| (value finite and not 0) and its decimal exponent x in
// d1.d2..d15 x 10^x, rounded half away from zero on the exact decimal value of the double (so
// 118.0469970703125 gives ...313). A carry (9.999999999999999 -> 10) moves into the exponent.
struct Digits15 {
  char digits[15];
  int exponent;
};

int ExponentAfter(const char* e, const char* end) {
  // e points at 'e' of "e+XX" / "e-XX".
  int x = 0;
  std::from_chars(e + 2, end, x);
  return e[1] == '-' ? -x : x;
}

void RoundUp(Digits15& d) {
  int k = 14;
  while (k >= 0 && d.digits[k] == '9') d.digits[k--] = '0';
  if (k >= 0) {
    ++d.digits[k];
  } else {
    d.digits[0] = '1';
    ++d.exponent;
  }
}

Digits15 RoundTo15(double magnitude) {
  Digits15 d{};
  int x = 0;  // decimal exponent of the leading digit
  {
    // Fast path: the shortest text that reads back as the same double lies within half a unit
    // in the last place of it, which is less than 12 units of its 17th digit. When digits 16
    // and 17 of that text are further than that from "50", it rounds to 15 digits exactly as
    // the double itself does.
    char shortest[64];
    const auto r = std::to_chars(shortest, shortest + sizeof shortest, magnitude, std::chars_format::scientific);
    const char* e = std::find(static_cast<const char*>(shortest), static_cast<const char*>(r.ptr), 'e');
    char d17[17];
    std::memset(d17, '0', sizeof d17);
    int n = 0;
    for (const char* p = shortest; p != e && n < 17; ++p)
      if (*p != '.') d17[n++] = *p;
    const int tail = (d17[15] - '0') * 10 + (d17[16] - '0');
    x = ExponentAfter(e, r.ptr);  // no carry to a new leading digit this close to "50"
    if (tail < 38 || tail > 62) {
      std::memcpy(d.digits, d17, 15);
      d.exponent = x;
      if (tail > 62) RoundUp(d);
      return d;
    }
  }
  // Near a tie: the exact expansion decides. A double m x 2^E (m odd) has x + 1 - E significant
  // decimal digits when E < 0 and at most x + 1 otherwise, so ask for exactly that many.
  int binaryExponent = 0;
  const double fraction = std::frexp(magnitude, &binaryExponent);
  std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  binaryExponent -= 53;
  while ((m & 1u) == 0) {
    m >>= 1;
    ++binaryExponent;
  }
  const int significant = binaryExponent < 0 ? x + 1 - binaryExponent : x + 1;
  const int precision = std::clamp(significant - 1, 16, 780);
  static thread_local char exact[800];
  const auto res = std::to_chars(exact, exact + sizeof exact, magnitude, std::chars_format::scientific, precision);
  d.digits[0] = exact[0];
  std::memcpy(d.digits + 1, exact + 2, 14);
  d.exponent = ExponentAfter(std::find(static_cast<const char*>(exact), static_cast<const char*>(res.ptr), 'e'),
                             res.ptr);
  if (exact[16] >= '5') RoundUp(d);
  return d;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Checks the real syntax: optional sign, digits with an optional fraction or a bare fraction,
// optional exponent. On success gives the decimal magnitude of the first significant digit, for
// telling overflow from underflow (0 when every digit is 0).
bool CheckRealSyntax(std::string_view s, char separator, long long& magnitude) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t intStart = i;
  while (i < n && IsDigit(s[i])) ++i;
  const std::size_t intEnd = i;
  std::size_t fracStart = i, fracEnd = i;
  if (i < n && s[i] == separator) {
    ++i;
    fracStart = i;
    while (i < n && IsDigit(s[i])) ++i;
    fracEnd = i;
  }
  if (intEnd == intStart && fracEnd == fracStart) return false;
  long long exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t expStart = i;
    while (i < n && IsDigit(s[i])) {
      if (exponent < 1000000000LL) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == expStart) return false;
    if (negative) exponent = -exponent;
  }
  if (i != n) return false;
  bool allZero = true;
  magnitude = 0;
  for (std::size_t k = intStart; k < intEnd; ++k) {
    if (s[k] != '0') {
      allZero = false;
      magnitude = static_cast<long long>(intEnd - k) - 1 + exponent;
      break;
    }
  }
  if (allZero) {
    for (std::size_t k = fracStart; k < fracEnd; ++k) {
      if (s[k] != '0') {
        allZero = false;
        magnitude = -static_cast<long long>(k - fracStart + 1) + exponent;
        break;
      }
    }
  }
  return true;
}

// Converts text of the checked syntax with "." as separator and no leading '+'.
template <typename T>
T ConvertChecked(std::string_view s, long long magnitude, bool& ok) {
  const bool negative = !s.empty() && s.front() == '-';
  T value{};
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  ok = true;
  if (res.ec == std::errc::result_out_of_range) {
    const T limit = magnitude >= 0 ? std::numeric_limits<T>::infinity() : T{0};
    return negative ? -limit : limit;
  }
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) ok = false;
  return value;
}

// The text with '+' dropped and the separator turned into '.', as from_chars wants it.
std::string Normalise(std::string_view s, char separator) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string out(s);
  for (char& c : out)
    if (c == separator) c = '.';
  return out;
}

bool ParseInt32(std::string_view s, std::int32_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

char RegionalDecimalSeparator() {
  const std::lconv* conv = std::localeconv();
  if (!conv || !conv->decimal_point || !conv->decimal_point[0]) return '.';
  return conv->decimal_point[0];
}

std::string GeneralNumberText(double value, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  const Digits15 d = RoundTo15(std::fabs(value));
  int n = 15;
  while (n > 1 && d.digits[n - 1] == '0') --n;
  const int e = d.exponent + 1;  // value = 0.d1d2.. x 10^e
  std::string out;
  out.reserve(32);
  if (value < 0) out.push_back('-');
  if (e >= -3 && e <= 15) {
    if (e <= 0) {
      out.push_back('0');
      out.push_back(decimalSeparator);
      out.append(static_cast<std::size_t>(-e), '0');
      out.append(d.digits, static_cast<std::size_t>(n));
    } else {
      for (int k = 0; k < e; ++k) out.push_back(k < n ? d.digits[k] : '0');
      if (n > e) {
        out.push_back(decimalSeparator);
        out.append(d.digits + e, static_cast<std::size_t>(n - e));
      }
    }
  } else {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back(decimalSeparator);
      out.append(d.digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('E');
    const int x = e - 1;
    if (x < 0) out.push_back('-');
    out += std::to_string(x < 0 ? -x : x);
  }
  return out;
}

void WriteNumberText23(double value, char* out) {
  if (!std::isfinite(value)) {
    // Not a number the formats can hold; keep the width so the file layout stays intact.
    const char* word = std::isnan(value) ? "NAN" : "INF";
    std::memset(out, ' ', 23);
    if (std::isinf(value) && value < 0) out[19] = '-';
    std::memcpy(out + 20, word, 3);
    return;
  }
  out[0] = std::signbit(value) && value != 0 ? '-' : ' ';
  Digits15 d{};
  if (value == 0) {
    std::memset(d.digits, '0', 15);
    d.exponent = 0;
  } else {
    d = RoundTo15(std::fabs(value));
  }
  out[1] = d.digits[0];
  out[2] = '.';
  std::memcpy(out + 3, d.digits + 1, 14);
  out[17] = 'E';
  out[18] = d.exponent < 0 ? '-' : '+';
  int x = d.exponent < 0 ? -d.exponent : d.exponent;
  for (int k = 22; k >= 19; --k) {
    out[k] = static_cast<char>('0' + x % 10);
    x /= 10;
  }
}

std::string NumberText23(double value) {
  std::string s(23, ' ');
  WriteNumberText23(value, s.data());
  return s;
}

std::string_view HeaderValueText(std::string_view line) {
  if (line.size() <= 14) return {};
  std::string_view v = line.substr(14);
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  return v;
}

std::int32_t ParseHeaderInteger(std::string_view text) {
  std::int32_t v = 0;
  if (!ParseInt32(text, v)) throw Error("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

double ParseHeaderReal(std::string_view text, char decimalSeparator) {
  long long magnitude = 0;
  bool ok = CheckRealSyntax(text, decimalSeparator, magnitude);
  double v = 0;
  if (ok) v = ConvertChecked<double>(Normalise(text, decimalSeparator), magnitude, ok);
  if (!ok || std::isinf(v)) throw Error("'" + std::string(text) + "' is not a valid floating point value");
  return v;
}

std::optional<float> ParseDataReal(std::string_view item) {
  long long magnitude = 0;
  if (!CheckRealSyntax(item, '.', magnitude)) return std::nullopt;
  if (!item.empty() && item.front() == '+') item.remove_prefix(1);
  bool ok = false;
  const float v = ConvertChecked<float>(item, magnitude, ok);
  if (!ok) return std::nullopt;
  return v;
}

std::optional<std::int16_t> ParseDataParcel(std::string_view item) {
  std::int32_t v = 0;
  if (!ParseInt32(item, v)) return std::nullopt;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFFu));
}

}  // namespace hilvan
