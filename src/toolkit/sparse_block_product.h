// A compressed-column sparse matrix times a block of dense columns: the one kernel of
// the library's sparse x dense products (the toolkit's products, the association
// scan's transform, the sampler's predictions).
#ifndef LUMBRA_TOOLKIT_SPARSE_BLOCK_PRODUCT_H
#define LUMBRA_TOOLKIT_SPARSE_BLOCK_PRODUCT_H

#include "eigen.h"

namespace lumbra {

enum class block_output { overwrite, accumulate };

// out = S * in (or out += S * in) for `columns` columns: in has S.cols() rows, columns
// `in_stride` apart; out has S.rows() rows, columns `out_stride` apart. Each output
// entry adds its terms to its starting value over the stored entries in storage
// order, however the columns are grouped.
void sparse_times_block(const Eigen::MappedSparseMatrix<double>& S, const double* in, Eigen::Index in_stride,
                        Eigen::Index columns, double* out, Eigen::Index out_stride,
                        block_output mode = block_output::overwrite);

}  // namespace lumbra

#endif
