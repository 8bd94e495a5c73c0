// What prediction error variances need from (A + delta I)^{-1} for a symmetric
// positive semi-definite A: its diagonal, and L^{-1} C for the Cholesky factor L of
// A + delta I, from one factorisation and one triangular inversion (2 n^3 / 3 flops).
#ifndef LUMBRA_REML_SHIFTED_INVERSE_H
#define LUMBRA_REML_SHIFTED_INVERSE_H

#include <vector>

#include "eigen.h"

namespace lumbra {

struct shifted_inverse {
  Eigen::VectorXd diagonal;
  Eigen::MatrixXd solved;
};

// A[rows, rows] + delta I (A column-major with `lda` rows, `rows` 0-based); C has
// rows.size() rows. The copy of A and the diagonal are shared out among `threads`
// threads (LAPACK's routines use their own). Throws std::domain_error when the
// shifted matrix is not positive definite.
shifted_inverse shifted_inverse_parts(const double* a, int lda, const std::vector<int>& rows, double delta,
                                      const Eigen::MatrixXd& c, int threads);

}  // namespace lumbra

#endif
