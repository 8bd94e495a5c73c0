// AVX2/FMA column passes of the coefficient update. Only functions carrying the target
// attribute live here, so none can stand in for a portable copy at link time.
#include "methods/column_sweep.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace lumbra {
namespace {

// Four design values as doubles: loaded, or four int8 widened exactly.
__attribute__((target("avx2,fma"))) inline __m256d load4(const double* x) { return _mm256_loadu_pd(x); }

// The int8 codes are widened to 64-bit integers and turned into doubles by the
// exponent trick: the bits of 1.5 * 2^52 plus a small integer k are the double
// 1.5 * 2^52 + k, exactly, so subtracting 1.5 * 2^52 leaves k. Two simple
// operations that any vector pipe runs, where the int32 conversion is a two-part
// operation on one pipe and was what bounded the sweep.
__attribute__((target("avx2,fma"))) inline __m256d load4(const std::int8_t* x) {
  std::int32_t bytes;
  std::memcpy(&bytes, x, sizeof bytes);
  const __m256i wide = _mm256_cvtepi8_epi64(_mm_cvtsi32_si128(bytes));
  const __m256i magic_bits = _mm256_set1_epi64x(0x4338000000000000LL);
  const __m256d magic = _mm256_castsi256_pd(magic_bits);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(wide, magic_bits)), magic);
}

// Unit codes are stored as 64 x code (compact_design.h): widened and scaled back,
// exactly.
template <bool unit, class T>
__attribute__((target("avx2,fma"))) inline __m256d values4(const T* x) {
  return unit ? _mm256_mul_pd(_mm256_set1_pd(1.0 / 64.0), load4(x)) : load4(x);
}

template <bool unit, class T>
inline double value_of(T x) {
  return unit ? x * (1.0 / 64.0) : x;
}

__attribute__((target("avx2,fma"))) double horizontal_sum(__m256d a, __m256d b, __m256d c, __m256d d) {
  const __m256d s = _mm256_add_pd(_mm256_add_pd(a, b), _mm256_add_pd(c, d));
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

template <class T, bool unit = false>
__attribute__((target("avx2,fma"))) double dot_avx2(const T* x, const double* e, std::int64_t length) {
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
  std::int64_t i = 0;
  for (; i + 16 <= length; i += 16) {
    a0 = _mm256_fmadd_pd(values4<unit>(x + i), _mm256_loadu_pd(e + i), a0);
    a1 = _mm256_fmadd_pd(values4<unit>(x + i + 4), _mm256_loadu_pd(e + i + 4), a1);
    a2 = _mm256_fmadd_pd(values4<unit>(x + i + 8), _mm256_loadu_pd(e + i + 8), a2);
    a3 = _mm256_fmadd_pd(values4<unit>(x + i + 12), _mm256_loadu_pd(e + i + 12), a3);
  }
  for (; i + 4 <= length; i += 4) a0 = _mm256_fmadd_pd(values4<unit>(x + i), _mm256_loadu_pd(e + i), a0);
  double sum = horizontal_sum(a0, a1, a2, a3);
  for (; i < length; ++i) sum += value_of<unit>(x[i]) * e[i];
  return sum;
}

template <class T, bool unit = false>
__attribute__((target("avx2,fma"))) double correct_dot_avx2(double delta, const T* x, const T* next, double* e,
                                                             std::int64_t length) {
  const __m256d d = _mm256_set1_pd(delta);
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
  std::int64_t i = 0;
  for (; i + 16 <= length; i += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(next + i + 512), _MM_HINT_T0);
    const __m256d e0 = _mm256_fmadd_pd(d, values4<unit>(x + i), _mm256_loadu_pd(e + i));
    const __m256d e1 = _mm256_fmadd_pd(d, values4<unit>(x + i + 4), _mm256_loadu_pd(e + i + 4));
    const __m256d e2 = _mm256_fmadd_pd(d, values4<unit>(x + i + 8), _mm256_loadu_pd(e + i + 8));
    const __m256d e3 = _mm256_fmadd_pd(d, values4<unit>(x + i + 12), _mm256_loadu_pd(e + i + 12));
    _mm256_storeu_pd(e + i, e0);
    _mm256_storeu_pd(e + i + 4, e1);
    _mm256_storeu_pd(e + i + 8, e2);
    _mm256_storeu_pd(e + i + 12, e3);
    a0 = _mm256_fmadd_pd(values4<unit>(next + i), e0, a0);
    a1 = _mm256_fmadd_pd(values4<unit>(next + i + 4), e1, a1);
    a2 = _mm256_fmadd_pd(values4<unit>(next + i + 8), e2, a2);
    a3 = _mm256_fmadd_pd(values4<unit>(next + i + 12), e3, a3);
  }
  for (; i + 4 <= length; i += 4) {
    const __m256d e0 = _mm256_fmadd_pd(d, values4<unit>(x + i), _mm256_loadu_pd(e + i));
    _mm256_storeu_pd(e + i, e0);
    a0 = _mm256_fmadd_pd(values4<unit>(next + i), e0, a0);
  }
  double sum = horizontal_sum(a0, a1, a2, a3);
  for (; i < length; ++i) {
    e[i] += delta * value_of<unit>(x[i]);
    sum += value_of<unit>(next[i]) * e[i];
  }
  return sum;
}

