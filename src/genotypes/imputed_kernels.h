// Micro-kernel of the imputed-call corrections: sums of weighted columns of genotype
// codes. Every weight is a multiple of the same power of two and every sum stays
// below 2^53 of that unit (the caller's bound), so each product and each addition is
// exact and the portable and AVX2 kernels give the same bits in any order.
#ifndef LUMBRA_GENOTYPES_IMPUTED_KERNELS_H
#define LUMBRA_GENOTYPES_IMPUTED_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "linalg/kernels.h"

namespace lumbra {
namespace kernels {

// Rows summed at a time: the caller pads its columns to a multiple of this.
constexpr std::ptrdiff_t weighted_rows = 32;

// out[r] += sum over t < count of weights[t] * codes[index[t] * stride + r] for
// r < rows, rows a multiple of weighted_rows; codes in -2..2.
using weighted_columns = void (*)(const std::int8_t* codes, std::ptrdiff_t stride, const std::int32_t* index,
                                  std::ptrdiff_t count, const double* weights, std::ptrdiff_t rows, double* out);

void weighted_columns_portable(const std::int8_t* codes, std::ptrdiff_t stride, const std::int32_t* index,
                               std::ptrdiff_t count, const double* weights, std::ptrdiff_t rows, double* out);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX2 and FMA instructions: call only when best_available() says so.
void weighted_columns_avx2(const std::int8_t* codes, std::ptrdiff_t stride, const std::int32_t* index,
                           std::ptrdiff_t count, const double* weights, std::ptrdiff_t rows, double* out);
#endif

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX-512 instructions: call only when the set includes avx512_vnni.
void weighted_columns_avx512(const std::int8_t* codes, std::ptrdiff_t stride, const std::int32_t* index,
                             std::ptrdiff_t count, const double* weights, std::ptrdiff_t rows, double* out);
#endif

weighted_columns weighted_columns_for(instruction_set set);

}  // namespace kernels
}  // namespace lumbra

#endif
