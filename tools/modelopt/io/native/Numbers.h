// Numbers in the text formats: floats and integers read after spaces, and written in the fewest
// digits that read back the same. Internal to tools/modelopt/io/native.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace modelopt::io::native::detail {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Reads a float at [p, end) after any spaces; moves p past it. A value beyond the float range
// becomes an infinity or zero, as a plain conversion would give.
inline bool ParseFloat(const char*& p, const char* end, float& value) {
  while (p < end && IsSpace(*p)) ++p;
  if (p < end && *p == '+') ++p;
  const std::from_chars_result r = std::from_chars(p, end, value);
  if (r.ec == std::errc::result_out_of_range) {
    double wide = 0;
    const std::from_chars_result rd = std::from_chars(p, end, wide);
    if (rd.ec != std::errc() && rd.ec != std::errc::result_out_of_range) return false;
    value = static_cast<float>(wide);
    p = rd.ptr;
    return true;
  }
  if (r.ec != std::errc()) return false;
  p = r.ptr;
  return true;
}

inline bool ParseInt(const char*& p, const char* end, std::int64_t& value) {
  while (p < end && IsSpace(*p)) ++p;
  if (p < end && *p == '+') ++p;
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
