// The product U' X for a matrix X of genotype codes -1/0/1, without multiplications:
// the rows of X are taken k at a time, and for each such group every one of the 3^k
// signed sums of the matching rows of U is tabulated once, for a block of result
// rows that stays in cache; each marker then adds one table row per group, picked
// by its k codes (the "four Russians" method). That is 1/k of the adds of the dense
// product and no multiplications.
#ifndef LUMBRA_GENOTYPES_TABLE_PRODUCT_H
#define LUMBRA_GENOTYPES_TABLE_PRODUCT_H

#include "eigen.h"
#include "linalg/kernels.h"

namespace lumbra {

// Writes U' X to `result` (U.cols() x X.cols(), column-major, column stride
// U.cols()) and returns true when every entry of X is exactly -1, 0 or 1; returns
// false, with `result` unspecified, otherwise (another number, NaN, infinite).
// U.rows() == X.rows(). Runs on `threads` threads with the kernels of
// `instructions`. Throws std::bad_alloc when its buffers cannot be had.
bool code_table_product(const Eigen::Ref<const Eigen::MatrixXd>& U, const Eigen::Ref<const Eigen::MatrixXd>& X,
                        double* result, int threads, kernels::instruction_set instructions);

}  // namespace lumbra

#endif
