#include "optimizer/UnitSums.h"

#include "mathlib/VexoKernels.h"
#include "optimizer/FaceNormalKernel.h"

namespace modelopt::detail {
namespace {

using Normal = NormalGroupMap::Normal;

// The scalar form, one vertex: what every other path must reproduce.
bool WriteOne(const NormalGroupMap& groups, std::uint32_t vertex, Qarn3DViewAPI::DataPoint& point) {
  const auto count = static_cast<std::uint32_t>(groups.NormalCount(vertex));
  const Vexo_VertexXYZType unit =
      UnitOfSum(count, [&](std::uint32_t k) -> const Normal& { return groups.Kept(vertex, k); });
  point.normal = {unit.x, unit.y, unit.z};
  return IsZero(unit);
}

#if defined(MODELOPT_SIMD_AVX)

// (x, y, z) of a stored normal widened to double in lanes 0 to 2 (lane 3 is 0), reading exactly
// its 12 bytes.
MODELOPT_AVX inline __m256d Widen(const Normal& n) {
  const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&n.x)));
  return _mm256_cvtps_pd(_mm_movelh_ps(xy, _mm_load_ss(&n.z)));
}

// The group's sum, each component added in double in the order kept (lane by lane the scalar
// additions), rounded to float.
MODELOPT_AVX inline __m128 Sum(const NormalGroupMap& groups, std::uint32_t vertex) {
  const auto count = static_cast<std::uint32_t>(groups.NormalCount(vertex));
  __m256d sum = _mm256_setzero_pd();
  if (count > 0) {
    sum = _mm256_add_pd(sum, Widen(groups.Kept(vertex, 0)));
    if (count > 1) {
      const Normal* more = &groups.Kept(vertex, 1);  // the further normals lie next to each other
      for (std::uint32_t k = 0; k + 1 < count; ++k) sum = _mm256_add_pd(sum, Widen(more[k]));
    }
  }
  return _mm256_cvtpd_ps(sum);
}

// Four vertices at a time: sums per vertex, then the unit step in four lanes.
MODELOPT_AVX std::uint32_t WriteAvx(const NormalGroupMap& groups, std::uint32_t first, Qarn3DViewAPI::DataPoint* points,
                                    std::uint32_t count, std::uint32_t& zeros) {
  std::uint32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    __m128 s0 = Sum(groups, first + k), s1 = Sum(groups, first + k + 1), s2 = Sum(groups, first + k + 2),
           s3 = Sum(groups, first + k + 3);
    _MM_TRANSPOSE4_PS(s0, s1, s2, s3);  // now x, y, z (and zeros) of the four sums
    __m128 ux, uy, uz;
    Unit4Avx(s0, s1, s2, ux, uy, uz);
    zeros += static_cast<std::uint32_t>(__builtin_popcount(_mm_movemask_ps(IsZero4(ux, uy, uz))));
    __m128 w = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(ux, uy, uz, w);  // back to one (x, y, z) per vertex
    const __m128 unit[4] = {ux, uy, uz, w};
    for (int i = 0; i < 4; ++i) {
      // 24 bytes exactly: the normal, not the auxiliary values after it
      const __m256d d = _mm256_cvtps_pd(unit[i]);
      double* out = &points[k + i].normal.x;
      _mm_storeu_pd(out, _mm256_castpd256_pd128(d));
      _mm_store_sd(out + 2, _mm256_extractf128_pd(d, 1));
    }
  }
  return k;
}

#endif

}  // namespace

std::uint32_t WriteUnitSums(const NormalGroupMap& groups, std::uint32_t first, Qarn3DViewAPI::DataPoint* points,
                            std::uint32_t count, SimdWidth width) {
  std::uint32_t zeros = 0, k = 0;
#if defined(MODELOPT_SIMD_AVX)
  if (width == SimdWidth::kWidest && HasAvx()) k = WriteAvx(groups, first, points, count, zeros);
#else
  (void)width;
#endif
  for (; k < count; ++k) zeros += WriteOne(groups, first + k, points[k]) ? 1 : 0;
  return zeros;
}

}  // namespace modelopt::detail
