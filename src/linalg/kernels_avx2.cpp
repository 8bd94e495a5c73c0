// AVX2/FMA micro-kernel. The translation unit is built with the package's ordinary
// flags; only the function below carries the target attribute, so no inline or
// template code of this file can stand in for a portable copy at link time.
#include "linalg/kernels.h"

#ifdef LUMBRA_HAVE_AVX2_KERNELS

#include <immintrin.h>

namespace lumbra {
namespace kernels {

__attribute__((target("avx2,fma"))) void micro_product_avx2(std::ptrdiff_t depth, const double* a,
                                                            const double* b, double* c, std::ptrdiff_t ldc) {
  static_assert(block_rows == 8 && block_columns == 6, "the register layout below is 8 x 6");
  __m256d c00 = _mm256_setzero_pd(), c01 = _mm256_setzero_pd();
  __m256d c10 = _mm256_setzero_pd(), c11 = _mm256_setzero_pd();
  __m256d c20 = _mm256_setzero_pd(), c21 = _mm256_setzero_pd();
  __m256d c30 = _mm256_setzero_pd(), c31 = _mm256_setzero_pd();
  __m256d c40 = _mm256_setzero_pd(), c41 = _mm256_setzero_pd();
  __m256d c50 = _mm256_setzero_pd(), c51 = _mm256_setzero_pd();
  for (std::ptrdiff_t p = 0; p < depth; ++p) {
    const __m256d a0 = _mm256_loadu_pd(a);
    const __m256d a1 = _mm256_loadu_pd(a + 4);
    __m256d bk = _mm256_broadcast_sd(b);
    c00 = _mm256_fmadd_pd(a0, bk, c00);
    c01 = _mm256_fmadd_pd(a1, bk, c01);
    bk = _mm256_broadcast_sd(b + 1);
    c10 = _mm256_fmadd_pd(a0, bk, c10);
    c11 = _mm256_fmadd_pd(a1, bk, c11);
    bk = _mm256_broadcast_sd(b + 2);
    c20 = _mm256_fmadd_pd(a0, bk, c20);
    c21 = _mm256_fmadd_pd(a1, bk, c21);
    bk = _mm256_broadcast_sd(b + 3);
    c30 = _mm256_fmadd_pd(a0, bk, c30);
    c31 = _mm256_fmadd_pd(a1, bk, c31);
    bk = _mm256_broadcast_sd(b + 4);
    c40 = _mm256_fmadd_pd(a0, bk, c40);
    c41 = _mm256_fmadd_pd(a1, bk, c41);
    bk = _mm256_broadcast_sd(b + 5);
    c50 = _mm256_fmadd_pd(a0, bk, c50);
    c51 = _mm256_fmadd_pd(a1, bk, c51);
    a += block_rows;
    b += block_columns;
  }
  // Written out rather than looped over an array of vectors: such an array may live
  // on the stack, which some Windows toolchains do not align for 32-byte vectors.
  double* column = c;
  _mm256_storeu_pd(column, _mm256_add_pd(_mm256_loadu_pd(column), c00));
  _mm256_storeu_pd(column + 4, _mm256_add_pd(_mm256_loadu_pd(column + 4), c01));
  column += ldc;
  _mm256_storeu_pd(column, _mm256_add_pd(_mm256_loadu_pd(column), c10));
  _mm256_storeu_pd(column + 4, _mm256_add_pd(_mm256_loadu_pd(column + 4), c11));
  column += ldc;
  _mm256_storeu_pd(column, _mm256_add_pd(_mm256_loadu_pd(column), c20));
  _mm256_storeu_pd(column + 4, _mm256_add_pd(_mm256_loadu_pd(column + 4), c21));
  column += ldc;
  _mm256_storeu_pd(column, _mm256_add_pd(_mm256_loadu_pd(column), c30));
  _mm256_storeu_pd(column + 4, _mm256_add_pd(_mm256_loadu_pd(column + 4), c31));
  column += ldc;
  _mm256_storeu_pd(column, _mm256_add_pd(_mm256_loadu_pd(column), c40));
  _mm256_storeu_pd(column + 4, _mm256_add_pd(_mm256_loadu_pd(column + 4), c41));
  column += ldc;
  _mm256_storeu_pd(column, _mm256_add_pd(_mm256_loadu_pd(column), c50));
  _mm256_storeu_pd(column + 4, _mm256_add_pd(_mm256_loadu_pd(column + 4), c51));
}

}  // namespace kernels
}  // namespace lumbra

#endif
