// A compressed-column sparse matrix times a block of dense columns.
#ifndef LUMBRA_ASSOCIATION_SPARSE_BLOCK_PRODUCT_H
#define LUMBRA_ASSOCIATION_SPARSE_BLOCK_PRODUCT_H

#include "eigen.h"

namespace lumbra {

// out = S * in for `columns` columns: in has S.cols() rows, columns `in_stride` apart;
// out has S.rows() rows, columns `out_stride` apart. Each output entry sums its terms
// over the stored entries in storage order, however the columns are grouped.
void sparse_times_block(const Eigen::MappedSparseMatrix<double>& S, const double* in, Eigen::Index in_stride,
                        Eigen::Index columns, double* out, Eigen::Index out_stride);

}  // namespace lumbra

#endif
