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
  // Nine accumulators, three b vectors, the shifted a vector, one product and the
  // byte ones: 15 of the 16 vector registers. The loop is written out in assembly
  // because the compiler's own allocation spilled accumulators to the stack, which
  // chains every step through a store and a reload and halves the speed.
  __m256i c00 = _mm256_setzero_si256(), c01 = _mm256_setzero_si256(), c02 = _mm256_setzero_si256();
  __m256i c10 = _mm256_setzero_si256(), c11 = _mm256_setzero_si256(), c12 = _mm256_setzero_si256();
  __m256i c20 = _mm256_setzero_si256(), c21 = _mm256_setzero_si256(), c22 = _mm256_setzero_si256();
  // vpmaddubsw multiplies unsigned bytes (a + 1, in 0..3) by signed bytes (b, in -1..2)
  // and adds neighbouring pairs into 16-bit lanes: each pair lies in -6..12, far from
  // saturation. A lane gains at most 12 per step, so code_most_steps = 1024 steps keep
  // it within 12288 < 32767; the lanes are widened to 32 bits only at the end.
  const std::ptrdiff_t depth = steps * code_step;
  if (depth > 0) {
    // ymm10..12 hold the b vectors, ymm13 the shifted a vector, ymm14 a product and
    // ymm15 the byte ones; the accumulators take the other registers.
    std::ptrdiff_t p = 0;
    __asm__(
      "vpcmpeqb %%ymm15, %%ymm15, %%ymm15\n\t"
      "vpabsb %%ymm15, %%ymm15\n\t"
      "1:\n\t"
      "vmovdqu (%[b0],%[p]), %%ymm10\n\t"
      "vmovdqu (%[b1],%[p]), %%ymm11\n\t"
      "vmovdqu (%[b2],%[p]), %%ymm12\n\t"
      "vpaddb (%[a0],%[p]), %%ymm15, %%ymm13\n\t"
      "vpmaddubsw %%ymm10, %%ymm13, %%ymm14\n\t"
      "vpaddw %%ymm14, %[c00], %[c00]\n\t"
      "vpmaddubsw %%ymm11, %%ymm13, %%ymm14\n\t"
      "vpaddw %%ymm14, %[c01], %[c01]\n\t"
      "vpmaddubsw %%ymm12, %%ymm13, %%ymm14\n\t"
      "vpaddw %%ymm14, %[c02], %[c02]\n\t"
      "vpaddb (%[a1],%[p]), %%ymm15, %%ymm13\n\t"
      "vpmaddubsw %%ymm10, %%ymm13, %%ymm14\n\t"
      "vpaddw %%ymm14, %[c10], %[c10]\n\t"
      "vpmaddubsw %%ymm11, %%ymm13, %%ymm14\n\t"
      "vpaddw %%ymm14, %[c11], %[c11]\n\t"
      "vpmaddubsw %%ymm12, %%ymm13, %%ymm14\n\t"
      "vpaddw %%ymm14, %[c12], %[c12]\n\t"
      "vpaddb (%[a2],%[p]), %%ymm15, %%ymm13\n\t"
      "vpmaddubsw %%ymm10, %%ymm13, %%ymm14\n\t"
      "vpaddw %%ymm14, %[c20], %[c20]\n\t"
      "vpmaddubsw %%ymm11, %%ymm13, %%ymm14\n\t"
      "vpaddw %%ymm14, %[c21], %[c21]\n\t"
      "vpmaddubsw %%ymm12, %%ymm13, %%ymm14\n\t"
      "vpaddw %%ymm14, %[c22], %[c22]\n\t"
      "add $32, %[p]\n\t"
      "cmp %[depth], %[p]\n\t"
      "jl 1b\n\t"
      : [c00] "+x"(c00), [c01] "+x"(c01), [c02] "+x"(c02), [c10] "+x"(c10), [c11] "+x"(c11), [c12] "+x"(c12),
        [c20] "+x"(c20), [c21] "+x"(c21), [c22] "+x"(c22), [p] "+r"(p)
      : [a0] "r"(a0), [a1] "r"(a1), [a2] "r"(a2), [b0] "r"(b0), [b1] "r"(b1), [b2] "r"(b2), [depth] "r"(depth)
      : "cc", "memory", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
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
