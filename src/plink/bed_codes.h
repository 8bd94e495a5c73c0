// Genotype calls packed four per byte (2 bits each, the first sample in the lowest
// bits, as in a .bed block) decoded straight into genotype codes (one byte per call,
// one row per sample), for the exact integer relationship kernels: each byte of four
// calls becomes four codes by one table lookup.
#ifndef LUMBRA_PLINK_BED_CODES_H
#define LUMBRA_PLINK_BED_CODES_H

#include <cstddef>

#include "genotypes/genotype_codes.h"
#include "genotypes/imputed_relationship.h"
#include "plink/plink_bed.h"

namespace lumbra {
namespace bed {

// What the four 2-bit calls of a byte mean: a .bed block counting the first or the
// second allele (00 and 11 the homozygotes, 10 the heterozygote, 01 a missing call),
// or a genotype x in -1..2 stored as x + 1, where every call is a genotype.
enum class packing { bed_first_allele = 0, bed_second_allele = 1, code_plus_one = 2 };

// The `count` columns packed at `buffer`, `stride` bytes apart, each holding
// codes.rows() calls, written as the columns [first, first + count) of `codes` in
// codes.form(), with their column sums and sums of squares of the genotypes. False,
// with `codes` partly written, when some call is missing. Spread over `threads`.
bool decode_packed(const unsigned char* buffer, std::size_t stride, Eigen::Index count, packing layout,
                   genotype_codes& codes, Eigen::Index first, int threads);

// The `count` listed variants (0-based) of `source` (codes.rows() == source.samples())
// as the columns [first, first + count) of `codes`, as decode_packed writes them;
// `buffer` holds at least count * stride bytes.
bool decode_codes(const file& source, bool count_second_allele, const int* variants, Eigen::Index count,
                  genotype_codes& codes, Eigen::Index first, unsigned char* buffer, int threads);

// All of codes.columns() listed variants, from column 0.
bool decode_codes(const file& source, bool count_second_allele, const int* variants, genotype_codes& codes,
                  unsigned char* buffer, int threads);

// The block.codes.columns() listed variants of `source` as `block` (codes.rows() ==
// source.samples()): the codes of the observed calls, 0 for a missing one, the
// missing calls by column and by row, and each column's mean over its observed
// calls as the value of its missing ones. `buffer` holds the variants' bytes.
void decode_imputed(const file& source, bool count_second_allele, const int* variants, imputed_block& block,
                    unsigned char* buffer, int threads);

}  // namespace bed
}  // namespace lumbra

#endif
