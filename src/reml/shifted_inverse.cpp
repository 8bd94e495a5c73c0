/*
 * Gets the diagonal of a shifted inverse and a triangular solve from one buffer, which holds in
 * turn the copied block, its Cholesky factor L and the inverse of L. Each stage overwrites the
 * last, so their order is fixed.
 */
#include "reml/lapack.h"
#include "reml/shifted_inverse.h"

#include <stdexcept>
#include <string>

#include "memory/aligned_buffer.h"
#include "reml/principal_block.h"

namespace lumbra {

shifted_inverse shifted_inverse_parts(const double* a, int lda, const std::vector<int>& rows, double delta,
                                      const Eigen::MatrixXd& c, int threads) {
  const int n = static_cast<int>(rows.size());
  aligned_buffer buffer(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  double* l = buffer.data();
  copy_principal_block(a, lda, rows, l, threads);
  // The 64-bit index keeps j * n from overflowing: n = 50000 gives offsets near 2.5e9.
  for (long long j = 0; j < n; ++j) l[j + j * n] += delta;
  int info = 0;
  F77_CALL(dpotrf)("L", &n, l, &n, &info FCONE);
  if (info != 0)
    throw std::domain_error("the relationship matrix plus " + std::to_string(delta) +
                            " times the identity is not positive definite");
  shifted_inverse out;
  out.solved = c;
  const int columns = static_cast<int>(c.cols());
  const double one = 1.0;
  // Must run before dtrtri, which replaces L by its inverse.
  if (columns > 0 && n > 0)
    F77_CALL(dtrsm)("L", "L", "N", "N", &n, &columns, &one, l, &n, out.solved.data(), &n FCONE FCONE FCONE FCONE);
  F77_CALL(dtrtri)("L", "N", &n, l, &n, &info FCONE FCONE);
  if (info != 0) throw std::runtime_error("LAPACK's dtrtri failed with code " + std::to_string(info));
  // (H^{-1})_ii = sum over k >= i of (L^{-1})_ki^2, column i of the lower inverse.
  out.diagonal.resize(n);
  double* diagonal = out.diagonal.data();
  (void)threads;
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads) if (threads > 1)
  for (int i = 0; i < n; ++i) {
    const double* column = l + static_cast<long long>(i) * n;
    double sum = 0;
    // Starts at the diagonal because the entries above it are not part of the lower inverse.
    for (int k = i; k < n; ++k) sum += column[k] * column[k];
    diagonal[i] = sum;
  }
  return out;
}

}  // namespace lumbra
