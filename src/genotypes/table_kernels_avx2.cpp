// AVX2 kernels of the table product. Built with the package's ordinary flags; only
// the functions below carry the target attribute.
#include "genotypes/table_kernels.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

#include <cstring>

namespace lumbra {
namespace kernels {

__attribute__((target("avx2"))) void table_build_avx2(const double* columns, double* tables) {
  static_assert(table_width == 8, "a table row is two vectors");
  for (std::ptrdiff_t q = 0; q < table_chunk; ++q) {
    double* table = tables + q * table_entries * table_width;
    _mm256_store_pd(table, _mm256_setzero_pd());
    _mm256_store_pd(table + 4, _mm256_setzero_pd());
    std::ptrdiff_t size = 1;
    for (int t = 0; t < table_depth; ++t, size *= 3) {
      const double* v = columns + (q * table_depth + t) * table_width;
      const __m256d v0 = _mm256_load_pd(v), v1 = _mm256_load_pd(v + 4);
      for (std::ptrdiff_t c = 0; c < size; ++c) {
        double* minus = table + c * table_width;
        const __m256d e0 = _mm256_load_pd(minus), e1 = _mm256_load_pd(minus + 4);
        _mm256_store_pd(minus + size * table_width, e0);
        _mm256_store_pd(minus + size * table_width + 4, e1);
        _mm256_store_pd(minus + 2 * size * table_width, _mm256_add_pd(e0, v0));
        _mm256_store_pd(minus + 2 * size * table_width + 4, _mm256_add_pd(e1, v1));
        _mm256_store_pd(minus, _mm256_sub_pd(e0, v0));
        _mm256_store_pd(minus + 4, _mm256_sub_pd(e1, v1));
      }
    }
  }
}

__attribute__((target("avx2"))) void table_sum_avx2(const double* tables, const std::uint16_t* offsets,
                                                    std::ptrdiff_t markers, double* out) {
  static_assert(table_width == 8 && table_chunk == 4, "the register layout below is two vectors, four tables");
  // The four offsets of a marker come in one load and are split in registers; each
  // marker's adds are independent of the next marker's, so consecutive markers overlap.
  for (std::ptrdiff_t j = 0; j < markers; ++j) {
    std::uint64_t four;
    std::memcpy(&four, offsets + j * table_chunk, sizeof four);
    const double* r0 = tables + (four & 0xffff);
    const double* r1 = tables + ((four >> 16) & 0xffff);
    const double* r2 = tables + ((four >> 32) & 0xffff);
    const double* r3 = tables + (four >> 48);
    double* target = out + j * table_width;
    const __m256d a0 = _mm256_add_pd(_mm256_load_pd(r0), _mm256_load_pd(r1));
    const __m256d a1 = _mm256_add_pd(_mm256_load_pd(r0 + 4), _mm256_load_pd(r1 + 4));
    const __m256d b0 = _mm256_add_pd(_mm256_load_pd(r2), _mm256_load_pd(r3));
    const __m256d b1 = _mm256_add_pd(_mm256_load_pd(r2 + 4), _mm256_load_pd(r3 + 4));
    _mm256_store_pd(target, _mm256_add_pd(_mm256_load_pd(target), _mm256_add_pd(a0, b0)));
    _mm256_store_pd(target + 4, _mm256_add_pd(_mm256_load_pd(target + 4), _mm256_add_pd(a1, b1)));
  }
}

}  // namespace kernels
}  // namespace lumbra

#endif
