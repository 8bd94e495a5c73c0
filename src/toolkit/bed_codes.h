// Variants of a .bed file decoded straight into genotype codes (one byte per call,
// one row per sample), for the exact integer relationship kernels: each byte of four
// 2-bit calls becomes four codes by one table lookup.
#ifndef LUMBRA_TOOLKIT_BED_CODES_H
#define LUMBRA_TOOLKIT_BED_CODES_H

#include <cstddef>

#include "toolkit/genotype_codes.h"
#include "toolkit/plink_bed.h"

namespace lumbra {
namespace bed {

// The listed variants (0-based), codes.columns() of them, as the columns of `codes`
// (codes.rows() == source.samples()) in codes.form(), with their column sums and sums
// of squares of the genotypes; `buffer` holds at least codes.columns() * stride bytes.
// False, with `codes` partly written, when some call is missing: a missing call has
// no code. Decoding is spread over `threads` threads.
bool decode_codes(const file& source, bool count_second_allele, const int* variants, genotype_codes& codes,
                  unsigned char* buffer, int threads);

}  // namespace bed
}  // namespace lumbra

#endif
