// Products of dense and compressed-column sparse matrices in every combination, and
// the column-weighted outer product X * diag(d) * X'. Callers check that the inner
// dimensions agree.
#ifndef LUMBRA_LINALG_PRODUCTS_H
#define LUMBRA_LINALG_PRODUCTS_H

#include <functional>

#include "linalg/blocked_product.h"
#include "eigen.h"

namespace lumbra {

using dense_view = Eigen::Map<Eigen::MatrixXd>;
using sparse_view = Eigen::MappedSparseMatrix<double>;

// A * B on the call's team.
Eigen::MatrixXd product(const dense_view& A, const dense_view& B, const product_settings& settings);

// Visit the stored entries only, on the calling thread.
Eigen::MatrixXd product(const sparse_view& A, const dense_view& B, const product_settings& settings);
Eigen::MatrixXd product(const dense_view& A, const sparse_view& B, const product_settings& settings);

// Every position reached by a pair of stored entries is stored, even when the terms
// cancel; row indices ascend within each column. `between_blocks` runs on the calling
// thread between blocks of result columns and may throw to end the call.
Eigen::SparseMatrix<double> sparse_product(const sparse_view& A, const sparse_view& B,
                                           const std::function<void()>& between_blocks = {});

// X * diag(d) * X', exactly symmetric.
Eigen::MatrixXd weighted_outer_product(const dense_view& X, const Eigen::Map<Eigen::VectorXd>& d,
                                       const product_settings& settings);

}  // namespace lumbra

#endif
