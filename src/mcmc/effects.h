// One term of a mixed model: its design, prior settings, effect method and all the
// chain state the sampler keeps for it. The arithmetic is the method's and the
// kernel's; the term picks the method and hands it its state.
#ifndef LUMBRA_MCMC_EFFECTS_H
#define LUMBRA_MCMC_EFFECTS_H

#include <memory>
#include <string>
#include <vector>

#include "mcmc/model_inputs.h"
#include "mcmc/model_results.h"
#include "methods/function_base.h"

namespace lumbra {

class effects {
 public:
  effects(const term_input& input, double* residuals, double* s2e, double var_y, int term_count, int niter,
          int burnin, bool full_output, std::string term_name);

  // Checks the design against the model's `n_observations` rows, creates the method
  // named by `method`, fills `xtx`, `ncol` and the starting variances.
  void initialize(base_methods_abstract& kernel, Eigen::Index n_observations, const std::string& phenotype_name);

  term_result get_summary(int n_samples) const;

  // Adds X * estimates_sum / n_samples to `predicted`.
  void add_prediction(Eigen::VectorXd& predicted, int n_samples) const;

  std::unique_ptr<function_base> method_object;
  design_data design;
  int term_count;
  int ncol = 0;
  int niter;
  int burnin;
  double scale;
  double df;
  double* s2e;
  Eigen::VectorXd variances_sum;
  Eigen::VectorXd variances;
  std::vector<double> variance_samples;
  Eigen::VectorXd xtx;
  double* residuals;
  std::string sparse_or_dense;
  std::string method;
  bool ready = false;
  bool full_output;
  double var_y;
  Eigen::VectorXd estimates;
  Eigen::VectorXd estimates_sum;

 private:
  std::string term_name_;  // "Effect_k"
  std::string design_name_;
  std::string spec_name_;
};

}  // namespace lumbra

#endif
