// Numbers in the text formats: floats and integers read after spaces, and written in the fewest
// digits that read back the same; and the control characters that leave a text file to Assimp.
// Internal to tools/modelopt/io/native.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace modelopt::io::native::detail {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// True when [p, end) holds a NUL, a form feed, a vertical tab or a carriage return that does not
// end a line. The text readers here take all four for spaces; Assimp's end a line at the first, the
// second and the fourth, and take a vertical tab for part of a word, so they read other lines or
// words: a file holding one is left to Assimp. Without an early exit, so that it compiles to
// vector code and costs little beside the parsing.
inline bool HasStrayControl(const char* p, const char* end) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  unsigned stray = 0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const char c = p[k];
    stray |= static_cast<unsigned>(c == '\0') | static_cast<unsigned>(c == '\f') | static_cast<unsigned>(c == '\v') |
             (static_cast<unsigned>(c == '\r') & static_cast<unsigned>(p[k + 1] != '\n'));
  }
  if (n > 0)
    stray |= static_cast<unsigned>(p[n - 1] == '\0') | static_cast<unsigned>(p[n - 1] == '\f') |
             static_cast<unsigned>(p[n - 1] == '\v');
  return stray != 0;
}

enum class Number { kOk, kBad, kBeyondRange };

// Reads a float at [p, end) after any spaces; moves p past it, or on failure to where it starts.
// A number too large for a float is kBeyondRange (rounding would make it an infinity, a point
// the file did not mean); one too small for it becomes zero of its sign, as rounding gives.
inline Number ParseFloat(const char*& p, const char* end, float& value) {
  while (p < end && IsSpace(*p)) ++p;
  const char* at = p < end && *p == '+' ? p + 1 : p;
  if (at != p && at < end && (*at == '-' || *at == '+')) return Number::kBad;  // "+-1" is no number
  const std::from_chars_result r = std::from_chars(at, end, value);
  if (r.ec == std::errc()) {
    p = r.ptr;
    return Number::kOk;
  }
  if (r.ec != std::errc::result_out_of_range) return Number::kBad;
  double wide = 0;
  const std::from_chars_result rd = std::from_chars(at, end, wide);
  if (rd.ec == std::errc()) {
    if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) return Number::kBeyondRange;
    value = static_cast<float>(wide);
  } else {
    // beyond a double too: a large exponent, or hundreds of digits, of either sign
    const char* e = std::find_if(at, rd.ptr, [](char c) { return c == 'e' || c == 'E'; });
    const char* point = std::find(at, e, '.');
    const bool large = e != rd.ptr ? e + 1 < rd.ptr && e[1] != '-'
                                   : std::find_if(at, point, [](char c) { return c >= '1' && c <= '9'; }) != point;
    if (large) return Number::kBeyondRange;
    value = *at == '-' ? -0.0f : 0.0f;
  }
  p = rd.ptr;
  return Number::kOk;
}

// Why a number at p (where ParseFloat left it) was not read, for a file of `format` ("OBJ").
inline std::string BeyondRange(const char* format, const char* p, const char* end) {
  const char* stop = p;
  while (stop < end && stop - p < 40 && !IsSpace(*stop) && *stop != '\n') ++stop;
  return std::string("malformed ") + format + " file: the number '" + std::string(p, stop) +
         "' lies beyond the range of 32-bit floats";
}

inline bool ParseInt(const char*& p, const char* end, std::int64_t& value) {
  while (p < end && IsSpace(*p)) ++p;
  if (p < end && *p == '+') {
    if (p + 1 < end && (p[1] == '-' || p[1] == '+')) return false;  // "+-1" is no number
    ++p;
  }
  const std::from_chars_result r = std::from_chars(p, end, value);
  if (r.ec != std::errc()) return false;
  p = r.ptr;
  return true;
}

// The float `value` in the fewest digits that read back to it.
inline char* PutFloat(char* out, float value) { return std::to_chars(out, out + 32, value).ptr; }
inline char* PutUint(char* out, std::uint64_t value) { return std::to_chars(out, out + 24, value).ptr; }

inline bool IsNaN3(const float* v) { return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]); }

inline double Widen(float v) { return static_cast<double>(v); }

}  // namespace modelopt::io::native::detail
