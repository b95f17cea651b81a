#include "optimizer/CornerNormals.h"

#include "mathlib/VexoKernels.h"
#include "optimizer/FaceNormalKernel.h"
#include "optimizer/SimdUnit.h"

namespace modelopt::detail {
namespace {

// The edge pairs (a, b) whose cross product gives the normal of corners 0, 1 and 2:
// (d01, d02), (d12, d10) and (d20, d21).
constexpr int kCrossPair[3][2] = {{0, 1}, {2, 3}, {4, 5}};

#if defined(MODELOPT_SIMD_AVX)

MODELOPT_AVX inline __m256 IsZero8(__m256 x, __m256 y, __m256 z) {
  const __m256 zero = _mm256_setzero_ps();
  return _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_EQ_OQ), _mm256_cmp_ps(y, zero, _CMP_EQ_OQ)),
                       _mm256_cmp_ps(z, zero, _CMP_EQ_OQ));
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

#endif

}  // namespace

void CornerNormalBlock::Compute(std::uint32_t count, Width width) {
  std::uint32_t k = 0;
#if defined(MODELOPT_SIMD_AVX)
  if (width == Width::kWidest && HasAvx()) k = ComputeAvx(edge_, normal_, degenerate_, count);
#endif
#if defined(MODELOPT_SIMD_SSE2)
  for (; width != Width::kScalar && k + 4 <= count; k += 4) {
    __m128 e[6][3];
    for (int i = 0; i < 6; ++i)
      for (int c = 0; c < 3; ++c) e[i][c] = _mm_load_ps(&edge_[i][c][k]);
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
