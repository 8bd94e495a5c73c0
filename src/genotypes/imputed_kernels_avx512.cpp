// AVX-512 kernel of the weighted code columns. Built with the package's ordinary
// flags; only the function below carries the target attribute.
#include "genotypes/imputed_kernels.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

namespace lumbra {
namespace kernels {
namespace {

#define LUMBRA_AVX512 __attribute__((target("avx512f,avx512bw")))

// The codes of 16 rows as doubles: rows 0..7 and 8..15.
LUMBRA_AVX512 inline void widen(const std::int8_t* codes, __m512d& low, __m512d& high) {
  const __m512i words = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
  low = _mm512_cvtepi32_pd(_mm512_castsi512_si256(words));
  high = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(words, 1));
}

// Sums of `blocks` blocks of 16 rows (blocks <= 4) from row r0: eight accumulators
// at most, so the multiply-adds of one column overlap the latency of the last.
template <int blocks>
LUMBRA_AVX512 inline void sum_rows(const std::int8_t* codes, std::ptrdiff_t stride, const std::int32_t* index,
                                        std::ptrdiff_t count, const double* weights, double* out) {
  __m512d s[2 * blocks];
  for (int b = 0; b < 2 * blocks; ++b) s[b] = _mm512_loadu_pd(out + 8 * b);
  for (std::ptrdiff_t t = 0; t < count; ++t) {
    const std::int8_t* column = codes + static_cast<std::ptrdiff_t>(index[t]) * stride;
    const __m512d w = _mm512_set1_pd(weights[t]);
    for (int b = 0; b < blocks; ++b) {
      __m512d low, high;
      widen(column + 16 * b, low, high);
      s[2 * b] = _mm512_fmadd_pd(w, low, s[2 * b]);
      s[2 * b + 1] = _mm512_fmadd_pd(w, high, s[2 * b + 1]);
    }
  }
  for (int b = 0; b < 2 * blocks; ++b) _mm512_storeu_pd(out + 8 * b, s[b]);
}

}  // namespace

LUMBRA_AVX512 void weighted_columns_avx512(const std::int8_t* codes, std::ptrdiff_t stride, const std::int32_t* index,
                                           std::ptrdiff_t count, const double* weights, std::ptrdiff_t rows,
                                           double* out) {
  std::ptrdiff_t r0 = 0;
  for (; r0 + 64 <= rows; r0 += 64) sum_rows<4>(codes + r0, stride, index, count, weights, out + r0);
  for (; r0 < rows; r0 += weighted_rows) sum_rows<2>(codes + r0, stride, index, count, weights, out + r0);
}

}  // namespace kernels
}  // namespace lumbra

#endif
