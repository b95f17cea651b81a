// The SIMD helpers of the optimizer's loops: which instruction sets a loop may use (SimdWidth, and
// HasAvx and HasAvx2, asked at run time), and vexo::Unit in SIMD lanes for the loops that normalise many
// vectors. Each lane performs exactly the IEEE operations of vexo::Unit (squared length in double,
// scale = 1 / sqrt, 0 for the zero vector, components scaled in double and rounded to float), so
// every path gives the same bits. Internal; not installed.
#pragma once

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <emmintrin.h>
#define MODELOPT_SIMD_SSE2 1
#if defined(__GNUC__) || defined(__clang__)
#include <immintrin.h>
// AVX (and AVX2) code is built with a target attribute and called only when the processor has it.
#define MODELOPT_SIMD_AVX 1
#define MODELOPT_AVX __attribute__((target("avx")))
#define MODELOPT_AVX2 __attribute__((target("avx2")))
#endif
#endif

namespace modelopt::detail {

// The widest instruction set a computation may use; narrower ones are for tests that compare the
// paths.
enum class SimdWidth { kScalar, kSse2, kWidest };

#if defined(MODELOPT_SIMD_AVX)
// True when the processor runs AVX code; asked once.
inline bool HasAvx() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
// True when the processor runs AVX2 code; asked once.
inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

#if defined(MODELOPT_SIMD_SSE2)

// Unit vectors of four float vectors (x, y, z in one register each), with SSE2.
inline void Unit4(__m128 x, __m128 y, __m128 z, __m128& ux, __m128& uy, __m128& uz) {
  const __m128d zero = _mm_setzero_pd();
  const __m128d one = _mm_set1_pd(1.0);
  auto half = [&](__m128d dx, __m128d dy, __m128d dz, __m128& rx, __m128& ry, __m128& rz) {
    const __m128d squared = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz));
    __m128d scale = _mm_div_pd(one, _mm_sqrt_pd(squared));
    scale = _mm_andnot_pd(_mm_cmpeq_pd(squared, zero), scale);
    rx = _mm_cvtpd_ps(_mm_mul_pd(dx, scale));
    ry = _mm_cvtpd_ps(_mm_mul_pd(dy, scale));
    rz = _mm_cvtpd_ps(_mm_mul_pd(dz, scale));
  };
  __m128 lx, ly, lz, hx, hy, hz;
  half(_mm_cvtps_pd(x), _mm_cvtps_pd(y), _mm_cvtps_pd(z), lx, ly, lz);
  half(_mm_cvtps_pd(_mm_movehl_ps(x, x)), _mm_cvtps_pd(_mm_movehl_ps(y, y)), _mm_cvtps_pd(_mm_movehl_ps(z, z)), hx, hy,
       hz);
  ux = _mm_movelh_ps(lx, hx);
  uy = _mm_movelh_ps(ly, hy);
  uz = _mm_movelh_ps(lz, hz);
}

// All-ones in the lanes whose three components equal 0 (-0 included, NaN not).
inline __m128 IsZero4(__m128 x, __m128 y, __m128 z) {
  const __m128 zero = _mm_setzero_ps();
  return _mm_and_ps(_mm_and_ps(_mm_cmpeq_ps(x, zero), _mm_cmpeq_ps(y, zero)), _mm_cmpeq_ps(z, zero));
}

#endif

#if defined(MODELOPT_SIMD_AVX)

// Unit4 with the four lanes widened to one 256-bit register each.
MODELOPT_AVX inline void Unit4Avx(__m128 x, __m128 y, __m128 z, __m128& ux, __m128& uy, __m128& uz) {
  const __m256d dx = _mm256_cvtps_pd(x), dy = _mm256_cvtps_pd(y), dz = _mm256_cvtps_pd(z);
  const __m256d squared =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
  __m256d scale = _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_sqrt_pd(squared));
  scale = _mm256_andnot_pd(_mm256_cmp_pd(squared, _mm256_setzero_pd(), _CMP_EQ_OQ), scale);
  ux = _mm256_cvtpd_ps(_mm256_mul_pd(dx, scale));
  uy = _mm256_cvtpd_ps(_mm256_mul_pd(dy, scale));
  uz = _mm256_cvtpd_ps(_mm256_mul_pd(dz, scale));
}

#endif

}  // namespace modelopt::detail
