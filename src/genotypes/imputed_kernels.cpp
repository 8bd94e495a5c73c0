/*
 * Supplies the plain loop over weighted code columns and picks, for a given instruction set, the
 * widest kernel that the build contains.
 */
#include "genotypes/imputed_kernels.h"

namespace lumbra {
namespace kernels {

void weighted_columns_portable(const std::int8_t* codes, std::ptrdiff_t stride, const std::int32_t* index,
                               std::ptrdiff_t count, const double* weights, std::ptrdiff_t rows, double* out) {
  for (std::ptrdiff_t t = 0; t < count; ++t) {
    const std::int8_t* column = codes + static_cast<std::ptrdiff_t>(index[t]) * stride;
    const double w = weights[t];
    for (std::ptrdiff_t r = 0; r < rows; ++r) out[r] += w * static_cast<double>(column[r]);
  }
}

weighted_columns weighted_columns_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  // Widest first: with the AVX2 test ahead, a set that satisfies both would get the narrower
  // kernel.
  if (includes(set, instruction_set::avx512_vnni)) return weighted_columns_avx512;
  if (includes(set, instruction_set::avx2_fma)) return weighted_columns_avx2;
#else
  (void)set;
#endif
  return weighted_columns_portable;
}

}  // namespace kernels
}  // namespace lumbra
