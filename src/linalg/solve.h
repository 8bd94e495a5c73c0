// Solves A X = B for symmetric positive definite A by Cholesky decomposition of its
// lower triangle.
#ifndef LUMBRA_LINALG_SOLVE_H
#define LUMBRA_LINALG_SOLVE_H

#include <functional>

#include "eigen.h"

namespace lumbra {

// Only the lower triangle of A (diagonal included) is read. Throws
// std::domain_error "the leading minor of order k is not positive definite" when a
// pivot is not positive (NaN included), as R's chol does, instead of solving with a
// broken factor. The caller checks that A is square with as many rows as B.
// `between_blocks` runs on the calling thread between blocks of columns of the
// factorisation and of the solves, and may throw to end the call.
Eigen::MatrixXd cholesky_solve(const Eigen::Map<Eigen::MatrixXd>& A, const Eigen::Map<Eigen::MatrixXd>& B,
                               const std::function<void()>& between_blocks = {});

}  // namespace lumbra

#endif
