// One Bayesian linear mixed model for one phenotype and its Markov chain: phenotype
// copy, residuals, residual variance, terms, random-draw source, running sums. A
// chain is never copied or moved once built.
#ifndef LUMBRA_MCMC_CHAIN_H
#define LUMBRA_MCMC_CHAIN_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mcmc/model_inputs.h"
#include "mcmc/model_results.h"
#include "mcmc/ordinal_response.h"
#include "mcmc/term.h"
#include "memory/aligned_buffer.h"

namespace lumbra {

using chain_clock = std::chrono::steady_clock;

class chain {
 public:
  // Reads the phenotype at 0-based position `index` and builds and initialises the
  // terms; `kernel` is the sweep kernel every term uses.
  chain(const model_inputs& inputs, std::size_t index, const sweep_kernel& kernel);
  chain(const chain&) = delete;
  chain& operator=(const chain&) = delete;

  // Runs iterations until the chain ends or `deadline` has passed (at least one
  // iteration per call, if any are left); true once the chain has ended.
  bool run(chain_clock::time_point deadline);

  model_result summary() const;

  // Progress lines of a verbose chain not yet written: the chain may run off R's
  // thread, so R's thread writes them between rounds.
  std::string console;

 private:
  void iterate(int iteration);
  // The residual variance from its full conditional, then the missing values'
  // residuals.
  void draw_residual_variance(int iteration);
  void add_progress_line(int iterations_done);

  const chain_settings settings_;
  const bool all_kinds_;
  const sweep_kernel kernel_;
  std::string name_;
  sampler rng_;
  Eigen::Index n_ = 0;
  double var_y_ = 0.0;
  // 64-byte aligned, so the sweep's 32-byte loads and stores never straddle a cache
  // line (which costs the AVX2 sweep about a seventh of its time).
  aligned_buffer residual_storage_;
  Eigen::Map<Eigen::VectorXd, Eigen::Aligned16> residuals_{nullptr, 0};
  double s2e_ = 0.0;
  Eigen::VectorXd s2e_samples_;
  double s2e_sum_ = 0.0;
  double log_likelihood_sum_ = 0.0;
  int n_samples_ = 0;
  std::vector<Eigen::Index> missing_;
  std::vector<term> terms_;
  ordinal_response ordinal_;
  int next_iteration_ = 0;
  bool closed_ = false;
  chain_clock::time_point started_;

  // With a thinned chain: the linear predictor, followed through the residual
  // corrections of every sweep, and its running mean and sum of squared deviations
  // over the kept iterations.
  Eigen::VectorXd residuals_before_;
  Eigen::VectorXd fitted_;
  Eigen::VectorXd fitted_mean_;
  Eigen::VectorXd fitted_squares_;
};

}  // namespace lumbra

#endif
