/*
 * Chooses a micro-kernel at run time and supplies the portable one. The set found by
 * best_available, or a lower one, goes to micro_product_for, which returns a plain function
 * pointer.
 */
#include "linalg/kernels.h"

namespace lumbra {
namespace kernels {

instruction_set best_available() {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  // Cached by the compiler's runtime; the check itself is a few loads.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return instruction_set::portable;
  // Tested only after AVX2 and FMA have passed, which keeps the promise that a higher set includes
  // the lower ones.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vnni"))
    return instruction_set::avx512_vnni;
  return instruction_set::avx2_fma;
#endif
  return instruction_set::portable;
}

void micro_product_portable(std::ptrdiff_t depth, const double* a, const double* b, double* c, std::ptrdiff_t ldc) {
  // Accumulated locally and added to c once at the end; a and b must hold full panels, padded if
  // need be.
  double sum[block_columns][block_rows] = {};
  for (std::ptrdiff_t p = 0; p < depth; ++p) {
    const double* a_p = a + p * block_rows;
    const double* b_p = b + p * block_columns;
    for (std::ptrdiff_t k = 0; k < block_columns; ++k) {
      const double factor = b_p[k];
      for (std::ptrdiff_t r = 0; r < block_rows; ++r) sum[k][r] += a_p[r] * factor;
    }
  }
  for (std::ptrdiff_t k = 0; k < block_columns; ++k)
    for (std::ptrdiff_t r = 0; r < block_rows; ++r) c[k * ldc + r] += sum[k][r];
}

micro_product micro_product_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  // An ordered test, so avx512_vnni also gets the AVX2 kernel.
  if (includes(set, instruction_set::avx2_fma)) return micro_product_avx2;
#else
  (void)set;
#endif
  return micro_product_portable;
}

}  // namespace kernels
}  // namespace lumbra
