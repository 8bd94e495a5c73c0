/*
 * Updates a term's coefficients one column at a time on the calling thread, for dense and for
 * compressed sparse columns. The sums of squares feed each draw, and the old-minus-new change it
 * returns corrects the residuals at once, so the next column's dot product sees them current.
 */
#include "methods/single_site.h"

namespace lumbra {

void sums_of_squares(const dense_design& X, Eigen::VectorXd& xtx, int& ncol) {
  xtx.resize(X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) xtx[j] = X.col(j).squaredNorm();
  ncol = static_cast<int>(X.cols());
}

void sums_of_squares(const sparse_design& X, Eigen::VectorXd& xtx, int& ncol) {
  xtx.resize(X.cols());
  const int* starts = X.outerIndexPtr();
  const double* values = X.valuePtr();
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    double sum = 0.0;
    for (int k = starts[j]; k < starts[j + 1]; ++k) sum += values[k] * values[k];
    xtx[j] = sum;
  }
  ncol = static_cast<int>(X.cols());
}

void sweep(const dense_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
           const Eigen::VectorXd& variances, double s2e, sampler& rng) {
  Eigen::Map<Eigen::VectorXd> e(residuals, X.rows());
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const auto column = X.col(j);
    const double r = column.dot(e);
    const double delta = draw_coefficient(r, xtx[j], estimates[j], variances[j], s2e, rng);
    // Going from 0.5 to 0.7 gives delta = -0.2, which takes another 0.2 of the column out of the
    // residuals.
    e.noalias() += delta * column;
  }
}

void sweep(const sparse_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
           const Eigen::VectorXd& variances, double s2e, sampler& rng) {
  const int* starts = X.outerIndexPtr();
  const int* rows = X.innerIndexPtr();
  const double* values = X.valuePtr();
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    // A column with no stored entries keeps r = 0 and has xtx 0, so its coefficient is drawn with
    // mean 0 and the prior variance.
    double r = 0.0;
    for (int k = starts[j]; k < starts[j + 1]; ++k) r += values[k] * residuals[rows[k]];
    const double delta = draw_coefficient(r, xtx[j], estimates[j], variances[j], s2e, rng);
    for (int k = starts[j]; k < starts[j + 1]; ++k) residuals[rows[k]] += values[k] * delta;
  }
}

}  // namespace lumbra
