#include "optimizer/CornerNormals.h"

#include "mathlib/VexoKernels.h"
#include "optimizer/FaceNormalKernel.h"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MODELOPT_CORNER_AVX 1
#endif

namespace modelopt::detail {
namespace {

// The edge pairs (a, b) whose cross product gives the normal of corners 0, 1 and 2:
// (d01, d02), (d12, d10) and (d20, d21).
constexpr int kCrossPair[3][2] = {{0, 1}, {2, 3}, {4, 5}};

#if defined(__SSE2__)

inline __m128 Load4(const float* p) { return _mm_load_ps(p); }

// Unit vector of four float vectors, lane by lane as vexo::Unit: squared length in double,
// scale = 1 / sqrt (0 for the zero vector), components scaled in double and rounded to float.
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

inline __m128 IsZero4(__m128 x, __m128 y, __m128 z) {
  const __m128 zero = _mm_setzero_ps();
  return _mm_and_ps(_mm_and_ps(_mm_cmpeq_ps(x, zero), _mm_cmpeq_ps(y, zero)), _mm_cmpeq_ps(z, zero));
}

#endif

#if defined(MODELOPT_CORNER_AVX)

// The same operations as the SSE2 loop, eight triangles at a time: the float crosses in eight
// lanes, the double unit vectors in four. Only IEEE additions, multiplications, divisions and
// square roots, each correctly rounded, and no fused multiply-add: the bits are those of the
// narrower paths. Built for AVX and called only when the processor has it.
#define MODELOPT_AVX __attribute__((target("avx")))

MODELOPT_AVX inline __m256 IsZero8(__m256 x, __m256 y, __m256 z) {
  const __m256 zero = _mm256_setzero_ps();
  return _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_EQ_OQ), _mm256_cmp_ps(y, zero, _CMP_EQ_OQ)),
                       _mm256_cmp_ps(z, zero, _CMP_EQ_OQ));
}

// Unit4 with the four lanes in one register each.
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

// The same operations as the SSE2 loop, eight triangles at a time: the float crosses in eight
// lanes, the double unit vectors in four. Only IEEE additions, multiplications, divisions and
// square roots, each correctly rounded, and no fused multiply-add: the bits are those of the
// narrower paths. Built for AVX and called only when the processor has it.
MODELOPT_AVX std::uint32_t ComputeAvx(const float (*edge)[3][CornerNormalBlock::kSize],
                                      float (*normal)[3][CornerNormalBlock::kSize], std::int32_t* degenerateOut,
                                      std::uint32_t count) {
  std::uint32_t k = 0;
  for (; k + 8 <= count; k += 8) {
    __m256 e[6][3];
    for (int i = 0; i < 6; ++i)
      for (int c = 0; c < 3; ++c) e[i][c] = _mm256_load_ps(&edge[i][c][k]);
    __m256 degenerate =
        _mm256_or_ps(_mm256_or_ps(IsZero8(e[0][0], e[0][1], e[0][2]), IsZero8(e[1][0], e[1][1], e[1][2])),
                     IsZero8(e[2][0], e[2][1], e[2][2]));
    for (int corner = 0; corner < 3; ++corner) {
      const __m256* a = e[kCrossPair[corner][0]];
      const __m256* b = e[kCrossPair[corner][1]];
      const __m256 cx = _mm256_sub_ps(_mm256_mul_ps(a[1], b[2]), _mm256_mul_ps(a[2], b[1]));
      const __m256 cy = _mm256_sub_ps(_mm256_mul_ps(a[2], b[0]), _mm256_mul_ps(a[0], b[2]));
      const __m256 cz = _mm256_sub_ps(_mm256_mul_ps(a[0], b[1]), _mm256_mul_ps(a[1], b[0]));
      __m128 lx, ly, lz, hx, hy, hz;
      Unit4Avx(_mm256_castps256_ps128(cx), _mm256_castps256_ps128(cy), _mm256_castps256_ps128(cz), lx, ly, lz);
      Unit4Avx(_mm256_extractf128_ps(cx, 1), _mm256_extractf128_ps(cy, 1), _mm256_extractf128_ps(cz, 1), hx, hy, hz);
      const __m256 ux = _mm256_insertf128_ps(_mm256_castps128_ps256(lx), hx, 1);
      const __m256 uy = _mm256_insertf128_ps(_mm256_castps128_ps256(ly), hy, 1);
      const __m256 uz = _mm256_insertf128_ps(_mm256_castps128_ps256(lz), hz, 1);
      _mm256_store_ps(&normal[corner][0][k], ux);
      _mm256_store_ps(&normal[corner][1][k], uy);
      _mm256_store_ps(&normal[corner][2][k], uz);
      degenerate = _mm256_or_ps(degenerate, IsZero8(ux, uy, uz));
    }
    _mm256_store_ps(reinterpret_cast<float*>(&degenerateOut[k]), degenerate);
  }
  return k;
}

