// A coefficient-update kernel: column sums of squares once, then one single-site
// Gibbs sweep per call with the residuals corrected in place. Priors enter only
// through `variances`.
#ifndef LUMBRA_METHODS_BASE_METHODS_ABSTRACT_H
#define LUMBRA_METHODS_BASE_METHODS_ABSTRACT_H

#include "methods/design_views.h"
#include "methods/sampler.h"

namespace lumbra {

// Both designs go through one interface, and the overload is picked by the static type of X. The
// sums of squares, estimates and residuals belong to the caller, so initialize has to fill xtx
// before the first sweep reads it.
class base_methods_abstract {
 public:
  virtual ~base_methods_abstract() = default;

  // Sizes xtx to one entry per column and reports the column count through ncol, which must
  // therefore fit an int.
  virtual void initialize(dense_design& X, Eigen::VectorXd& xtx, int& ncol) = 0;
  virtual void initialize(sparse_design& X, Eigen::VectorXd& xtx, int& ncol) = 0;

  // On entry the residuals must already match the estimates, because a sweep only adds old minus
  // new times the column: a coefficient going from 0.5 to 0.3 adds 0.2 times its column.
  virtual void sample_effects(dense_design& X, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
                              Eigen::VectorXd& variances, double* s2e, sampler& rng,
                              thread_blocks_t& thread_blocks) = 0;
  // Takes the row blocks only to match the dense overload.
  virtual void sample_effects(sparse_design& X, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
                              Eigen::VectorXd& variances, double* s2e, sampler& rng,
                              thread_blocks_t& thread_blocks) = 0;
};

// The four operations each kernel overrides.
#define LUMBRA_KERNEL_OPERATIONS                                                                                   \
  void initialize(dense_design& X, Eigen::VectorXd& xtx, int& ncol) override;                                     \
  void initialize(sparse_design& X, Eigen::VectorXd& xtx, int& ncol) override;                                    \
  void sample_effects(dense_design& X, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,       \
                      Eigen::VectorXd& variances, double* s2e, sampler& rng, thread_blocks_t& thread_blocks) override; \
  void sample_effects(sparse_design& X, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,      \
                      Eigen::VectorXd& variances, double* s2e, sampler& rng, thread_blocks_t& thread_blocks) override;

}  // namespace lumbra

#endif
