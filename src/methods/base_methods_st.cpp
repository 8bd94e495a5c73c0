/*
 * Forwards each kernel operation to the shared helpers sums_of_squares and sweep, for dense and
 * sparse designs alike, and keeps no state between calls.
 */
#include "methods/base_methods_st.h"

#include "methods/single_site.h"

namespace lumbra {

void base_methods_st::initialize(dense_design& X, Eigen::VectorXd& xtx, int& ncol) { sums_of_squares(X, xtx, ncol); }

void base_methods_st::initialize(sparse_design& X, Eigen::VectorXd& xtx, int& ncol) { sums_of_squares(X, xtx, ncol); }

// The row blocks go unnamed because nothing is split here. The threaded kernel calls this same
// sweep when it has at most one block.
void base_methods_st::sample_effects(dense_design& X, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates,
                                     double* residuals, Eigen::VectorXd& variances, double* s2e, sampler& rng,
                                     thread_blocks_t&) {
  sweep(X, xtx, estimates, residuals, variances, *s2e, rng);
}

void base_methods_st::sample_effects(sparse_design& X, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates,
                                     double* residuals, Eigen::VectorXd& variances, double* s2e, sampler& rng,
                                     thread_blocks_t&) {
  sweep(X, xtx, estimates, residuals, variances, *s2e, rng);
}

}  // namespace lumbra
