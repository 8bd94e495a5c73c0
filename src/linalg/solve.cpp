#include "linalg/solve.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace lumbra {

using Index = Eigen::Index;

namespace {

using llt_kernel = Eigen::internal::llt_inplace<double, Eigen::Lower>;

// Right-hand sides solved at a time between two checks: one block of a 4000 x 4000
// factor takes well under a second.
constexpr Index solve_columns = 256;

// Eigen's blocked Cholesky decomposition of the lower triangle, step for step (the
// same blocks, so the same factor), with `between_blocks` after each block column.
// Returns the 0-based order of the first failing pivot, or -1.
Index factor_in_blocks(Eigen::MatrixXd& m, const std::function<void()>& between_blocks) {
  const Index size = m.rows();
  if (size < 32) return llt_kernel::unblocked(m);
  Index block = size / 8;
  block = (block / 16) * 16;
  block = std::min(std::max(block, Index(8)), Index(128));
  for (Index k = 0; k < size; k += block) {
    const Index bs = std::min(block, size - k);
    const Index rs = size - k - bs;
    Eigen::Block<Eigen::MatrixXd, Eigen::Dynamic, Eigen::Dynamic> A11(m, k, k, bs, bs);
    Eigen::Block<Eigen::MatrixXd, Eigen::Dynamic, Eigen::Dynamic> A21(m, k + bs, k, rs, bs);
    Eigen::Block<Eigen::MatrixXd, Eigen::Dynamic, Eigen::Dynamic> A22(m, k + bs, k + bs, rs, rs);
    const Index failed = llt_kernel::unblocked(A11);
    if (failed >= 0) return k + failed;
    if (rs > 0) {
      A11.adjoint().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(A21);
      A22.selfadjointView<Eigen::Lower>().rankUpdate(A21, -1.0);
    }
    if (between_blocks) between_blocks();
  }
  return -1;
}

}  // namespace

Eigen::MatrixXd cholesky_solve(const Eigen::Map<Eigen::MatrixXd>& A, const Eigen::Map<Eigen::MatrixXd>& B,
                               const std::function<void()>& between_blocks) {
  Eigen::MatrixXd factor = A.triangularView<Eigen::Lower>();
  // Eigen's LLT keeps only ok / not ok; its kernel reports the failing order. It
  // lets NaN pivots through, so the diagonal is checked as well.
  Index failed = factor_in_blocks(factor, between_blocks);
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
  for (Index c = 0; c < X.cols(); c += solve_columns) {
    auto columns = X.middleCols(c, std::min(solve_columns, X.cols() - c));
    L.solveInPlace(columns);
    L.adjoint().solveInPlace(columns);
    if (between_blocks) between_blocks();
  }
  return X;
}

}  // namespace lumbra
