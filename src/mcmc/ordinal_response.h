// An ordinal (or binary) phenotype under the probit model: category c of 1..C is
// observed when the liability, normal with the linear predictor as mean and
// variance 1, lies between thresholds t[c - 1] and t[c] (t[0] = -inf, t[1] = 0,
// t[C] = +inf). The chain's residuals are liability - linear predictor; every
// iteration draws the liabilities, then the free thresholds.
#ifndef LUMBRA_MCMC_ORDINAL_RESPONSE_H
#define LUMBRA_MCMC_ORDINAL_RESPONSE_H

#include <string>
#include <vector>

#include "eigen.h"
#include "methods/sampler.h"

namespace lumbra {

class ordinal_response {
 public:
  // Reads the categories (whole numbers 1..C, NaN missing) and sets the starting
  // liabilities, the middle of each category's starting interval, as `residuals`.
  void start(const double* values, Eigen::Index n, int niter, const std::string& phenotype_name,
             double* residuals);
  int categories() const { return categories_; }

  // Liabilities of the observed values and the latent values of the missing ones,
  // then the thresholds; `residuals` follows the liabilities.
  void draw(double* residuals, sampler& rng, int iteration);
  // Adds the category probabilities of every observation and the log-likelihood of
  // the observed ones at the current state.
  void accumulate(const double* residuals);

  double log_likelihood_sum() const { return log_likelihood_sum_; }
  // Posterior mean probability of every category, one column per category.
  Eigen::MatrixXd probabilities(int n_samples) const;
  Eigen::VectorXd threshold_means(int n_samples) const;
  // One row per iteration, one column per threshold t[1] ... t[C - 1].
  const Eigen::MatrixXd& threshold_samples() const { return threshold_samples_; }

 private:
  Eigen::Index n_ = 0;
  int categories_ = 0;
  std::vector<int> category_;  // 0: missing
  Eigen::VectorXd liabilities_;
  std::vector<double> thresholds_;  // t[0] ... t[C]
  Eigen::MatrixXd threshold_samples_;
  Eigen::VectorXd threshold_sums_;
  Eigen::MatrixXd probability_sums_;
  double log_likelihood_sum_ = 0.0;
};

}  // namespace lumbra

#endif
