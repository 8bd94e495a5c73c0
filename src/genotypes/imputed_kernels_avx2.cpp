// AVX2 kernel of the weighted code columns. Built with the package's ordinary flags;
// only the function below carries the target attribute.
#include "genotypes/imputed_kernels.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

namespace lumbra {
namespace kernels {
namespace {

// Counted in entries of `index`, not in bytes or rows; it affects timing only, never the sums.
constexpr std::ptrdiff_t prefetch_distance = 8;

}  // namespace

// Works through 32 rows at a time and keeps their sums in eight registers across all the columns,
// so `out` is loaded and stored once per block instead of once per column. Each pass touches a
// full 32 rows: with rows = 40 the second would read and write up to out[63], hence the padding
// asked of the caller.
__attribute__((target("avx2,fma"))) void weighted_columns_avx2(const std::int8_t* codes, std::ptrdiff_t stride,
                                                              const std::int32_t* index, std::ptrdiff_t count,
                                                              const double* weights, std::ptrdiff_t rows,
                                                              double* out) {
  static_assert(weighted_rows == 32, "the register layout below is 32 rows");
  for (std::ptrdiff_t r0 = 0; r0 < rows; r0 += weighted_rows) {
    // The sums start from what `out` already holds, because the kernel adds to it; with count 0
    // the same values are written back.
    __m256d s0 = _mm256_loadu_pd(out + r0), s1 = _mm256_loadu_pd(out + r0 + 4);
    __m256d s2 = _mm256_loadu_pd(out + r0 + 8), s3 = _mm256_loadu_pd(out + r0 + 12);
    __m256d s4 = _mm256_loadu_pd(out + r0 + 16), s5 = _mm256_loadu_pd(out + r0 + 20);
    __m256d s6 = _mm256_loadu_pd(out + r0 + 24), s7 = _mm256_loadu_pd(out + r0 + 28);
    for (std::ptrdiff_t t = 0; t < count; ++t) {
      // For stride 64, index 3 and r0 32 this is byte 3 * 64 + 32 = 224.
      const std::int8_t* column = codes + static_cast<std::ptrdiff_t>(index[t]) * stride + r0;
      // The columns are far apart: the line of a later one is asked for ahead.
      if (t + prefetch_distance < count)
        _mm_prefetch(reinterpret_cast<const char*>(codes + static_cast<std::ptrdiff_t>(index[t + prefetch_distance]) * stride + r0),
                     _MM_HINT_T0);
      const __m256d w = _mm256_broadcast_sd(weights + t);
      // Each load reads just 8 bytes, so the four stay within the block's 32 codes. Sign extension
      // keeps negative codes negative, and 32-bit lanes are what the conversion to double takes.
      const __m256i q0 = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column)));
      const __m256i q1 = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + 8)));
      const __m256i q2 = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + 16)));
      const __m256i q3 = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + 24)));
      // The low half of q0 holds rows 0 to 3 and the high half rows 4 to 7, so s0 to s7 follow row
      // order. A weight of 0.5 and a code of -2 add -1.
      s0 = _mm256_fmadd_pd(w, _mm256_cvtepi32_pd(_mm256_castsi256_si128(q0)), s0);
      s1 = _mm256_fmadd_pd(w, _mm256_cvtepi32_pd(_mm256_extracti128_si256(q0, 1)), s1);
      s2 = _mm256_fmadd_pd(w, _mm256_cvtepi32_pd(_mm256_castsi256_si128(q1)), s2);
      s3 = _mm256_fmadd_pd(w, _mm256_cvtepi32_pd(_mm256_extracti128_si256(q1, 1)), s3);
      s4 = _mm256_fmadd_pd(w, _mm256_cvtepi32_pd(_mm256_castsi256_si128(q2)), s4);
      s5 = _mm256_fmadd_pd(w, _mm256_cvtepi32_pd(_mm256_extracti128_si256(q2, 1)), s5);
      s6 = _mm256_fmadd_pd(w, _mm256_cvtepi32_pd(_mm256_castsi256_si128(q3)), s6);
      s7 = _mm256_fmadd_pd(w, _mm256_cvtepi32_pd(_mm256_extracti128_si256(q3, 1)), s7);
    }
    _mm256_storeu_pd(out + r0, s0);
    _mm256_storeu_pd(out + r0 + 4, s1);
    _mm256_storeu_pd(out + r0 + 8, s2);
    _mm256_storeu_pd(out + r0 + 12, s3);
    _mm256_storeu_pd(out + r0 + 16, s4);
    _mm256_storeu_pd(out + r0 + 20, s5);
    _mm256_storeu_pd(out + r0 + 24, s6);
    _mm256_storeu_pd(out + r0 + 28, s7);
  }
}

}  // namespace kernels
}  // namespace lumbra

#endif
