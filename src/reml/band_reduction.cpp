/*
 * Reduces a selected block of a symmetric matrix to a band once, then evaluates the restricted
 * likelihood from that band at many shifts. reduce_to_band() leaves its reflectors in the caller's
 * buffer, and apply_band_rotation() needs that buffer with the same n, kd and tau to move vectors
 * into or out of the band's basis. band_profile() expects data already rotated by Q', and
 * band_maximum() calls it for each trial delta. Factorisations work on copies, so one band serves
 * them all.
 */
#include "reml/lapack.h"
#include "reml/band_reduction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "memory/allocation_failure.h"
#include "reml/principal_block.h"
#include "reml/restricted_likelihood.h"

namespace lumbra {

namespace {

void require_lapack(int info, const char* routine) {
  if (info != 0) throw std::runtime_error(std::string("LAPACK's ") + routine + " failed with code " + std::to_string(info));
}

}  // namespace

band_matrix reduce_to_band(const double* a, int lda, const std::vector<int>& rows, int kd, double* work,
                           Eigen::VectorXd& tau, int threads) {
  const int n = static_cast<int>(rows.size());
  if (kd < 1 || kd >= n) throw std::invalid_argument("the bandwidth must lie in [1, n - 1]");
  copy_principal_block(a, lda, rows, work, threads);
  band_matrix b;
  b.values.resize(kd + 1, n);
  // The reduction returns at once when the matrix is already a band (kd = n - 1)
  // and leaves `tau` as it found it: zero scalars make its reflector the identity.
  tau = Eigen::VectorXd::Zero(n - kd);
  const int ldab = kd + 1;
  // A length of -1 makes LAPACK return only the best workspace size, in `size`; the second call
  // does the reduction.
  int lwork = -1, info = 0;
  double size = 0;
  F77_CALL(dsytrd_sy2sb)("L", &n, &kd, work, &n, b.values.data(), &ldab, tau.data(), &size, &lwork, &info FCONE);
  require_lapack(info, "dsytrd_sy2sb");
  lwork = std::max(1, static_cast<int>(size));
  std::vector<double> scratch(static_cast<std::size_t>(lwork));
  F77_CALL(dsytrd_sy2sb)("L", &n, &kd, work, &n, b.values.data(), &ldab, tau.data(), scratch.data(), &lwork,
                         &info FCONE);
  require_lapack(info, "dsytrd_sy2sb");
  return b;
}

// Reflector i acts on rows i + kd onwards and is stored in column i below the kd-th
// subdiagonal: the reflectors of a QR factorisation of the (n - kd) x (n - kd) block
// that starts at row kd.
void apply_band_rotation(double* reflectors, int n, int kd, const Eigen::VectorXd& tau, Eigen::MatrixXd& c,
                         bool transpose) {
  // With n = 5 and kd = 2, m = 3: the reflectors start at row 2 of column 0 and act on rows 2 to 4
  // of C. Both pointers skip kd rows while the leading dimensions stay those of the full arrays;
  // the first kd rows of C do not change.
  const int m = n - kd;
  const int columns = static_cast<int>(c.cols());
  if (m <= 0 || columns == 0) return;
  const int ldc = static_cast<int>(c.rows());
  const char* trans = transpose ? "T" : "N";
  int lwork = -1, info = 0;
  double size = 0;
  F77_CALL(dormqr)("L", trans, &m, &columns, &m, reflectors + kd, &n, tau.data(), c.data() + kd, &ldc, &size,
                   &lwork, &info FCONE FCONE);
  require_lapack(info, "dormqr");
  lwork = std::max(1, static_cast<int>(size));
  std::vector<double> scratch(static_cast<std::size_t>(lwork));
  F77_CALL(dormqr)("L", trans, &m, &columns, &m, reflectors + kd, &n, tau.data(), c.data() + kd, &ldc,
                   scratch.data(), &lwork, &info FCONE FCONE);
  require_lapack(info, "dormqr");
}

bool band_cholesky(const band_matrix& b, double shift, band_matrix& factor) {
  factor.values = b.values;
  // Row 0 of the lower band storage is the diagonal.
  factor.values.row(0).array() += shift;
  const int n = b.size(), kd = b.bandwidth(), ldab = kd + 1;
  int info = 0;
  F77_CALL(dpbtrf)("L", &n, &kd, factor.values.data(), &ldab, &info FCONE);
  // A negative code means a bad argument and throws; a positive one means a leading minor is not
  // positive definite, an ordinary answer returned as false, after which `factor` must not be
  // used.
  if (info < 0) require_lapack(info, "dpbtrf");
  return info == 0;
}

Eigen::VectorXd band_eigenvalues(const band_matrix& b) {
  // dsbev destroys the band it is given; `z` is not referenced when only eigenvalues are asked
  // for.
  band_matrix copy = b;
  const int n = b.size(), kd = b.bandwidth(), ldab = kd + 1, ldz = 1;
  Eigen::VectorXd values(n);
  std::vector<double> scratch(static_cast<std::size_t>(std::max(1, 3 * n - 2)));
  double z = 0;
  int info = 0;
  F77_CALL(dsbev)("N", "L", &n, &kd, copy.values.data(), &ldab, values.data(), &z, &ldz, scratch.data(),
                  &info FCONE FCONE);
  require_lapack(info, "dsbev");
  return values;
}

// A stored off-diagonal entry counts in two rows, its own and its mirror's. For diagonal 2, 3 and
// off-diagonal -1 the sums are 3 and 4, so the bound is 4, above the larger eigenvalue of about
// 3.62.
double band_row_sum_bound(const band_matrix& b) {
  const int n = b.size(), kd = b.bandwidth();
  Eigen::VectorXd sums = Eigen::VectorXd::Zero(n);
  for (int j = 0; j < n; ++j) {
    sums[j] += std::fabs(b.values(0, j));
    for (int d = 1; d <= kd && j + d < n; ++d) {
      const double v = std::fabs(b.values(d, j));
      sums[j] += v;
      sums[j + d] += v;
    }
  }
  return n ? sums.maxCoeff() : 0.0;
}

namespace {

// Overwrites W with the solution; `factor` must come from a band_cholesky() call that returned
// true.
void solve_factored(const band_matrix& factor, Eigen::MatrixXd& w) {
  const int n = factor.size(), kd = factor.bandwidth(), ldab = kd + 1;
  const int columns = static_cast<int>(w.cols());
  const int ldb = static_cast<int>(w.rows());
  int info = 0;
  if (columns == 0) return;
  F77_CALL(dpbtrs)("L", &n, &kd, &columns, factor.values.data(), &ldab, w.data(), &ldb, &info FCONE);
  require_lapack(info, "dpbtrs");
}

// Turns a failed factorisation into an exception for band_solve(); band_profile() calls
// band_cholesky() itself, since there a failed shift is just a rejected candidate.
band_matrix positive_factor(const band_matrix& b, double delta) {
  band_matrix factor;
  if (!band_cholesky(b, delta, factor))
    throw std::domain_error("the relationship matrix plus " + std::to_string(delta) +
                            " times the identity is not positive definite");
  return factor;
}

}  // namespace

void band_solve(const band_matrix& b, double delta, Eigen::MatrixXd& w) {
  solve_factored(positive_factor(b, delta), w);
}

restricted_profile band_profile(const band_matrix& b, const Eigen::MatrixXd& data, double delta) {
  const Eigen::Index n = data.rows(), p = data.cols() - 1;
  restricted_profile out;
  band_matrix factor;
  if (!band_cholesky(b, delta, factor)) {
    // -Inf cannot beat the starting value in search_grid(), so the grid passes over this delta.
    out.loglik = -std::numeric_limits<double>::infinity();
    out.sigma2 = std::numeric_limits<double>::quiet_NaN();
    out.beta = Eigen::VectorXd::Constant(p, std::numeric_limits<double>::quiet_NaN());
    return out;
  }
  Eigen::MatrixXd solved = data;
  solve_factored(factor, solved);
  const Eigen::MatrixXd cross = data.transpose() * solved;  // [z F]' H^{-1} [z F]
  const Eigen::MatrixXd a = cross.bottomRightCorner(p, p);
  Eigen::LLT<Eigen::MatrixXd> chol(a);
  if (p > 0 && chol.info() != Eigen::Success)
    throw std::domain_error("the fixed covariates are collinear in the restricted likelihood");
  out.beta = p > 0 ? Eigen::VectorXd(chol.solve(cross.block(1, 0, p, 1))) : Eigen::VectorXd();
  // With z'H^{-1}z = 10, F'H^{-1}z = 4 and F'H^{-1}F = 2, beta is 2 and the residual sum of
  // squares is 10 - 4 * 2 = 2.
  const double quadratic = cross(0, 0) - (p > 0 ? (cross.block(0, 1, 1, p) * out.beta)(0, 0) : 0.0);
  const double nu = static_cast<double>(n - p);
  double log_det_h = 0, log_det_a = 0;
  // |H| is the squared product of the factor's diagonal, which is positive once the factorisation
  // has succeeded.
  for (Eigen::Index i = 0; i < n; ++i) log_det_h += 2 * std::log(factor.values(0, i));
  if (p > 0) log_det_a = 2 * chol.matrixLLT().diagonal().array().log().sum();
  out.sigma2 = quadratic / nu;
  out.loglik = restricted_loglik(nu, quadratic, log_det_h, log_det_a);
  return out;
}

restricted_maximum band_maximum(const band_matrix& b, const Eigen::MatrixXd& data, const std::vector<double>& grid,
                                double tolerance) {
  // On one thread: LAPACK's banded routines may start threads of their own.
  auto loglik = [&](double log_delta) { return band_profile(b, data, std::exp(log_delta)).loglik; };
  const grid_maximum best =
      search_grid(grid, [&](std::size_t g) { return loglik(grid[g]); }, loglik, tolerance);
  restricted_maximum out;
  out.found = best.found;
  // `profile` stays unfilled here, so callers must test `found` first.
  if (!best.found) return out;
  out.log_delta = best.argument;
  out.profile = band_profile(b, data, std::exp(best.argument));
  return out;
}

}  // namespace lumbra
