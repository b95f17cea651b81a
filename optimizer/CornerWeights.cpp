// Corner weights a block of triangles at a time, and corner angles without std::atan2 where the
// float they round to is certain.
//
// NearAtan2 reduces atan2(y, x) to atan(t), t = min(y, |x|) / max(y, |x|) in [0, 1], then to
// atan(c) + atan(d) with c = k/16 nearest t and d = (t - c) / (1 + t c), |d| at most about 1/32
// (t - c is exact: both are whole multiples of t's ulp, and they are close); atan(d) is its series
// to d^9, whose remainder is below |d|^11 / 11, a relative 2^-53 of d. The table holds atan(k/16)
// rounded to nearest. Each step adds a few roundings of 2^-53 relative, and the steps pi/2 - a and
// pi - a start from a <= pi/4 or end at least at pi/4, so the result is within a relative 2^-49 of
// the true angle; std::atan2 is within an ulp of it (2^-52). kNearMargin, a relative 2^-40, bounds
// the distance between the two with room for far more, and for the roundings of the checks below.
//
// Float rounding is monotonic: when w - m and w + m round to the same float, so does every value
// between them, std::atan2's among them. The third angle is computed from the first two in the
// same order as the plain formula, so it lies within the sum of their margins plus the two
// subtractions' roundings on either side (each below 2^-52, the angles being at most pi). Any
// triangle whose three floats are not all settled that way takes the plain formula.
//
// The SIMD loops perform the same IEEE operations lane by lane (no fused multiply-add), and the
// angles' lanes are held to the same checks.

#include "optimizer/CornerWeights.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "mathlib/Pi.h"

namespace modelopt::crease {
namespace {

// atan(k/16), k = 0 to 16, rounded to nearest.
constexpr double kAtanSixteenths[17] = {
    0.0,
    0x1.ff55bb72cfdeap-5,
    0x1.fd5ba9aac2f6ep-4,
    0x1.7b97b4bce5b02p-3,
    0x1.f5b75f92c80ddp-3,
    0x1.362773707ebccp-2,
    0x1.6f61941e4def1p-2,
    0x1.a64eec3cc23fdp-2,
    0x1.dac670561bb4fp-2,
    0x1.0657e94db30d0p-1,
    0x1.1e00babdefeb4p-1,
    0x1.345f01cce37bbp-1,
    0x1.4978fa3269ee1p-1,
    0x1.5d58987169b18p-1,
    0x1.700a7c5784634p-1,
    0x1.819d0b7158a4dp-1,
    0x1.921fb54442d18p-1,
};

constexpr double kHalfPi = 0x1.921fb54442d18p+0;

// The slack for the subtractions that make the third angle, on both sides, and its check.
constexpr double kThirdSlack = 0x1p-48;

// True when every value within m of w rounds to the float that w does.
inline bool Settled(double w, double m) { return static_cast<float>(w - m) == static_cast<float>(w + m); }

#if defined(MODELOPT_SIMD_AVX)

// NearAtan2 in four lanes, for lanes that NearAtan2Takes.
MODELOPT_AVX2 inline __m256d NearAtan2Avx2(__m256d y, __m256d x) {
  const __m256d ax = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  const __m256d steep = _mm256_cmp_pd(y, ax, _CMP_GT_OQ);
  const __m256d t = _mm256_div_pd(_mm256_blendv_pd(y, ax, steep), _mm256_blendv_pd(ax, y, steep));
  const __m128i k = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(t, _mm256_set1_pd(16.0)), _mm256_set1_pd(0.5)));
  const __m256d c = _mm256_mul_pd(_mm256_cvtepi32_pd(k), _mm256_set1_pd(0.0625));
  const __m256d d = _mm256_div_pd(_mm256_sub_pd(t, c), _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(t, c)));
  const __m256d z = _mm256_mul_pd(d, d);
  __m256d p = _mm256_add_pd(_mm256_set1_pd(-1.0 / 7.0), _mm256_mul_pd(z, _mm256_set1_pd(1.0 / 9.0)));
  p = _mm256_add_pd(_mm256_set1_pd(1.0 / 5.0), _mm256_mul_pd(z, p));
  p = _mm256_add_pd(_mm256_set1_pd(-1.0 / 3.0), _mm256_mul_pd(z, p));
  const __m256d series = _mm256_add_pd(d, _mm256_mul_pd(_mm256_mul_pd(d, z), p));
  const __m256d table =
      _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kAtanSixteenths, k, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
  __m256d a = _mm256_add_pd(table, series);
  a = _mm256_blendv_pd(a, _mm256_sub_pd(_mm256_set1_pd(kHalfPi), a), steep);
  const __m256d negative = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
  return _mm256_blendv_pd(a, _mm256_sub_pd(_mm256_set1_pd(vexo::kPiDouble), a), negative);
}

