// AVX-512 kernels of the integer code product: panel packing and the 48 x 8 register
// block on the byte dot product vpdpbusd. Built with the package's ordinary flags;
// only the functions below carry the target attribute.
#include "genotypes/code_kernels.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

#include <algorithm>

namespace lumbra {
namespace kernels {

#define LUMBRA_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))

namespace {

// Transposes the 16 x 16 matrix of 32-bit words in v (row i in v[i]) in place.
LUMBRA_AVX512_VNNI inline void transpose_words(__m512i* v) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(v[i], v[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(v[i], v[i + 1]);
  }
  // u[4q + m] holds, in each 128-bit lane l, word 4l + m of rows 4q..4q+3.
  __m512i u[16];
  for (int q = 0; q < 4; ++q) {
    u[4 * q + 0] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
    u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
  }
  // Then lane l of u[m], u[4 + m], u[8 + m], u[12 + m] is word 4l + m of all rows.
  for (int m = 0; m < 4; ++m) {
    const __m512i s0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
    const __m512i s1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xee);
    const __m512i s2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
    const __m512i s3 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xee);
    v[m] = _mm512_shuffle_i32x4(s0, s2, 0x88);
    v[4 + m] = _mm512_shuffle_i32x4(s0, s2, 0xdd);
    v[8 + m] = _mm512_shuffle_i32x4(s1, s3, 0x88);
    v[12 + m] = _mm512_shuffle_i32x4(s1, s3, 0xdd);
  }
}

}  // namespace

LUMBRA_AVX512_VNNI void pack_code_panel_avx512(const std::int8_t* const* rows, std::ptrdiff_t count,
                                               std::ptrdiff_t depth, std::uint8_t* panel) {
  static_assert(code_panel_rows % 16 == 0 && code_panel_step == 64, "panels are packed 16 rows x 64 bytes at a time");
  const __m512i one = _mm512_set1_epi8(1);
  __m512i v[16];
  // Sixteen rows at a time, each read in one run while the next sixteen are fetched
  // ahead: the rows lie a whole row of the matrix apart, more streams than the
  // hardware prefetchers follow.
  for (std::ptrdiff_t r0 = 0; r0 < code_panel_rows; r0 += 16) {
    const std::ptrdiff_t next_count = std::min<std::ptrdiff_t>(16, count - r0 - 16);
    for (std::ptrdiff_t p = 0; p < depth; p += 64) {
      for (std::ptrdiff_t i = 0; i < next_count; ++i)
        _mm_prefetch(reinterpret_cast<const char*>(rows[r0 + 16 + i] + p), _MM_HINT_T0);
      // 64 bytes of 16 rows are 16 groups of four markers: after the transpose v[g]
      // holds group g of the 16 rows, the layout of the panel.
      for (std::ptrdiff_t i = 0; i < 16; ++i)
        v[i] = r0 + i < count ? _mm512_add_epi8(_mm512_loadu_si512(rows[r0 + i] + p), one) : _mm512_setzero_si512();
      transpose_words(v);
      std::uint8_t* out = panel + p * code_panel_rows + r0 * 4;
      for (std::ptrdiff_t g = 0; g < 16; ++g) _mm512_storeu_si512(out + g * code_panel_rows * 4, v[g]);
    }
  }
}

LUMBRA_AVX512_VNNI void add_code_panel_block_avx512(const std::int32_t* block, std::ptrdiff_t rows,
                                                    std::ptrdiff_t columns, std::ptrdiff_t diagonal, double* S,
                                                    std::ptrdiff_t leading) {
  for (std::ptrdiff_t c = 0; c < columns; ++c) {
    const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, diagonal + c);
    const std::int32_t* sums = block + c * code_panel_rows;
    double* column = S + c * leading;
    for (std::ptrdiff_t r = first & ~std::ptrdiff_t(7); r < rows; r += 8) {
      const std::ptrdiff_t from = std::max(first - r, std::ptrdiff_t(0)), to = std::min(rows - r, std::ptrdiff_t(8));
      const __mmask8 lanes = static_cast<__mmask8>(((1u << to) - 1u) & ~((1u << from) - 1u));
      const __m512d here = _mm512_maskz_loadu_pd(lanes, column + r);
      const __m512d added = _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + r)));
      _mm512_mask_storeu_pd(column + r, lanes, _mm512_add_pd(here, added));
    }
  }
}

