// A compressed-column sparse matrix times a block of dense columns, and its transpose
// times one: the one kernel of the library's sparse x dense products (the dense and
// sparse products, the association scan's transform, the sampler's predictions and its
// single-site updates, which take one column at a time).
#ifndef LUMBRA_LINALG_SPARSE_BLOCK_PRODUCT_H
#define LUMBRA_LINALG_SPARSE_BLOCK_PRODUCT_H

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

// out = S' * in (or out += S' * in) for `columns` columns: in has S.rows() rows, out
// has S.cols(). Each output entry adds the terms of its stored entries to its
// starting value in storage order.
void sparse_transpose_times_block(const Eigen::MappedSparseMatrix<double>& S, const double* in,
                                  Eigen::Index in_stride, Eigen::Index columns, double* out, Eigen::Index out_stride,
                                  block_output mode = block_output::overwrite);

// Column j of S as a one-column matrix over the same storage.
inline Eigen::MappedSparseMatrix<double> sparse_column(const Eigen::MappedSparseMatrix<double>& S, Eigen::Index j) {
  int* starts = const_cast<int*>(S.outerIndexPtr()) + j;
  return Eigen::MappedSparseMatrix<double>(S.rows(), 1, starts[1] - starts[0], starts,
                                           const_cast<int*>(S.innerIndexPtr()), const_cast<double*>(S.valuePtr()));
}

}  // namespace lumbra

#endif