// Bit k set for each lane k where every value within m of w rounds to the float that w does.
MODELOPT_AVX2 inline int SettledAvx2(__m256d w, __m256d m) {
  return _mm_movemask_ps(_mm_cmpeq_ps(_mm256_cvtpd_ps(_mm256_sub_pd(w, m)), _mm256_cvtpd_ps(_mm256_add_pd(w, m))));
}

MODELOPT_AVX2 inline __m256d InRange(__m256d v, __m256d low, __m256d high) {
  return _mm256_and_pd(_mm256_cmp_pd(v, low, _CMP_GE_OQ), _mm256_cmp_pd(v, high, _CMP_LE_OQ));
}

// CornerAngles four triangles at a time, each lane not settled by the plain formula; returns the
// count done (the rest are left to the caller).
MODELOPT_AVX2 std::uint32_t CornerAnglesAvx2(std::uint32_t count, const double* area2, const double* x0,
                                             const double* x1, float (*angle)[3]) {
  const __m256d low = _mm256_set1_pd(0x1p-400), high = _mm256_set1_pd(0x1p400), lowX = _mm256_set1_pd(-0x1p400);
  const __m256d one = _mm256_set1_pd(1.0), margin = _mm256_set1_pd(kNearMargin), zero = _mm256_setzero_pd();
  std::uint32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    __m256d y = _mm256_loadu_pd(area2 + k), a = _mm256_loadu_pd(x0 + k), b = _mm256_loadu_pd(x1 + k);
    const __m256d takes =
        _mm256_and_pd(InRange(y, low, high), _mm256_and_pd(InRange(a, lowX, high), InRange(b, lowX, high)));
    // the other lanes compute on ones, which keeps the table's index in range
    y = _mm256_blendv_pd(one, y, takes);
    a = _mm256_blendv_pd(one, a, takes);
    b = _mm256_blendv_pd(one, b, takes);
    const __m256d w0 = NearAtan2Avx2(y, a), w1 = NearAtan2Avx2(y, b);
    const __m256d m0 = _mm256_mul_pd(w0, margin), m1 = _mm256_mul_pd(w1, margin);
    const __m256d w2 = _mm256_sub_pd(_mm256_sub_pd(_mm256_set1_pd(vexo::kPiDouble), w0), w1);
    const __m256d m2 = _mm256_add_pd(_mm256_add_pd(m0, m1), _mm256_set1_pd(kThirdSlack));
    const int clamped = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_add_pd(w2, m2), zero, _CMP_LT_OQ));
    const int above = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(w2, m2), zero, _CMP_GT_OQ));
    const int settled = _mm256_movemask_pd(takes) & SettledAvx2(w0, m0) & SettledAvx2(w1, m1) &
                        (clamped | (above & SettledAvx2(w2, m2)));
    alignas(16) float f[3][4];
    _mm_store_ps(f[0], _mm256_cvtpd_ps(w0));
    _mm_store_ps(f[1], _mm256_cvtpd_ps(w1));
    _mm_store_ps(f[2], _mm256_cvtpd_ps(_mm256_and_pd(w2, _mm256_cmp_pd(w2, zero, _CMP_GT_OQ))));
    for (int lane = 0; lane < 4; ++lane) {
      float* out = angle[k + lane];
      if (settled >> lane & 1) {
        out[0] = f[0][lane];
        out[1] = f[1][lane];
        out[2] = f[2][lane];
      } else {
        ExactCornerAngles(area2[k + lane], x0[k + lane], x1[k + lane], out);
      }
    }
  }
  return k;
}

MODELOPT_AVX inline __m256d Dot(__m256d ax, __m256d ay, __m256d az, __m256d bx, __m256d by, __m256d bz) {
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ax, bx), _mm256_mul_pd(ay, by)), _mm256_mul_pd(az, bz));
}

// The terms of CornerWeightBlock::Compute four triangles at a time, with the same operations.
MODELOPT_AVX std::uint32_t TermsAvx(const double (*edge)[CornerWeightBlock::kSize], std::uint32_t count, double* area2,
                                    double* x0, double* x1) {
  std::uint32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    __m256d e[9];
    for (int i = 0; i < 9; ++i) e[i] = _mm256_loadu_pd(edge[i] + k);
    const __m256d cx = _mm256_sub_pd(_mm256_mul_pd(e[1], e[5]), _mm256_mul_pd(e[2], e[4]));
    const __m256d cy = _mm256_sub_pd(_mm256_mul_pd(e[2], e[3]), _mm256_mul_pd(e[0], e[5]));
    const __m256d cz = _mm256_sub_pd(_mm256_mul_pd(e[0], e[4]), _mm256_mul_pd(e[1], e[3]));
    _mm256_storeu_pd(area2 + k, _mm256_sqrt_pd(Dot(cx, cy, cz, cx, cy, cz)));
    _mm256_storeu_pd(x0 + k, Dot(e[0], e[1], e[2], e[3], e[4], e[5]));
    _mm256_storeu_pd(x1 + k, _mm256_xor_pd(Dot(e[0], e[1], e[2], e[6], e[7], e[8]), _mm256_set1_pd(-0.0)));
  }
  return k;
}

