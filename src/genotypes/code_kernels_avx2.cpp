// AVX2 kernels of the integer code product and of the conversion to codes. Built
// with the package's ordinary flags; only the functions below carry the target
// attribute, as for the double kernel.
#include "genotypes/code_kernels.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

#include <cstring>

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

__attribute__((target("avx2"))) std::int64_t code_sum_avx2(const std::int8_t* v, std::ptrdiff_t count) {
  // Bytes flipped to v + 128 (unsigned) and summed in groups of eight by vpsadbw into
  // 64-bit lanes, the 128 per byte taken off at the end.
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i sums = _mm256_setzero_si256();
  std::ptrdiff_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), flip);
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(x, _mm256_setzero_si256()));
  }
  alignas(32) std::int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] - 128 * static_cast<std::int64_t>(i) +
         code_sum_portable(v + i, count - i);
}

namespace {

// The four code bytes of `bytes` to target[0], target[stride], ... .
inline void store_strided(std::uint32_t bytes, std::int8_t* target, std::ptrdiff_t stride) {
  target[0] = static_cast<std::int8_t>(bytes & 0xff);
  target[stride] = static_cast<std::int8_t>((bytes >> 8) & 0xff);
  target[2 * stride] = static_cast<std::int8_t>((bytes >> 16) & 0xff);
  target[3 * stride] = static_cast<std::int8_t>(bytes >> 24);
}

// *total += the sum of the four 32-bit lanes.
__attribute__((target("avx2"))) inline void add_lanes(__m128i lanes, std::int64_t* total) {
  alignas(16) std::int32_t values[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(values), lanes);
  *total += static_cast<std::int64_t>(values[0]) + values[1] + values[2] + values[3];
}

}  // namespace

__attribute__((target("avx2"))) bool convert_codes_avx2(const double* x, std::ptrdiff_t count, std::int8_t* out,
                                                        std::ptrdiff_t out_stride, bool dominance,
                                                        std::int64_t* sum, std::int64_t* squares) {
  // Four genotypes at a time: truncated to int32 (NaN and out-of-range values give
  // INT_MIN), exact when converting back gives the same double, in range when k + 1
  // has no bits above the lowest two. 32-bit lanes hold count / 4 <= 2^18 codes of at
  // most 4 in square, so their sums are exact.
  const __m128i one = _mm_set1_epi32(1);
  const __m128i high_bits = _mm_set1_epi32(~3);
  const __m128i low_bytes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m128i outside = _mm_setzero_si128(), totals = _mm_setzero_si128(), total_squares = _mm_setzero_si128();
  int inexact = 0;
  std::ptrdiff_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    const __m128i k = _mm256_cvttpd_epi32(v);
    inexact |= _mm256_movemask_pd(_mm256_cmp_pd(v, _mm256_cvtepi32_pd(k), _CMP_NEQ_UQ));
    outside = _mm_or_si128(outside, _mm_and_si128(_mm_add_epi32(k, one), high_bits));
    totals = _mm_add_epi32(totals, k);
    total_squares = _mm_add_epi32(total_squares, _mm_mullo_epi32(k, k));
    const __m128i code = dominance ? _mm_sub_epi32(one, _mm_abs_epi32(k)) : k;
    const std::uint32_t bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(code, low_bytes)));
    store_strided(bytes, out + i * out_stride, out_stride);
  }
  add_lanes(totals, sum);
  add_lanes(total_squares, squares);
  const bool exact = inexact == 0 && _mm_testz_si128(outside, outside);
  const bool rest = convert_codes_portable(x + i, count - i, out + i * out_stride, out_stride, dominance, sum, squares);
  return exact && rest;
}

__attribute__((target("avx2"))) std::ptrdiff_t convert_imputed_avx2(const double* x, std::ptrdiff_t count,
                                                                   std::int8_t* out, std::ptrdiff_t out_stride,
                                                                   std::int8_t* packed, bool dominance,
                                                                   std::int64_t* sum, std::int64_t* squares,
                                                                   std::int32_t* others) {
  // As convert_codes_avx2, with the lanes that are not codes masked to 0 before they
  // are summed or written, and their offsets listed (rarely any).
  const __m128i one = _mm_set1_epi32(1);
  const __m128i high_bits = _mm_set1_epi32(~3);
  const __m128i low_bytes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m128i totals = _mm_setzero_si128(), total_squares = _mm_setzero_si128();
  std::ptrdiff_t found = 0, i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    const __m128i k = _mm256_cvttpd_epi32(v);
    const __m256d exact = _mm256_cmp_pd(v, _mm256_cvtepi32_pd(k), _CMP_EQ_OQ);
    const __m128i exact_lanes = _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(_mm256_castpd256_pd128(exact)),
                                                                _mm_castpd_ps(_mm256_extractf128_pd(exact, 1)),
                                                                _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i inside = _mm_cmpeq_epi32(_mm_and_si128(_mm_add_epi32(k, one), high_bits), _mm_setzero_si128());
    const __m128i codes = _mm_and_si128(exact_lanes, inside);
    const __m128i kept = _mm_and_si128(k, codes);
    totals = _mm_add_epi32(totals, kept);
    total_squares = _mm_add_epi32(total_squares, _mm_mullo_epi32(kept, kept));
    const __m128i code = dominance ? _mm_and_si128(_mm_sub_epi32(one, _mm_abs_epi32(kept)), codes) : kept;
    const std::uint32_t bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(code, low_bytes)));
    store_strided(bytes, out + i * out_stride, out_stride);
    std::memcpy(packed + i, &bytes, sizeof bytes);
    int missing = ~_mm_movemask_ps(_mm_castsi128_ps(codes)) & 0xf;
    while (missing != 0) {
      const int lane = __builtin_ctz(static_cast<unsigned>(missing));
      others[found++] = static_cast<std::int32_t>(i + lane);
      missing &= missing - 1;
    }
  }
  add_lanes(totals, sum);
  add_lanes(total_squares, squares);
  const std::ptrdiff_t rest = convert_imputed_portable(x + i, count - i, out + i * out_stride, out_stride, packed + i,
                                                       dominance, sum, squares, others + found);
  for (std::ptrdiff_t t = found; t < found + rest; ++t) others[t] += static_cast<std::int32_t>(i);
  return found + rest;
}

}  // namespace kernels
}  // namespace lumbra

#endif
