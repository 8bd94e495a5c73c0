#include "toolkit/solve.h"

#include <stdexcept>
#include <string>

namespace lumbra {

using Index = Eigen::Index;

Eigen::MatrixXd cholesky_solve(const Eigen::Map<Eigen::MatrixXd>& A, const Eigen::Map<Eigen::MatrixXd>& B) {
  Eigen::MatrixXd factor = A.triangularView<Eigen::Lower>();
  // Eigen's LLT keeps only ok / not ok; its kernel reports the failing order. It
  // lets NaN pivots through, so the diagonal is checked as well.
  Index failed = Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(factor);
  if (failed < 0)
    for (Index k = 0; k < factor.rows(); ++k)
      if (!(factor(k, k) > 0.0)) {
        failed = k;
        break;
      }
  if (failed >= 0)
    throw std::domain_error("the leading minor of order " + std::to_string(failed + 1) +
                            " is not positive definite");
  Eigen::MatrixXd X = B;
  const auto L = factor.triangularView<Eigen::Lower>();
  L.solveInPlace(X);
  L.adjoint().solveInPlace(X);
  return X;
}

}  // namespace lumbra
