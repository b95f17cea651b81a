// Pi, spelled once for the library, its tools, tests and benchmarks. Header only.
#pragma once

namespace vexo {

// Pi in 64-bit floating point; CVexo_MathLib::PI() is it rounded to 32 bits.
inline constexpr double kPiDouble = 3.14159265358979323846;

}  // namespace vexo
