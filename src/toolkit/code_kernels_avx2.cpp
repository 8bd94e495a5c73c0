// AVX2 micro-kernel of the integer code product. Built with the package's ordinary
// flags; only the function below carries the target attribute, as for the double
// kernel.
#include "toolkit/code_kernels.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

namespace lumbra {
namespace kernels {
__attribute__((target("avx2"))) void code_product_avx2(const std::int8_t* const* a, const std::int8_t* const* b,
                                                       std::ptrdiff_t steps, std::int32_t* out) {
  static_assert(code_rows == 3 && code_columns == 3 && code_step == 32, "the register layout below is 3 x 3");
  const std::int8_t* a0 = a[0];
  const std::int8_t* a1 = a[1];
  const std::int8_t* a2 = a[2];
  const std::int8_t* b0 = b[0];
  const std::int8_t* b1 = b[1];
  const std::int8_t* b2 = b[2];
  const __m256i one_byte = _mm256_set1_epi8(1);
  // Nine accumulators, three b vectors, the shifted a vector and one product: 14 of the
  // 16 vector registers, so nothing spills.
  __m256i c00 = _mm256_setzero_si256(), c01 = _mm256_setzero_si256(), c02 = _mm256_setzero_si256();
  __m256i c10 = _mm256_setzero_si256(), c11 = _mm256_setzero_si256(), c12 = _mm256_setzero_si256();
  __m256i c20 = _mm256_setzero_si256(), c21 = _mm256_setzero_si256(), c22 = _mm256_setzero_si256();
  // vpmaddubsw multiplies unsigned bytes (a + 1, in 0..3) by signed bytes (b, in -1..2)
  // and adds neighbouring pairs into 16-bit lanes: each pair lies in -6..12, far from
  // saturation. A lane gains at most 12 per step, so code_most_steps = 1024 steps keep
  // it within 12288 < 32767; the lanes are widened to 32 bits only at the end.
  const std::ptrdiff_t depth = steps * code_step;
  for (std::ptrdiff_t p = 0; p < depth; p += code_step) {
    const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + p));
    const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + p));
    const __m256i y2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b2 + p));
    __m256i u = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + p)), one_byte);
    c00 = _mm256_add_epi16(c00, _mm256_maddubs_epi16(u, y0));
    c01 = _mm256_add_epi16(c01, _mm256_maddubs_epi16(u, y1));
    c02 = _mm256_add_epi16(c02, _mm256_maddubs_epi16(u, y2));
    u = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + p)), one_byte);
    c10 = _mm256_add_epi16(c10, _mm256_maddubs_epi16(u, y0));
    c11 = _mm256_add_epi16(c11, _mm256_maddubs_epi16(u, y1));
    c12 = _mm256_add_epi16(c12, _mm256_maddubs_epi16(u, y2));
    u = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a2 + p)), one_byte);
    c20 = _mm256_add_epi16(c20, _mm256_maddubs_epi16(u, y0));
    c21 = _mm256_add_epi16(c21, _mm256_maddubs_epi16(u, y1));
    c22 = _mm256_add_epi16(c22, _mm256_maddubs_epi16(u, y2));
  }
  // Widening (vpmaddwd by ones sums neighbouring 16-bit lanes into 32 bits), then
  // horizontal sums: accumulators folded pairwise with hadd and the two 128-bit halves
  // added, four results per store (the ninth alone).
  const __m256i one_word = _mm256_set1_epi16(1);
  const __m256i h0 = _mm256_hadd_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(c00, one_word), _mm256_madd_epi16(c01, one_word)),
                                       _mm256_hadd_epi32(_mm256_madd_epi16(c02, one_word), _mm256_madd_epi16(c10, one_word)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_add_epi32(_mm256_castsi256_si128(h0), _mm256_extracti128_si256(h0, 1)));
  const __m256i h1 = _mm256_hadd_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(c11, one_word), _mm256_madd_epi16(c12, one_word)),
                                       _mm256_hadd_epi32(_mm256_madd_epi16(c20, one_word), _mm256_madd_epi16(c21, one_word)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4),
                   _mm_add_epi32(_mm256_castsi256_si128(h1), _mm256_extracti128_si256(h1, 1)));
  const __m256i w22 = _mm256_madd_epi16(c22, one_word);
  const __m128i q22 = _mm_add_epi32(_mm256_castsi256_si128(w22), _mm256_extracti128_si256(w22, 1));
  const __m128i p22 = _mm_hadd_epi32(q22, q22);
  out[8] = _mm_cvtsi128_si32(_mm_hadd_epi32(p22, p22));
}

}  // namespace kernels
}  // namespace lumbra

#endif