#endif

}  // namespace

void ExactCornerAngles(double area2, double x0, double x1, float* angle) {
  double w[3];
  w[0] = std::atan2(area2, x0);
  w[1] = std::atan2(area2, x1);
  w[2] = std::max(0.0, vexo::kPiDouble - w[0] - w[1]);
  for (int c = 0; c < 3; ++c) angle[c] = w[c] == w[c] ? static_cast<float>(w[c]) : 0.0f;
}

double NearAtan2(double y, double x) {
  const double ax = std::fabs(x);
  const bool steep = y > ax;
  const double t = steep ? ax / y : y / ax;
  const int k = static_cast<int>(t * 16.0 + 0.5);
  const double c = k * 0.0625;
  const double d = (t - c) / (1.0 + t * c);
  const double z = d * d;
  const double series = d + d * z * (-1.0 / 3.0 + z * (1.0 / 5.0 + z * (-1.0 / 7.0 + z * (1.0 / 9.0))));
  double a = kAtanSixteenths[k] + series;
  if (steep) a = kHalfPi - a;
  if (x < 0.0) a = vexo::kPiDouble - a;
  return a;
}

void CornerAngles(double area2, double x0, double x1, float* angle) {
  if (NearAtan2Takes(area2, x0) && NearAtan2Takes(area2, x1)) {
    const double w0 = NearAtan2(area2, x0), w1 = NearAtan2(area2, x1);
    const double m0 = w0 * kNearMargin, m1 = w1 * kNearMargin;
    const double w2 = vexo::kPiDouble - w0 - w1, m2 = m0 + m1 + kThirdSlack;
    // the third angle is settled at a float, or surely clamped to 0
    const bool third = w2 + m2 < 0.0 || (w2 - m2 > 0.0 && Settled(w2, m2));
    if (third && Settled(w0, m0) && Settled(w1, m1)) {
      angle[0] = static_cast<float>(w0);
      angle[1] = static_cast<float>(w1);
      angle[2] = w2 > 0.0 ? static_cast<float>(w2) : 0.0f;
      return;
    }
  }
  ExactCornerAngles(area2, x0, x1, angle);
}

void CornerAngles(std::uint32_t count, const double* area2, const double* x0, const double* x1, float (*angle)[3],
                  detail::SimdWidth width) {
  std::uint32_t k = 0;
#if defined(MODELOPT_SIMD_AVX)
  if (width == detail::SimdWidth::kWidest && detail::HasAvx2()) k = CornerAnglesAvx2(count, area2, x0, x1, angle);
#else
  (void)width;
#endif
  for (; k < count; ++k) CornerAngles(area2[k], x0[k], x1[k], angle[k]);
}

void CornerWeightBlock::Compute(FaceWeights rule, std::uint32_t count) {
  const double *ux = edge_[0], *uy = edge_[1], *uz = edge_[2], *vx = edge_[3], *vy = edge_[4], *vz = edge_[5],
               *wx = edge_[6], *wy = edge_[7], *wz = edge_[8];
  std::uint32_t k = 0;
#if defined(MODELOPT_SIMD_AVX)
  if (detail::HasAvx()) k = TermsAvx(edge_, count, area2_, x0_, x1_);
#endif
  for (; k < count; ++k) {
    const double cx = uy[k] * vz[k] - uz[k] * vy[k], cy = uz[k] * vx[k] - ux[k] * vz[k],
                 cz = ux[k] * vy[k] - uy[k] * vx[k];
    area2_[k] = std::sqrt(cx * cx + cy * cy + cz * cz);
    x0_[k] = ux[k] * vx[k] + uy[k] * vy[k] + uz[k] * vz[k];
    x1_[k] = -(ux[k] * wx[k] + uy[k] * wy[k] + uz[k] * wz[k]);
  }
  if (rule != FaceWeights::kMax) {
    CornerAngles(count, area2_, x0_, x1_, weight_);
    return;
  }
  for (k = 0; k < count; ++k) {
    const double uu = ux[k] * ux[k] + uy[k] * uy[k] + uz[k] * uz[k], vv = vx[k] * vx[k] + vy[k] * vy[k] + vz[k] * vz[k],
                 ww = wx[k] * wx[k] + wy[k] * wy[k] + wz[k] * wz[k];
    double w[3] = {area2_[k] / (uu * vv), area2_[k] / (uu * ww), area2_[k] / (vv * ww)};
    for (double& x : w) x = std::min(std::max(x, double{FLT_MIN}), double{FLT_MAX});
    for (int c = 0; c < 3; ++c) weight_[k][c] = w[c] == w[c] ? static_cast<float>(w[c]) : 0.0f;
  }
}

}  // namespace modelopt::crease
