// The exact cross product S = V V' of a matrix of genotype codes (one row per
// individual), formed in integer arithmetic: the same bits for every thread count,
// every split of the work and every instruction set.
#ifndef LUMBRA_GENOTYPES_CODE_CROSS_PRODUCT_H
#define LUMBRA_GENOTYPES_CODE_CROSS_PRODUCT_H

#include "eigen.h"
#include "linalg/blocked_product.h"
#include "genotypes/genotype_codes.h"

namespace lumbra {

// S (rows x rows, exactly symmetric): S_ik = sum over markers of v_ij * v_kj, each an
// integer held exactly in a double (|S_ik| <= 4 * columns < 2^53). The lower triangle
// is formed by tiles shared out dynamically over settings.threads threads and
// mirrored; within a tile, slices of markers (at most kernels::code_most_steps steps
// on the AVX2 and portable kernels, 2048 bytes on the AVX-512 VNNI panel kernel) are
// summed in 32 bits and added to the doubles, which as 64-bit accumulators stay exact
// while the sums stay below 2^53 (any number of markers below 2^51). settings.between_slices runs on the calling
// thread between rounds of tiles.
Eigen::MatrixXd code_cross_product(const genotype_codes& codes, const product_settings& settings);

// Adds the lower triangle (diagonal included) of V V' to S (rows x rows, column-major,
// column stride `leading`), leaving the strict upper triangle alone: cross products of
// blocks of markers summed in place, exact while the sums stay below 2^53. Same tiles,
// threads and interrupt checks as code_cross_product.
void add_code_cross_product(const genotype_codes& codes, const product_settings& settings, double* S,
                            Eigen::Index leading);

}  // namespace lumbra

#endif
