// One Bayesian linear mixed model for one phenotype: phenotype copy, residuals,
// residual-variance settings, its terms, its random-draw source and the running
// sums of its chain. `M` is the coefficient-update kernel. A model is never copied
// or moved: its terms point into it.
#ifndef LUMBRA_MCMC_MCMC_MODEL_H
#define LUMBRA_MCMC_MCMC_MODEL_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mcmc/effects.h"
#include "mcmc/model_inputs.h"
#include "mcmc/model_results.h"
#include "methods/base_methods_mp.h"
#include "methods/base_methods_st.h"

namespace lumbra {

using chain_clock = std::chrono::steady_clock;

template <class M>
class MCMC {
 public:
  MCMC() : kernel(new M) {}
  MCMC(const MCMC&) = delete;
  MCMC& operator=(const MCMC&) = delete;

  // Reads the phenotype and the settings and builds the terms; `index` is the
  // phenotype's 0-based position, `team_size` the thread count of later regions.
  void populate(const phenotype_input& phenotype, const term_input& fixed_term,
                const std::vector<term_input>& random_terms, const chain_settings& control, int index, int team_size);

  // Initialises every term with the model's kernel, in term order.
  void initialize_terms();

  // Runs iterations until the chain ends or `deadline` has passed (at least one
  // iteration per call, if any are left); true once the chain has ended.
  bool gibbs(chain_clock::time_point deadline);

  model_result summary() const;

  int niter = 0;
  int burnin = 0;
  bool full_output = false;
  bool verbose = false;
  double scale_e = 0.0;
  double df_e = 0.0;
  sampler rng;
  double var_y = 0.0;
  double s2e_sum = 0.0;
  double y_mean = 0.0;
  int n_samples = 0;
  int term_count = 1;
  Eigen::Index n = 0;
  unsigned int seed = 0;
  std::string name;
  Eigen::VectorXd y;
  Eigen::VectorXd residuals;
  Eigen::VectorXd s2e_samples;
  thread_blocks_t thread_blocks;
  std::unique_ptr<base_methods_abstract> kernel;
  std::vector<effects> terms;
  double s2e = 0.0;
  bool has_missing = false;
  std::vector<Eigen::Index> missing;

  // Progress lines of a verbose chain not yet written: the chain may run off R's
  // thread, so R's thread writes them between rounds.
  std::string console;
  int next_iteration = 0;

 private:
  void iterate(int iteration);
  std::string phenotype_name_;
  bool chain_closed_ = false;
};

}  // namespace lumbra

#endif
