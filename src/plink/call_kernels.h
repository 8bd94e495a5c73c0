// Kernels over the 2-bit calls of a .bed variant (four samples per byte, the first in
// the lowest bits): calls counted by kind among selected samples, and sums of value
// columns weighted by the decoded calls, without decoding a variant into doubles.
// Behind plain pointers so that the AVX2 translation unit shares no inline code with
// the rest of the library.
#ifndef LUMBRA_PLINK_CALL_KERNELS_H
#define LUMBRA_PLINK_CALL_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "linalg/kernels.h"

namespace lumbra {
namespace kernels {

// Value columns one pass of call_sums takes.
constexpr int call_sum_columns = 4;

// Calls of one variant by kind (counts[c] for the call value c, as in the file) among
// samples i < samples that `mask` selects: both bits of sample i's slot set in mask
// (bytes laid out as the variant's), or every sample when mask is null.
using call_counts = void (*)(const unsigned char* codes, const unsigned char* mask, std::size_t samples,
                             std::int64_t* counts);

// For each of `markers` variants (codes[j * stride + b], b < bytes) and each column
// c < columns (1 to call_sum_columns):
//   out[j * columns + c] = sum over b < bytes, k < 4 of
//                          decoded[4 * codes[j * stride + b] + k] * values[(b * columns + c) * 4 + k],
// `decoded` giving the value of each of the four calls of every byte value. A
// variant's sum is formed in the same order whatever `markers` and its place among them.
using call_sums = void (*)(const unsigned char* codes, std::size_t stride, std::ptrdiff_t markers, std::size_t bytes,
                           const double* values, int columns, const double* decoded, double* out);

void call_counts_portable(const unsigned char* codes, const unsigned char* mask, std::size_t samples,
                          std::int64_t* counts);
void call_sums_portable(const unsigned char* codes, std::size_t stride, std::ptrdiff_t markers, std::size_t bytes,
                        const double* values, int columns, const double* decoded, double* out);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Run AVX2, FMA and POPCNT instructions: call only when best_available() says so.
void call_counts_avx2(const unsigned char* codes, const unsigned char* mask, std::size_t samples,
                      std::int64_t* counts);
void call_sums_avx2(const unsigned char* codes, std::size_t stride, std::ptrdiff_t markers, std::size_t bytes,
                    const double* values, int columns, const double* decoded, double* out);
#endif

// The kernels for `set`, falling back to the portable ones where `set` is not built.
call_counts call_counts_for(instruction_set set);
call_sums call_sums_for(instruction_set set);

}  // namespace kernels
}  // namespace lumbra

#endif
