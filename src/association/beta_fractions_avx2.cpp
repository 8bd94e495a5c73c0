// AVX2 form of the beta fractions: the four lanes of a vector are the four jobs. Built
// with the package's ordinary flags; only the function below carries the target
// attribute, and without FMA, so that no multiply and add are fused and every lane
// rounds as the portable form does.
#include "association/beta_fractions.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

namespace lumbra {
namespace {

// v, or `small` where |v| is below it.
__attribute__((target("avx2"))) inline __m256d guarded(__m256d v, __m256d small) {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  return _mm256_blendv_pd(v, small, _mm256_cmp_pd(magnitude, small, _CMP_LT_OQ));
}

}  // namespace

__attribute__((target("avx2"))) void beta_fractions_avx2(const fraction_job* jobs, int count, double* out) {
  constexpr double tiny = 1e-300;
  constexpr double epsilon = 1e-16;
  constexpr int most_steps = 1000;
  alignas(32) double lane_a[fraction_lanes], lane_b[fraction_lanes], lane_x[fraction_lanes];
  alignas(32) long long lane_open[fraction_lanes];
  for (int k = 0; k < fraction_lanes; ++k) {
    const fraction_job job = jobs[k < count ? k : 0];
    lane_a[k] = job.a;
    lane_b[k] = job.b;
    lane_x[k] = job.x;
    lane_open[k] = k < count ? -1 : 0;
  }
  const __m256d a = _mm256_load_pd(lane_a), b = _mm256_load_pd(lane_b), x = _mm256_load_pd(lane_x);
  const __m256d one = _mm256_set1_pd(1.0), small = _mm256_set1_pd(tiny), sign = _mm256_set1_pd(-0.0);
  const __m256d close = _mm256_set1_pd(epsilon);
  const __m256d sum = _mm256_add_pd(a, b), above = _mm256_add_pd(a, one), below = _mm256_sub_pd(a, one);
  __m256d c = one;
  __m256d d = _mm256_div_pd(one, guarded(_mm256_sub_pd(one, _mm256_div_pd(_mm256_mul_pd(sum, x), above)), small));
  __m256d h = d;
  __m256d open = _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(lane_open)));
  for (int m = 1; m <= most_steps && _mm256_movemask_pd(open) != 0; ++m) {
    const __m256d steps = _mm256_set1_pd(static_cast<double>(m)), twice = _mm256_set1_pd(2.0 * m);
    const __m256d a_twice = _mm256_add_pd(a, twice);
    __m256d step = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(steps, _mm256_sub_pd(b, steps)), x),
                                 _mm256_mul_pd(_mm256_add_pd(below, twice), a_twice));
    d = _mm256_div_pd(one, guarded(_mm256_add_pd(one, _mm256_mul_pd(step, d)), small));
    c = guarded(_mm256_add_pd(one, _mm256_div_pd(step, c)), small);
    const __m256d first = _mm256_mul_pd(d, c);
    const __m256d negated = _mm256_xor_pd(sign, _mm256_add_pd(a, steps));
    step = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(negated, _mm256_add_pd(sum, steps)), x),
                         _mm256_mul_pd(a_twice, _mm256_add_pd(above, twice)));
    d = _mm256_div_pd(one, guarded(_mm256_add_pd(one, _mm256_mul_pd(step, d)), small));
    c = guarded(_mm256_add_pd(one, _mm256_div_pd(step, c)), small);
    const __m256d change = _mm256_mul_pd(d, c);
    h = _mm256_blendv_pd(h, _mm256_mul_pd(_mm256_mul_pd(h, first), change), open);
    const __m256d last = _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(change, one)), close, _CMP_LT_OQ);
    open = _mm256_andnot_pd(last, open);
  }
  alignas(32) double lanes[fraction_lanes];
  _mm256_store_pd(lanes, h);
  for (int k = 0; k < count; ++k) out[k] = lanes[k];
}

}  // namespace lumbra

#endif