template <class T, bool unit = false>
__attribute__((target("avx2,fma"))) void correct_avx2(double delta, const T* x, double* e, std::int64_t length) {
  const __m256d d = _mm256_set1_pd(delta);
  std::int64_t i = 0;
  for (; i + 4 <= length; i += 4)
    _mm256_storeu_pd(e + i, _mm256_fmadd_pd(d, values4<unit>(x + i), _mm256_loadu_pd(e + i)));
  for (; i < length; ++i) e[i] += delta * value_of<unit>(x[i]);
}

// Codes -1, 0, 1 as the doubles 2x, whose bits are all zero but the top byte (0xC0,
// 0x00, 0x40), which is how unit codes are stored (64 x code): sixteen codes are
// their top bytes as loaded, and each four of them their doubles in one shuffle,
// where widening costs three operations.
__attribute__((target("avx2,fma"))) inline __m256i unit_top_bytes(const std::int8_t* x) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
}

// Values 4k .. 4k + 3 of the sixteen as doubles 2x.
template <int k>
__attribute__((target("avx2,fma"))) inline __m256d unit_doubled(__m256i top) {
  constexpr char z = static_cast<char>(0x80);  // shuffle writes zero
  const __m256i control = _mm256_setr_epi8(z, z, z, z, z, z, z, 4 * k, z, z, z, z, z, z, z, 4 * k + 1,
                                           z, z, z, z, z, z, z, 4 * k + 2, z, z, z, z, z, z, z, 4 * k + 3);
  return _mm256_castsi256_pd(_mm256_shuffle_epi8(top, control));
}

// correct_dot_avx2 for codes -1, 0, 1, with the same sums rounded in the same order:
// the correction adds (delta / 2) * 2x = delta * x, exact while delta / 2 is; the
// accumulators hold twice the int8 pass's sums, exactly (doubling commutes with
// rounding and sums below the normal range are exact), unless one overflows. Both
// exceptions take the int8 arithmetic.
__attribute__((target("avx2,fma"))) double unit_correct_dot_avx2(double delta, const std::int8_t* x,
                                                                  const std::int8_t* next, double* e,
                                                                  std::int64_t length) {
  const double half = 0.5 * delta;
  if (half * 2.0 != delta && !std::isnan(delta)) return correct_dot_avx2<std::int8_t, true>(delta, x, next, e, length);
  const __m256d h = _mm256_set1_pd(half);
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
  std::int64_t i = 0;
  for (; i + 16 <= length; i += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(next + i + 512), _MM_HINT_T0);
    const __m256i tx = unit_top_bytes(x + i), tn = unit_top_bytes(next + i);
    const __m256d e0 = _mm256_fmadd_pd(h, unit_doubled<0>(tx), _mm256_loadu_pd(e + i));
    const __m256d e1 = _mm256_fmadd_pd(h, unit_doubled<1>(tx), _mm256_loadu_pd(e + i + 4));
    const __m256d e2 = _mm256_fmadd_pd(h, unit_doubled<2>(tx), _mm256_loadu_pd(e + i + 8));
    const __m256d e3 = _mm256_fmadd_pd(h, unit_doubled<3>(tx), _mm256_loadu_pd(e + i + 12));
    _mm256_storeu_pd(e + i, e0);
    _mm256_storeu_pd(e + i + 4, e1);
    _mm256_storeu_pd(e + i + 8, e2);
    _mm256_storeu_pd(e + i + 12, e3);
    a0 = _mm256_fmadd_pd(unit_doubled<0>(tn), e0, a0);
    a1 = _mm256_fmadd_pd(unit_doubled<1>(tn), e1, a1);
    a2 = _mm256_fmadd_pd(unit_doubled<2>(tn), e2, a2);
    a3 = _mm256_fmadd_pd(unit_doubled<3>(tn), e3, a3);
  }
  const __m256d d = _mm256_set1_pd(delta), two = _mm256_set1_pd(2.0);
  for (; i + 4 <= length; i += 4) {
    const __m256d e0 = _mm256_fmadd_pd(d, values4<true>(x + i), _mm256_loadu_pd(e + i));
    _mm256_storeu_pd(e + i, e0);
    a0 = _mm256_fmadd_pd(_mm256_mul_pd(two, values4<true>(next + i)), e0, a0);
  }
  double sum = 0.5 * horizontal_sum(a0, a1, a2, a3);
  for (; i < length; ++i) {
    e[i] += delta * value_of<true>(x[i]);
    sum += value_of<true>(next[i]) * e[i];
  }
  if (!std::isfinite(sum)) return dot_avx2<std::int8_t, true>(next, e, length);
  return sum;
}

}  // namespace

column_passes<double> column_passes_avx2(const double*) {
  return {dot_avx2<double>, correct_dot_avx2<double>, correct_avx2<double>};
}

column_passes<std::int8_t> column_passes_avx2(const std::int8_t*) {
  return {dot_avx2<std::int8_t>, correct_dot_avx2<std::int8_t>, correct_avx2<std::int8_t>};
}

column_passes<std::int8_t> unit_code_passes_avx2() {
  return {dot_avx2<std::int8_t, true>, unit_correct_dot_avx2, correct_avx2<std::int8_t, true>};
}

}  // namespace lumbra

#endif
