// Micro-kernels of the exact integer cross product of genotype codes and of the
// conversion of genotypes to codes. Like the double kernels they sit behind plain
// pointers, and the AVX2 ones live in their own translation unit.
#ifndef LUMBRA_GENOTYPES_CODE_KERNELS_H
#define LUMBRA_GENOTYPES_CODE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "linalg/kernels.h"

namespace lumbra {
namespace kernels {

// One register block: code_rows rows a against code_columns rows b, over whole steps
// of code_step bytes.
constexpr std::ptrdiff_t code_rows = 3;
constexpr std::ptrdiff_t code_columns = 3;
constexpr std::ptrdiff_t code_step = 32;
// Most steps in one call: the vector kernel keeps 16-bit partial sums that long.
constexpr std::ptrdiff_t code_most_steps = 1024;

// out[r * code_columns + c] = sum over p < steps * code_step of (a[r][p] + 1) * b[c][p]
// for codes in -1..2 (the shifted left operand is what the unsigned-by-signed byte
// multiply needs; the caller takes off the row sums of b). steps <= code_most_steps.
using code_product = void (*)(const std::int8_t* const* a, const std::int8_t* const* b, std::ptrdiff_t steps,
                              std::int32_t* out);

void code_product_portable(const std::int8_t* const* a, const std::int8_t* const* b, std::ptrdiff_t steps,
                           std::int32_t* out);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX2 instructions: call only when best_available() says so.
void code_product_avx2(const std::int8_t* const* a, const std::int8_t* const* b, std::ptrdiff_t steps,
                       std::int32_t* out);
#endif

// Converts one run of genotypes x[0..count) to codes: out[i * out_stride] = x[i], or
// 1 - |x[i]| when `dominance`, and adds sum x[i] and sum x[i]^2 to *sum and *squares.
// True when every x[i] is exactly -1, 0, 1 or 2; otherwise false, and what was
// written and added is not to be used. count <= 2^20.
using code_conversion = bool (*)(const double* x, std::ptrdiff_t count, std::int8_t* out, std::ptrdiff_t out_stride,
                                 bool dominance, std::int64_t* sum, std::int64_t* squares);

bool convert_codes_portable(const double* x, std::ptrdiff_t count, std::int8_t* out, std::ptrdiff_t out_stride,
                            bool dominance, std::int64_t* sum, std::int64_t* squares);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX2 instructions: call only when best_available() says so.
bool convert_codes_avx2(const double* x, std::ptrdiff_t count, std::int8_t* out, std::ptrdiff_t out_stride,
                        bool dominance, std::int64_t* sum, std::int64_t* squares);
#endif

// The kernels for `set`, falling back to the portable ones where `set` is not built.
code_product code_product_for(instruction_set set);
code_conversion code_conversion_for(instruction_set set);

}  // namespace kernels
}  // namespace lumbra

#endif