LUMBRA_AVX512_VNNI void code_panel_product_avx512(const std::uint8_t* panel, const std::int8_t* const* b,
                                                  std::ptrdiff_t depth, std::int32_t* out) {
  static_assert(code_panel_rows == 48 && code_panel_columns == 8, "the register layout below is 3 x 8 vectors");
  // 24 accumulators (zmm0..23, accumulator 3c + q holding rows 16q..16q+15 of
  // column c, stored in that order), three panel vectors (zmm24..26) and two broadcast
  // registers: written out in assembly, as the compiler's allocation of these 28
  // registers spilled accumulators to the stack. A lane adds four products (a + 1) * b
  // in -6..6 per group, so after depth / 4 <= 2^22 groups it stays within 6 * 2^24
  // < 2^31 in magnitude: exact.
  const std::uint8_t* a = panel;
  std::ptrdiff_t p = 0;
  const std::ptrdiff_t end = depth;
  __asm__ volatile(
      "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"
      "vpxord %%zmm1, %%zmm1, %%zmm1\n\t"
      "vpxord %%zmm2, %%zmm2, %%zmm2\n\t"
      "vpxord %%zmm3, %%zmm3, %%zmm3\n\t"
      "vpxord %%zmm4, %%zmm4, %%zmm4\n\t"
      "vpxord %%zmm5, %%zmm5, %%zmm5\n\t"
      "vpxord %%zmm6, %%zmm6, %%zmm6\n\t"
      "vpxord %%zmm7, %%zmm7, %%zmm7\n\t"
      "vpxord %%zmm8, %%zmm8, %%zmm8\n\t"
      "vpxord %%zmm9, %%zmm9, %%zmm9\n\t"
      "vpxord %%zmm10, %%zmm10, %%zmm10\n\t"
      "vpxord %%zmm11, %%zmm11, %%zmm11\n\t"
      "vpxord %%zmm12, %%zmm12, %%zmm12\n\t"
      "vpxord %%zmm13, %%zmm13, %%zmm13\n\t"
      "vpxord %%zmm14, %%zmm14, %%zmm14\n\t"
      "vpxord %%zmm15, %%zmm15, %%zmm15\n\t"
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
      "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
      "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
      "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
      "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "test %[end], %[end]\n\t"
      "jz 2f\n\t"
      "1:\n\t"
      "vmovdqu64 0(%[a]), %%zmm24\n\t"
      "vmovdqu64 64(%[a]), %%zmm25\n\t"
      "vmovdqu64 128(%[a]), %%zmm26\n\t"
      "vpbroadcastd (%[b0],%[p]), %%zmm27\n\t"
      "vpdpbusd %%zmm27, %%zmm24, %%zmm0\n\t"
      "vpdpbusd %%zmm27, %%zmm25, %%zmm1\n\t"
      "vpdpbusd %%zmm27, %%zmm26, %%zmm2\n\t"
      "vpbroadcastd (%[b1],%[p]), %%zmm28\n\t"
      "vpdpbusd %%zmm28, %%zmm24, %%zmm3\n\t"
      "vpdpbusd %%zmm28, %%zmm25, %%zmm4\n\t"
      "vpdpbusd %%zmm28, %%zmm26, %%zmm5\n\t"
      "vpbroadcastd (%[b2],%[p]), %%zmm27\n\t"
      "vpdpbusd %%zmm27, %%zmm24, %%zmm6\n\t"
      "vpdpbusd %%zmm27, %%zmm25, %%zmm7\n\t"
      "vpdpbusd %%zmm27, %%zmm26, %%zmm8\n\t"
      "vpbroadcastd (%[b3],%[p]), %%zmm28\n\t"
      "vpdpbusd %%zmm28, %%zmm24, %%zmm9\n\t"
      "vpdpbusd %%zmm28, %%zmm25, %%zmm10\n\t"
      "vpdpbusd %%zmm28, %%zmm26, %%zmm11\n\t"
      "vpbroadcastd (%[b4],%[p]), %%zmm27\n\t"
      "vpdpbusd %%zmm27, %%zmm24, %%zmm12\n\t"
      "vpdpbusd %%zmm27, %%zmm25, %%zmm13\n\t"
      "vpdpbusd %%zmm27, %%zmm26, %%zmm14\n\t"
      "vpbroadcastd (%[b5],%[p]), %%zmm28\n\t"
      "vpdpbusd %%zmm28, %%zmm24, %%zmm15\n\t"
      "vpdpbusd %%zmm28, %%zmm25, %%zmm16\n\t"
      "vpdpbusd %%zmm28, %%zmm26, %%zmm17\n\t"
      "vpbroadcastd (%[b6],%[p]), %%zmm27\n\t"
      "vpdpbusd %%zmm27, %%zmm24, %%zmm18\n\t"
      "vpdpbusd %%zmm27, %%zmm25, %%zmm19\n\t"
      "vpdpbusd %%zmm27, %%zmm26, %%zmm20\n\t"
      "vpbroadcastd (%[b7],%[p]), %%zmm28\n\t"
      "vpdpbusd %%zmm28, %%zmm24, %%zmm21\n\t"
      "vpdpbusd %%zmm28, %%zmm25, %%zmm22\n\t"
      "vpdpbusd %%zmm28, %%zmm26, %%zmm23\n\t"
      "add $192, %[a]\n\t"
      "add $4, %[p]\n\t"
      "cmp %[end], %[p]\n\t"
      "jb 1b\n\t"
      "2:\n\t"
      "vmovdqu32 %%zmm0, 0(%[out])\n\t"
      "vmovdqu32 %%zmm1, 64(%[out])\n\t"
      "vmovdqu32 %%zmm2, 128(%[out])\n\t"
      "vmovdqu32 %%zmm3, 192(%[out])\n\t"
      "vmovdqu32 %%zmm4, 256(%[out])\n\t"
      "vmovdqu32 %%zmm5, 320(%[out])\n\t"
      "vmovdqu32 %%zmm6, 384(%[out])\n\t"
      "vmovdqu32 %%zmm7, 448(%[out])\n\t"
      "vmovdqu32 %%zmm8, 512(%[out])\n\t"
      "vmovdqu32 %%zmm9, 576(%[out])\n\t"
      "vmovdqu32 %%zmm10, 640(%[out])\n\t"
      "vmovdqu32 %%zmm11, 704(%[out])\n\t"
      "vmovdqu32 %%zmm12, 768(%[out])\n\t"
      "vmovdqu32 %%zmm13, 832(%[out])\n\t"
      "vmovdqu32 %%zmm14, 896(%[out])\n\t"
      "vmovdqu32 %%zmm15, 960(%[out])\n\t"
      "vmovdqu32 %%zmm16, 1024(%[out])\n\t"
      "vmovdqu32 %%zmm17, 1088(%[out])\n\t"
      "vmovdqu32 %%zmm18, 1152(%[out])\n\t"
      "vmovdqu32 %%zmm19, 1216(%[out])\n\t"
      "vmovdqu32 %%zmm20, 1280(%[out])\n\t"
      "vmovdqu32 %%zmm21, 1344(%[out])\n\t"
      "vmovdqu32 %%zmm22, 1408(%[out])\n\t"
      "vmovdqu32 %%zmm23, 1472(%[out])\n\t"
      "vzeroupper\n\t"
      : [a] "+r"(a), [p] "+r"(p)
      : [end] "r"(end), [out] "r"(out), [b0] "r"(b[0]), [b1] "r"(b[1]), [b2] "r"(b[2]), [b3] "r"(b[3]),
        [b4] "r"(b[4]), [b5] "r"(b[5]), [b6] "r"(b[6]), [b7] "r"(b[7])
      : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28");
}

#undef LUMBRA_AVX512_VNNI

}  // namespace kernels
}  // namespace lumbra

#endif
