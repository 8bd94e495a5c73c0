// The arithmetic one coefficient update shares between the kernels.
#ifndef LUMBRA_METHODS_SINGLE_SITE_H
#define LUMBRA_METHODS_SINGLE_SITE_H

#include <cmath>

#include "methods/design_views.h"
#include "methods/sampler.h"

namespace lumbra {

// Draws coefficient j from its full conditional given r = x_j' residuals; returns
// old - new, the factor of the residual correction.
inline double draw_coefficient(double r, double xtx_j, double& estimate, double variance, double s2e,
                               sampler& rng) {
  const double b = estimate;
  const double v = 1.0 / (xtx_j + s2e / variance);
  const double mean = (xtx_j * b + r) * v;
  estimate = rng.rnorm(mean, std::sqrt(v * s2e));
  return b - estimate;
}

// Column sums of squares, one column at a time.
void sums_of_squares(const dense_design& X, Eigen::VectorXd& xtx, int& ncol);
void sums_of_squares(const sparse_design& X, Eigen::VectorXd& xtx, int& ncol);

// One sweep on the calling thread. Each column is read from memory once, for its
// dot product, and again from cache for its correction, which is fused with the
// next column's dot product.
void sweep(const dense_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
           const Eigen::VectorXd& variances, double s2e, sampler& rng);
void sweep(const sparse_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
           const Eigen::VectorXd& variances, double s2e, sampler& rng);

}  // namespace lumbra

#endif
