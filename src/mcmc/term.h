// One term of a mixed model: its design, its prior and the chain state of its
// coefficients. The arithmetic is the sweep kernel's and the prior's.
#ifndef LUMBRA_MCMC_TERM_H
#define LUMBRA_MCMC_TERM_H

#include <memory>
#include <string>
#include <vector>

#include "mcmc/draw_covariance.h"
#include "mcmc/model_inputs.h"
#include "mcmc/model_results.h"
#include "methods/block_sweep.h"
#include "methods/prior.h"
#include "methods/sweep.h"

namespace lumbra {

class term {
 public:
  term(const term_input& input, std::string name);

  // Checks the design against the model's `n_observations` rows, creates the prior
  // named by the settings, and sets the sums of squares and starting variances.
  // With `all_kinds`, the term kinds beyond the first three are known and the
  // summary has standard deviations, the variance chain and inclusion probabilities.
  void initialize(Eigen::Index n_observations, const std::string& phenotype_name,
                  double var_y, int term_count, int niter, int n_saved, bool all_kinds);

  // What the chain's kernel needs of the design before the first sweep: the Gram
  // matrices of its blocks, for the block sweep (the chain's, or the term's own on
  // the chain's thread when its settings ask for blocks).
  void prepare(const sweep_kernel& kernel);

  // One sweep over the coefficients; `residuals` is corrected in place.
  void sweep(const sweep_kernel& kernel, double* residuals, double s2e, sampler& rng);
  void draw_variances(sampler& rng, int iteration) { prior_->draw_variances(state_, rng, iteration); }
  void accumulate();
  // Stores the current coefficients (and BayesA variances) as the next saved draw.
  void save_sample();

  term_result summary(int n_samples) const;

  // Adds X * estimates_sum / n_samples to `predicted`.
  void add_prediction(Eigen::VectorXd& predicted, int n_samples) const;

 private:
  void add_extended_summary(named_values& posterior, int n_samples) const;

  design_data design_;
  term_settings settings_;
  std::string name_;  // "Effect_k"
  std::string design_name_;
  std::string settings_name_;
  std::unique_ptr<prior> prior_;
  coefficient_state state_;
  bool extended_ = false;
  inclusion_state selection_;
  bool save_variances_ = false;
  Eigen::MatrixXd estimate_samples_;
  Eigen::MatrixXd variance_samples_;
  Eigen::Index saved_ = -1;  // -1: no samples asked for
  bool keeps_covariance_ = false;
  long long kept_draws_ = 0;
  draw_covariance covariance_;
  std::vector<double> grams_;  // see block_sweep::grams
  std::unique_ptr<block_sweep> own_blocks_;
};

}  // namespace lumbra

#endif
