// One single-site Gibbs sweep over the coefficients of a term on the calling thread,
// and the arithmetic of one coefficient update that the threaded sweep shares.
// Priors enter only through `variances`.
#ifndef LUMBRA_METHODS_SWEEP_H
#define LUMBRA_METHODS_SWEEP_H

#include <cmath>

#include "methods/column_sweep.h"
#include "methods/design_views.h"
#include "methods/sampler.h"

namespace lumbra {

class threaded_sweep;

// The coefficient-update kernel of a chain, chosen once when the chain is built: the
// column passes of the call's instruction set and, for one model on several threads,
// the threaded sweep for dense designs (null: everything on the chain's thread).
struct sweep_kernel {
  column_kernels passes;
  threaded_sweep* team = nullptr;
};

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
Eigen::VectorXd sums_of_squares(const dense_design& X);
Eigen::VectorXd sums_of_squares(const sparse_design& X);

// Each dense column is read from memory once, for its dot product, and again from
// cache for its correction, which is fused with the next column's dot product.
void sweep(const column_kernels& passes, const dense_design& X, const Eigen::VectorXd& xtx,
           Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e, sampler& rng);
void sweep(const sparse_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
           const Eigen::VectorXd& variances, double s2e, sampler& rng);

}  // namespace lumbra

#endif
