// A symmetric matrix reduced to band form by an orthogonal similarity, B = Q' A Q,
// Q a product of Householder reflectors: the first stage of LAPACK's two-stage
// tridiagonal reduction, which spends its work in matrix-matrix products where the
// one-stage reduction behind a full eigendecomposition spends half of it in
// matrix-vector products. The restricted likelihood of a model whose covariance is
// s2 (A + delta I) needs no more than B: a banded Cholesky factor of B + delta I
// gives the determinant and the solves at a cost of n kd^2 per value of delta. A
// diagonal band (kd = 0) is the eigendecomposition route: B holds the eigenvalues.
#ifndef LUMBRA_REML_BAND_REDUCTION_H
#define LUMBRA_REML_BAND_REDUCTION_H

#include <vector>

#include "eigen.h"

namespace lumbra {

// Band storage as LAPACK's lower band form: entry (1 + i - j, j) of the
// (kd + 1) x n array holds B(i, j) for j <= i <= min(n, j + kd).
struct band_matrix {
  Eigen::MatrixXd values;
  int size() const { return static_cast<int>(values.cols()); }
  int bandwidth() const { return static_cast<int>(values.rows()) - 1; }
};

// Copies the lower triangle of A[rows, rows] (A column-major with `lda` rows, `rows`
// 0-based) into `work` (n x n, n = rows.size()) on `threads` threads, then reduces
// it to bandwidth `kd` (0 < kd < n): `work` keeps the reflectors of Q below its
// kd-th subdiagonal, `tau` (n - kd) their scalars.
band_matrix reduce_to_band(const double* a, int lda, const std::vector<int>& rows, int kd, double* work,
                           Eigen::VectorXd& tau, int threads);

// C <- Q' C (`transpose`) or C <- Q C, for C with n rows.
void apply_band_rotation(double* reflectors, int n, int kd, const Eigen::VectorXd& tau, Eigen::MatrixXd& c,
                         bool transpose);

// Lower banded Cholesky factor of B + shift I, in the same storage; false when B +
// shift I is not positive definite.
bool band_cholesky(const band_matrix& b, double shift, band_matrix& factor);

// Eigenvalues of B, ascending.
Eigen::VectorXd band_eigenvalues(const band_matrix& b);

// The largest absolute row sum of B, which bounds the absolute value of every
// eigenvalue.
double band_row_sum_bound(const band_matrix& b);

// (B + delta I)^{-1} W in place; throws std::domain_error when B + delta I is not
// positive definite.
void band_solve(const band_matrix& b, double delta, Eigen::MatrixXd& w);

// Restricted log-likelihood of z ~ N(F beta, s2 (B + delta I)) with beta and s2 at
// their estimates, up to the constant 1/2 log|F'F|; `data` is [z F]. The
// log-likelihood is -Inf where B + delta I is not positive definite.
struct restricted_profile {
  double loglik;
  double sigma2;
  Eigen::VectorXd beta;
};
restricted_profile band_profile(const band_matrix& b, const Eigen::MatrixXd& data, double delta);

// The REML estimate of delta: the maximum of band_profile() over log delta, from
// the increasing `grid` of log delta refined by Brent's method to `tolerance`
// (search_grid()). `found` is false when B + delta I is not positive definite at
// any grid point; otherwise `profile` is the fit at the maximum.
struct restricted_maximum {
  bool found = false;
  double log_delta = 0.0;
  restricted_profile profile;
};
restricted_maximum band_maximum(const band_matrix& b, const Eigen::MatrixXd& data, const std::vector<double>& grid,
                                double tolerance);

}  // namespace lumbra

#endif