bool HasAvx() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}

#endif

}  // namespace

void CornerNormalBlock::Compute(std::uint32_t count, Width width) {
  std::uint32_t k = 0;
#if defined(MODELOPT_CORNER_AVX)
  if (width == Width::kWidest && HasAvx()) k = ComputeAvx(edge_, normal_, degenerate_, count);
#endif
#if defined(__SSE2__)
  for (; width != Width::kScalar && k + 4 <= count; k += 4) {
    __m128 e[6][3];
    for (int i = 0; i < 6; ++i)
      for (int c = 0; c < 3; ++c) e[i][c] = Load4(&edge_[i][c][k]);
    __m128 degenerate = _mm_or_ps(_mm_or_ps(IsZero4(e[0][0], e[0][1], e[0][2]), IsZero4(e[1][0], e[1][1], e[1][2])),
                                  IsZero4(e[2][0], e[2][1], e[2][2]));
    for (int corner = 0; corner < 3; ++corner) {
      const __m128* a = e[kCrossPair[corner][0]];
      const __m128* b = e[kCrossPair[corner][1]];
      // products rounded to float before the difference, as vexo::Cross
      const __m128 cx = _mm_sub_ps(_mm_mul_ps(a[1], b[2]), _mm_mul_ps(a[2], b[1]));
      const __m128 cy = _mm_sub_ps(_mm_mul_ps(a[2], b[0]), _mm_mul_ps(a[0], b[2]));
      const __m128 cz = _mm_sub_ps(_mm_mul_ps(a[0], b[1]), _mm_mul_ps(a[1], b[0]));
      __m128 ux, uy, uz;
      Unit4(cx, cy, cz, ux, uy, uz);
      _mm_store_ps(&normal_[corner][0][k], ux);
      _mm_store_ps(&normal_[corner][1][k], uy);
      _mm_store_ps(&normal_[corner][2][k], uz);
      degenerate = _mm_or_ps(degenerate, IsZero4(ux, uy, uz));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(&degenerate_[k]), _mm_castps_si128(degenerate));
  }
#endif
  for (; k < count; ++k) {
    Vexo_VertexXYZType e[6];
    for (int i = 0; i < 6; ++i) e[i] = {edge_[i][0][k], edge_[i][1][k], edge_[i][2][k]};
    bool degenerate = IsZero(e[0]) || IsZero(e[1]) || IsZero(e[2]);
    for (int corner = 0; corner < 3; ++corner) {
      const Vexo_VertexXYZType u = vexo::Unit(vexo::Cross(e[kCrossPair[corner][0]], e[kCrossPair[corner][1]]));
      normal_[corner][0][k] = u.x;
      normal_[corner][1][k] = u.y;
      normal_[corner][2][k] = u.z;
      degenerate = degenerate || IsZero(u);
    }
    degenerate_[k] = degenerate ? -1 : 0;
  }
}

}  // namespace modelopt::detail
