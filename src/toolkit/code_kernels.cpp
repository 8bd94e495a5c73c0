/*
 * Multiplies blocks of codes with plain loops, and chooses between this product and the AVX2 one,
 * which is returned only when it is built in and requested.
 */
#include "toolkit/code_kernels.h"

namespace lumbra {
namespace kernels {

void code_product_portable(const std::int8_t* const* a, const std::int8_t* const* b, std::ptrdiff_t steps,
                           std::int32_t* out) {
  const std::ptrdiff_t depth = steps * code_step;
  for (std::ptrdiff_t r = 0; r < code_rows; ++r) {
    const std::int8_t* x = a[r];
    for (std::ptrdiff_t c = 0; c < code_columns; ++c) {
      const std::int8_t* y = b[c];
      std::int32_t sum = 0;
      // As in the AVX2 kernel, x is raised by 1, so each result exceeds the plain dot product by
      // the sum of y.
      for (std::ptrdiff_t p = 0; p < depth; ++p) sum += (static_cast<std::int32_t>(x[p]) + 1) * y[p];
      out[r * code_columns + c] = sum;
    }
  }
}

code_product code_product_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (set == instruction_set::avx2_fma) return code_product_avx2;
#else
  (void)set;
#endif
  return code_product_portable;
}

}  // namespace kernels
}  // namespace lumbra
