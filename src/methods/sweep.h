// One single-site Gibbs sweep over the coefficients of a term on the calling thread,
// and the arithmetic of one coefficient update that the threaded sweep shares.
// Priors enter only through `variances`.
#ifndef LUMBRA_METHODS_SWEEP_H
#define LUMBRA_METHODS_SWEEP_H

#include <cmath>

#include "methods/block_passes.h"
#include "methods/column_sweep.h"
#include "methods/compact_design.h"
#include "methods/design_views.h"
#include "methods/sampler.h"

namespace lumbra {

class threaded_sweep;
class block_sweep;

// The coefficient-update kernel of a chain, chosen once when the chain is built: the
// column passes of the call's instruction set and, for one model on several threads,
// the threaded sweep or the block sweep for dense designs (both null: everything on
// the chain's thread). `block_passes`, of the same instruction set, serve a term
// that sweeps its design in blocks on the chain's thread.
struct sweep_kernel {
  column_kernels passes;
  threaded_sweep* team = nullptr;
  block_sweep* blocks = nullptr;
  block_kernels block_passes;
};

// A spike-and-slab term (BayesB, BayesC): coefficient j is 0 unless included[j],
// and is included a priori with odds exp(log_prior_odds).
struct inclusion_state {
  double log_prior_odds = 0.0;
  int* included = nullptr;
};

// Draws coefficient j from its full conditional given r = x_j' residuals; returns
// old - new, the factor of the residual correction. With `selection` the indicator
// is drawn first, from its full conditional with the coefficient integrated out:
// with y* the residuals plus x_j b_j, posterior variance V = s2e / (xtx + s2e / var)
// and mean m = V x_j'y* / s2e, the Bayes factor of inclusion is
// sqrt(V / var) exp(m^2 / (2 V)).
inline double draw_coefficient(double r, double xtx_j, double& estimate, double variance, double s2e,
                               sampler& rng, const inclusion_state* selection = nullptr, Eigen::Index j = 0) {
  const double b = estimate;
  const double v = 1.0 / (xtx_j + s2e / variance);
  const double mean = (xtx_j * b + r) * v;
  if (selection) {
    const double posterior_variance = v * s2e;
    const double log_odds = selection->log_prior_odds + 0.5 * std::log(posterior_variance / variance) +
                            0.5 * mean * mean / posterior_variance;
    const bool in = rng.runif() * (1.0 + std::exp(-log_odds)) < 1.0;
    selection->included[j] = in ? 1 : 0;
    if (!in) {
      estimate = 0.0;
      return b;
    }
  }
  estimate = rng.rnorm(mean, std::sqrt(v * s2e));
  return b - estimate;
}

// Column sums of squares, one column at a time.
Eigen::VectorXd sums_of_squares(const dense_design& X);
Eigen::VectorXd sums_of_squares(const sparse_design& X);
// Exact integer sums of the codes' squares plus those of the imputed values.
Eigen::VectorXd sums_of_squares(const coded_design& X);

// Each dense column is read from memory once, for its dot product, and again from
// cache for its correction, which is fused with the next column's dot product.
void sweep(const column_kernels& passes, const dense_design& X, const Eigen::VectorXd& xtx,
           Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e, sampler& rng,
           const inclusion_state* selection = nullptr);
void sweep(const sparse_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
           const Eigen::VectorXd& variances, double s2e, sampler& rng, const inclusion_state* selection = nullptr);
// The sweep over an affine-coded design, streaming its int8 codes: with column j
// scale * c + shift, x_j'e = scale (c'e) + shift sum(e), and the shift part of each
// correction (the same for every row) is carried as one number and added to the
// residuals once, after the last column.
void sweep(const column_kernels& passes, const affine_codes& X, const Eigen::VectorXd& xtx,
           Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e, sampler& rng,
           const inclusion_state* selection = nullptr);

// The sweep over a coded design: the unit-code passes over the codes, and each
// column's imputed values added to its dot product and its correction apart (they
// sit where the codes are 0). A column without imputed values is swept exactly as
// the dense design of its codes is, so a design without any gives the same draws.
void sweep(const column_kernels& passes, const coded_design& X, const Eigen::VectorXd& xtx,
           Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e, sampler& rng,
           const inclusion_state* selection = nullptr);

}  // namespace lumbra

#endif
